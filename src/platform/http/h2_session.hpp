#pragma once
// Serving HTTP/2 on a TLS connection whose handshake chose "h2", with nghttp2's server
// session. Every stream's request goes to the worker's app exactly like an HTTP/1.x request
// (Request::version is 20); a stream reset by the client, or a connection that goes away,
// cancels its handler. This header brings in Beast's TLS stream: include it only from the
// .cpp files that start sessions.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/server.hpp"
#include "platform/runtime/runtime.hpp"

namespace platform::http {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

namespace h2 {

// Streams one connection may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS); the
// client's further streams are refused until some close.
inline constexpr std::uint32_t MAX_CONCURRENT_STREAMS = 128;

// Streams the client may reset, as a token bucket: RESET_BURST at once, refilled by
// RESETS_PER_SECOND. The reset beyond ends the connection with GOAWAY (nghttp2's own limit,
// which writes INTERNAL_ERROR in it; RFC 9113 5.4: an endpoint can end a connection at any
// time). A reset stream leaves the concurrency limit at once while its handler (and the
// back-end exchange it began) is still being torn down, so resets, unlike requests, are not
// bounded by that limit ("rapid reset", CVE-2023-44487). A client that gives up on every stream
// it may hold open, twice at once or once a second for as long as it likes, stays within.
inline constexpr std::uint64_t RESET_BURST = 2 * MAX_CONCURRENT_STREAMS;
inline constexpr std::uint64_t RESETS_PER_SECOND = MAX_CONCURRENT_STREAMS;

}  // namespace h2

class H2Session : public runtime::Connection {
 public:
  // The session counts against its worker's connections from here on.
  static std::unique_ptr<H2Session> create(runtime::Worker& worker, TlsStream stream,
                                           std::shared_ptr<const Server::Shared> shared,
                                           std::string peer);
  ~H2Session() override = default;

  // Serves the connection until it closes; handlers still running are cancelled and awaited.
  virtual boost::asio::awaitable<void> run() = 0;

 protected:
  using Connection::Connection;
};

}  // namespace platform::http
