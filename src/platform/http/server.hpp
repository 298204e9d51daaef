#pragma once
// The HTTP server on a worker runtime: each worker gets its own copy of the app (from the app
// factory), and every connection accepted on a listener is served on its worker by a session
// that reads requests, calls that worker's app and writes the responses.
//
//   runtime::Runtime runtime({.workers = config.workers_count});
//   http::Server server(runtime, {.keepalive_timeout = config.keepalive_timeout},
//                       [&](std::size_t worker) { return make_app(worker); });
//   if (auto bound = server.listen(config.http_addr); !bound) { ... bound.error() ... }
//   if (auto tls = http::make_server_tls_context(files)) server.listen_tls(https_addr, *tls);
//   runtime.run();
//
// Each worker keeps its app (runtime::Worker::keep): it is destroyed on the worker's thread
// after the connections that call it, and after it whatever the app factory kept on that
// worker before building the app.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.hpp"
#include "platform/http/tls_context.hpp"
#include "platform/runtime/runtime.hpp"

namespace platform::http {

struct ServerSettings {
  // How long a kept-alive connection may wait for its next request; 0 turns keep-alive off
  // (every response then carries "connection: close").
  std::chrono::milliseconds keepalive_timeout = std::chrono::seconds(300);
  // Time allowed for the request head: from the connection's start for its first request,
  // from the first byte of the request for the following ones.
  std::chrono::milliseconds request_head_timeout = std::chrono::seconds(5);
  // After a response that closes the connection, how long the client may take to disconnect.
  std::chrono::milliseconds disconnect_timeout = std::chrono::seconds(1);
  // Time allowed to receive a request body, and to write a response.
  std::chrono::milliseconds transfer_timeout = std::chrono::seconds(60);
  // Larger request bodies are answered 413 with an empty body, and the connection closes.
  std::size_t body_limit = 16 * 1024 * 1024;
  // TLS connections of one worker still in their handshake; more are closed at once.
  std::size_t max_handshakes_per_worker = 256;
};

// Builds the app of one worker, given the worker's index; runs once per worker, on the thread
// that constructs the Server. What the app borrows from that worker alone (an outbound client,
// say) is best kept by the worker before the app is built, so that it outlives the app.
using AppFactory = std::function<Handler(std::size_t worker)>;

class Server {
 public:
  Server(runtime::Runtime& runtime, ServerSettings settings, const AppFactory& make_app);

  // Serves HTTP/1.x on every address "host:port" resolves to (see runtime::Runtime::listen).
  std::expected<std::vector<runtime::BoundAddress>, std::string> listen(std::string_view host_port);

  // Serves HTTPS the same way: HTTP/2 when the TLS handshake chose "h2" by ALPN, else
  // HTTP/1.1 with the plain listener's session. The handshake must end within
  // request_head_timeout.
  std::expected<std::vector<runtime::BoundAddress>, std::string> listen_tls(
      std::string_view host_port, std::shared_ptr<const TlsContext> tls);

  // What every session of this server uses; the sessions share it, so it outlives them.
  struct Shared {
    ServerSettings settings;
    std::vector<const Handler*> apps;  // one per worker, kept by the worker
  };

 private:
  runtime::Runtime& runtime_;
  std::shared_ptr<const Shared> shared_;
};

}  // namespace platform::http
