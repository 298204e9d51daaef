#pragma once
// Outbound HTTP/1.1 and HTTP/2 requests on a worker's event loop, with pools of kept-alive
// connections. Plain http:// back ends reached without a proxy go over the worker's own
// sockets; proxies and https:// go through libcurl.
//
// Each worker thread owns one Client bound to its io_context; the settings are read once at
// start-up and shared by all workers. A request runs under one time limit that covers the
// whole exchange, from connecting until the body has been read, and the whole body is read
// before send() returns.
//
//   const auto settings = platform::http::read_client_settings(config.connection_timeout);
//   auto client = platform::http::Client::create(io, settings);   // on each worker thread
//   auto outcome = co_await client->send(platform::http::ClientRequest("GET", url, 950ms));

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/client_error.hpp"

namespace boost::asio {
class io_context;
}

namespace platform::http {

// Ample for the few hundred bytes a scoring answer takes, small enough that a back end that
// streams without end costs a worker little.
inline constexpr std::size_t DEFAULT_MAX_BODY_BYTES = std::size_t{1} << 20;

struct ClientSettings {
  std::chrono::milliseconds connect_timeout{0};
  // An answer whose body would grow beyond this fails with "Response body larger than
  // {max_body_bytes} bytes" instead of filling the memory: as soon as its head announces a
  // longer body, or else once the bytes received would pass the limit. The body kept for one
  // exchange never passes it.
  std::size_t max_body_bytes = DEFAULT_MAX_BODY_BYTES;
  // Proxy addresses by the scheme of the requested URL; an empty one means "none".
  std::string http_proxy{};
  std::string https_proxy{};
  std::string all_proxy{};  // for both schemes when the scheme's own one is empty
  std::string no_proxy{};   // hosts reached directly, in curl's NO_PROXY syntax
  // Sends every request through libcurl, as the client did before it had its own HTTP/1.1
  // path: only for comparing the two in benchmarks and tests.
  bool curl_only = false;
};

// The settings with the proxies named by http_proxy, https_proxy, all_proxy and no_proxy,
// each in lower case or, when that is unset or empty, in upper case. (curl alone would
// ignore HTTP_PROXY in upper case.)
ClientSettings read_client_settings(std::chrono::milliseconds connect_timeout);

// Not an aggregate on purpose: g++ 12 copies an aggregate temporary bit by bit when it is
// an argument inside a co_await expression, so `co_await client.send({...})` would corrupt
// memory. Construct one, then add headers and a body.
struct ClientRequest {
  ClientRequest(std::string method, std::string url, std::chrono::milliseconds timeout)
      : method(std::move(method)), url(std::move(url)), timeout(timeout) {}

  std::string method;
  std::string url;
  std::chrono::milliseconds timeout;  // for the whole exchange; 0 or less fails at once
  std::vector<std::pair<std::string, std::string>> headers;  // "Accept: */*" unless given
  std::string body;
};

struct RawResponse {
  std::uint16_t status = 0;
  std::string url;           // where the answer came from, after redirects
  std::string content_type;  // empty when the answer has no Content-Type
  std::string body;
};

class Client {
 public:
  // Fails only when libcurl cannot be set up.
  static std::expected<Client, std::string> create(boost::asio::io_context& io,
                                                   ClientSettings settings);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  // Abandons the requests in flight: their awaiting coroutines are destroyed without being
  // resumed. Destroy the client on its worker thread, before its io_context.
  ~Client();

  // Sends one request and reads the whole answer, following up to 10 redirects. A status
  // of 4xx or 5xx is an answer, not an error. Must be awaited on the client's io_context;
  // fails when the client is gone by then. Cancelling the awaiting coroutine (through its
  // cancellation slot, as `client.send(...) || timer.async_wait(...)` does) abandons the
  // exchange, drops its connection and ends the awaiter with boost::system::system_error
  // (operation_aborted), so that its callers unwind instead of handling a failure.
  boost::asio::awaitable<std::expected<RawResponse, ClientError>> send(ClientRequest request);

  struct Impl;  // the event-loop side, only in client.cpp

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The status with its standard reason phrase, e.g. "503 Service Unavailable".
std::string status_text(std::uint16_t status);

}  // namespace platform::http
