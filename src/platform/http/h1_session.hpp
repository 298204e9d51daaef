#pragma once
// Serving HTTP/1.x on one connection, over any stream whose lowest layer is a
// boost::beast::tcp_stream: the plain stream now, a TLS stream over it on the TLS listener.
// This header brings in Beast: include it only from the few .cpp files that start sessions.
//
// The session is one straight-line coroutine: wait for a request, read its head and body,
// call the app while watching the socket for the client going away, write the response, and
// go round again while the connection is kept alive. Pipelined requests wait in the read
// buffer and are answered in order.

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/http/h1_framing.hpp"
#include "platform/http/h1_head.hpp"
#include "platform/http/server.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/failure.hpp"
#include "platform/runtime/runtime.hpp"

namespace platform::http {

namespace h1 {

inline constexpr std::string_view TARGET = "platform::http::server";
// Bytes asked of the socket per read.
inline constexpr std::size_t READ_SIZE = 8 * 1024;
// A larger request head is answered 431.
inline constexpr std::uint32_t HEAD_LIMIT = 32 * 1024;
// While a handler runs, at most this much of the following requests is read ahead.
inline constexpr std::size_t READ_AHEAD_LIMIT = 64 * 1024;

// The status that answers a failed read of a request, or 0 when the connection just closes
// (the client went away or was too slow).
unsigned rejection_status(const boost::system::error_code& error);

// Whether a failed read of a request body, after a whole head, goes to the handler (as
// Request::body_error) rather than being answered by the session: the client stopped sending
// or was too slow, and the handler may have to account for the transaction it lost. Malformed
// chunks and an oversized body are the session's to refuse.
bool handler_sees(const boost::system::error_code& error);

}  // namespace h1

template <class Stream>
class H1Session final : public runtime::Connection {
 public:
  H1Session(runtime::Worker& worker, Stream stream, std::shared_ptr<const Server::Shared> shared,
            std::string peer)
      : Connection(worker),
        stream_(std::move(stream)),
        shared_(std::move(shared)),
        settings_(shared_->settings),
        app_(*shared_->apps[worker.index()]),
        peer_(std::move(peer)) {
    // A direct write must return at once when the socket has no room.
    if constexpr (PLAIN) {
      boost::system::error_code ignored;
      lowest().socket().non_blocking(true, ignored);
    }
  }

  void drain() override {
    draining_ = true;
    if (idle_) lowest().cancel();
  }

  boost::asio::awaitable<void> run() {
    using std::chrono::steady_clock;
    auto head_deadline = steady_clock::now() + settings_.request_head_timeout;
    for (bool first = true;; first = false) {
      if (draining_) break;
      if (buffer_.size() == 0) {
        // Idle until the next request begins.
        lowest().expires_at(first ? head_deadline
                                  : steady_clock::now() + settings_.keepalive_timeout);
        idle_ = true;
        auto [error, size] = co_await read_some(AS_TUPLE);
        idle_ = false;
        if (error) co_return;
        buffer_.commit(size);
      }
      if (!first) head_deadline = steady_clock::now() + settings_.request_head_timeout;
      if (const auto refusal = co_await read_request(head_deadline)) {
        if (*refusal == 0) co_return;
        co_await reject(*refusal);
        break;
      }
      const After after = co_await answer();
      if (after == After::Abandon) co_return;
      if (after == After::Close) break;
    }
    co_await linger();
  }

 private:
  enum class After { KeepAlive, Close, Abandon };

  static constexpr auto AS_TUPLE = boost::asio::as_tuple(boost::asio::use_awaitable);
  // A connection without TLS, whose socket the session may write to directly.
  static constexpr bool PLAIN = std::is_same_v<Stream, boost::beast::tcp_stream>;

  auto& lowest() { return boost::beast::get_lowest_layer(stream_); }

