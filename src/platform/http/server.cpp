#include "platform/http/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "platform/http/h1_session.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/failure.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace h1 {

unsigned rejection_status(const boost::system::error_code& error) {
  namespace http = beast::http;
  if (error.category() != http::make_error_code(http::error::end_of_stream).category()) return 0;
  if (error == http::error::end_of_stream || error == http::error::partial_message) return 0;
  if (error == http::error::body_limit) return 413;
  if (error == http::error::header_limit) return 431;
  return 400;
}

}  // namespace h1

namespace {

using PlainSession = H1Session<beast::tcp_stream>;

asio::awaitable<void> serve(std::unique_ptr<PlainSession> session) { co_await session->run(); }

// On the worker's thread: wraps the accepted socket and starts its session.
void start_plain_session(runtime::Worker& worker, int fd,
                         const std::shared_ptr<const Server::Shared>& shared) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    ::close(fd);
    return;
  }
  boost::system::error_code error;
  tcp::socket socket(worker.context());
  socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, error);
  if (error) {
    ::close(fd);
    return;
  }
  // Responses go out in one write; waiting to coalesce them would only add latency.
  socket.set_option(tcp::no_delay(true), error);
  const auto peer = socket.remote_endpoint(error);
  if (error) return;  // the client is already gone
  auto session = std::make_unique<PlainSession>(worker, beast::tcp_stream(std::move(socket)),
                                                shared, peer.address().to_string());
  asio::co_spawn(worker.context(), serve(std::move(session)), [](std::exception_ptr failure) {
    if (failure) {
      log::bridge(log::Level::Error, h1::TARGET,
                  "Connection failed: " + runtime::describe(failure));
    }
  });
}

}  // namespace

Server::Server(runtime::Runtime& runtime, ServerSettings settings, const AppFactory& make_app)
    : runtime_(runtime) {
  auto shared = std::make_shared<Shared>();
  shared->settings = settings;
  for (std::size_t worker = 0; worker < runtime.worker_count(); ++worker) {
    shared->apps.push_back(make_app(worker));
  }
  shared_ = std::move(shared);
}

std::expected<std::vector<runtime::BoundAddress>, std::string> Server::listen(
    std::string_view host_port) {
  return runtime_.listen(host_port, [shared = shared_](runtime::Worker& worker, int fd) {
    start_plain_session(worker, fd, shared);
  });
}

}  // namespace platform::http
