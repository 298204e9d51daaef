#pragma once
// For client tests: the loopback back-end server, and a runner for one coroutine on an
// io_context.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>

#include "../../support/loopback_server.hpp"

using test_support::TestServer;

// Runs `task` on `io` until it has finished (giving up after 10 s without any event) and
// returns its result; nullopt when it did not finish.
template <typename T>
std::optional<T> run_task(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    if (error) std::rethrow_exception(error);
    result.emplace(std::move(value));
  });
  io.restart();
  while (!result && io.run_one_for(std::chrono::seconds(10)) != 0) {
  }
  return result;
}