  // Reads the next request into request_. When that fails: the status that refuses the
  // request, or 0 when the connection just closes.
  boost::asio::awaitable<std::optional<unsigned>> read_request(
      std::chrono::steady_clock::time_point head_deadline) {
    namespace http = boost::beast::http;
    parser_.emplace();
    parser_->header_limit(h1::HEAD_LIMIT);
    parser_->body_limit(settings_.body_limit);
    lowest().expires_at(head_deadline);
    if (const auto error = co_await receive_head()) co_return h1::rejection_status(error);
    // The head lies in the buffer whole, and usually the body with it: both are parsed where
    // they lie. A read operation, whose completion goes round the event loop, only waits for
    // a body that has not arrived.
    auto error = parse_buffered(false);
    if (error) co_return h1::rejection_status(error);
    auto& message = parser_->get();
    std::vector<std::string_view> codings;
    for (const auto& field : message) {
      if (field.name() == http::field::transfer_encoding) codings.push_back(field.value());
    }
    if (const unsigned refusal = h1::transfer_coding_refusal(message.version(), codings)) {
      co_return refusal;
    }
    lowest().expires_after(settings_.transfer_timeout);
    if (!parser_->is_done() && message.version() == 11 &&
        equals_ignoring_case(message[http::field::expect], "100-continue")) {
      static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
      std::tie(error, std::ignore) =
          co_await boost::asio::async_write(stream_, boost::asio::buffer(CONTINUE), AS_TUPLE);
      if (error) co_return h1::rejection_status(error);
    }
    if (!parser_->is_done()) {
      error = parse_buffered(true);
      if (error == http::error::need_more) error = {};
    }
    if (!error && !parser_->is_done()) {
      std::tie(error, std::ignore) =
          co_await http::async_read(stream_, buffer_, *parser_, AS_TUPLE);
    }
    if (error && !h1::handler_sees(error)) co_return h1::rejection_status(error);

    request_.method = message.method_string();
    request_.target = message.target();
    request_.path = path_of_target(request_.target);
    request_.version = message.version();
    request_.headers.clear();
    for (const auto& field : message)
      request_.headers.push_back({field.name_string(), field.value()});
    request_.body = std::move(message.body());
    request_.body_error = error ? std::optional<std::string>(error.message()) : std::nullopt;
    request_.peer = peer_;
    co_return std::nullopt;
  }

  // Parses what the buffer holds of the request, up to the end of its head only (`eager`
  // false) or as far as it goes, as Beast's read operations would before reading more; in the
  // body, the error need_more asks for more bytes.
  boost::system::error_code parse_buffered(bool eager) {
    boost::system::error_code error;
    parser_->eager(eager);
    buffer_.consume(parser_->put(buffer_.data(), error));
    return error;
  }

  // Reads until the buffer holds the request's whole head, which Beast then parses without
  // reading more; or until the head's line ends refuse it, or it outgrows the limit (Beast
  // then refuses it with 431). The error of the read or of the line ends.
  boost::asio::awaitable<boost::system::error_code> receive_head() {
    h1::HeadScanner scanner;
    for (;;) {
      const std::string_view received(static_cast<const char*>(buffer_.data().data()),
                                      buffer_.size());
      const auto state = scanner.scan(received);
      if (state == h1::HeadScanner::State::BadLineEnding) {
        co_return boost::beast::http::error::bad_line_ending;
      }
      if (state == h1::HeadScanner::State::Complete || buffer_.size() > h1::HEAD_LIMIT) {
        co_return boost::system::error_code();
      }
      auto [error, size] = co_await read_some(AS_TUPLE);
      if (error) co_return error;
      buffer_.commit(size);
    }
  }

  boost::asio::awaitable<After> answer() {
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [start] { return std::chrono::steady_clock::now() - start; };
    std::optional<Response> response = co_await call_app();
    if (!response) {
      request_.complete({.status = 0, .sent = false, .elapsed = elapsed()});
      co_return After::Abandon;
    }
    // A body that did not arrive whole leaves no way to find where the next request begins.
    const bool close = response->close || request_.body_error || !parser_->keep_alive() ||
                       settings_.keepalive_timeout.count() == 0 || draining_;
    write_response_head(head_, request_.version, *response, close);
    const bool with_body = request_.method != "HEAD" && status_has_body(response->status);
    const std::array<boost::asio::const_buffer, 2> buffers{
        boost::asio::buffer(head_),
        with_body ? boost::asio::buffer(response->body) : boost::asio::const_buffer()};
    const auto error = co_await write(buffers);
    request_.complete({.status = response->status, .sent = !error, .elapsed = elapsed()});
    if (error) co_return After::Abandon;
    co_return close ? After::Close : After::KeepAlive;
  }

  // The app's response, or none when the client went away first, which cancels the app.
  // One read beside the app watches the client: its failure (the client closed or reset the
  // connection) ends the app. Bytes of pipelined requests that it reads stay in the buffer for
  // the next rounds, and a client that sends them is there to read the answer: it is not
  // watched further. A client whose body did not arrive whole is not watched: it may have closed
  // its sending side (RFC 9112 9.6) and still wait for the answer; nor is one with enough read
  // ahead already. The read is a plain operation of the group, not a coroutine of its own: the
  // watch is on every request's path.
  boost::asio::awaitable<std::optional<Response>> call_app() {
    namespace asio = boost::asio;
    const auto executor = co_await asio::this_coro::executor;
    auto app = asio::co_spawn(executor, app_(request_), asio::deferred);
    std::exception_ptr failure;
    std::optional<Response> response;
    if (request_.body_error || buffer_.size() >= h1::READ_AHEAD_LIMIT) {
      std::tie(failure, response) = co_await std::move(app)(AS_TUPLE);
    } else {
      lowest().expires_never();
      auto [order, app_failure, app_response, read_error, size] =
          co_await asio::experimental::make_parallel_group(std::move(app),
                                                           read_some(asio::deferred))
              .async_wait(AppOrClientGone(), asio::use_awaitable);
      if (order[0] == 1 && read_error) co_return std::nullopt;
      if (!read_error) buffer_.commit(size);
      failure = app_failure;
      response = std::move(app_response);
    }
    if (failure) {
      log::bridge(log::Level::Error, h1::TARGET,
                  "Request handler failed: " + runtime::describe(failure));
      co_return Response{.status = 500, .close = true};
    }
    co_return response;
  }

  // When the race of call_app() ends: at the app's end, which cancels the watch, or when the
  // watch fails, which cancels the app; a watch that reads bytes lets the app go on.
  struct AppOrClientGone {
    boost::asio::cancellation_type_t operator()(const std::exception_ptr&, const Response&) const {
      return boost::asio::cancellation_type::terminal;
    }
    boost::asio::cancellation_type_t operator()(const boost::system::error_code& error,
                                                std::size_t) const {
      return error ? boost::asio::cancellation_type::terminal
                   : boost::asio::cancellation_type::none;
    }
  };

  // Writes the buffers whole, under the transfer time limit. An answer usually fits the
  // socket's room at once: on a plain connection it is written here, without a write operation
  // and its pass through the event loop, and only what is left goes the asynchronous way.
  boost::asio::awaitable<boost::system::error_code> write(
      std::array<boost::asio::const_buffer, 2> buffers) {
    if constexpr (PLAIN) {
      boost::system::error_code error;
      const std::size_t written = lowest().socket().write_some(buffers, error);
      if (error != boost::asio::error::would_block) {
        if (error || written == boost::asio::buffer_size(buffers)) co_return error;
        const std::size_t in_body = written > buffers[0].size() ? written - buffers[0].size() : 0;
        buffers = {buffers[0] + written, buffers[1] + in_body};
      }
    }
    lowest().expires_after(settings_.transfer_timeout);
    auto [error, size] = co_await boost::asio::async_write(stream_, buffers, AS_TUPLE);
    co_return error;
  }

  // A read into the buffer, for any completion token (the TLS stream takes handlers only).
  template <class Token>
  auto read_some(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler) {
          stream_.async_read_some(buffer_.prepare(h1::READ_SIZE), std::move(handler));
        },
        token);
  }

  boost::asio::awaitable<void> reject(unsigned status) {
    write_response_head(head_, 11, Response{.status = status}, true);
    lowest().expires_after(settings_.transfer_timeout);
    co_await boost::asio::async_write(stream_, boost::asio::buffer(head_), AS_TUPLE);
  }

  // Closes after a response that said so: the client gets disconnect_timeout to read it and
  // close its side first, so that unread request bytes do not turn the close into a reset
  // that could destroy the response in flight. A TLS stream sends its close_notify first.
  boost::asio::awaitable<void> linger() {
    if constexpr (requires { stream_.async_shutdown(AS_TUPLE); }) {
      lowest().expires_after(settings_.disconnect_timeout);
      co_await stream_.async_shutdown(AS_TUPLE);
    }
    boost::system::error_code ignored;
    lowest().socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    lowest().expires_after(settings_.disconnect_timeout);
    for (;;) {
      buffer_.clear();
      auto [error, size] = co_await read_some(AS_TUPLE);
      if (error) break;
    }
  }

  Stream stream_;
  std::shared_ptr<const Server::Shared> shared_;
  const ServerSettings& settings_;
  const Handler& app_;
  std::string peer_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  Request request_;
  std::string head_;  // of the response being written
  bool idle_ = false;
  bool draining_ = false;
};

}  // namespace platform::http
