/*
 * Turns descriptors accepted by the runtime into sessions on the accepting worker. The constructor
 * builds one app per worker and bundles them with the settings in a Shared that every session
 * references. A plain listener spawns an HTTP/1.x session at once; a TLS listener first counts and
 * runs the handshake, then hands the stream to HTTP/2 or HTTP/1.1 by what ALPN chose. Exceptions
 * escaping a connection coroutine are logged.
 */
#include "platform/http/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstring>
#include <optional>

#include "platform/http/h1_session.hpp"
#include "platform/http/h2_session.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/failure.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace h1 {

namespace {

// Beast's http errors share one category, so comparing categories tells parser errors from socket
// or timeout errors.
bool from_parser(const boost::system::error_code& error) {
  return error.category() ==
         beast::http::make_error_code(beast::http::error::bad_target).category();
}

}  // namespace

unsigned rejection_status(const boost::system::error_code& error) {
  namespace http = beast::http;
  // 0: not a parser error, so there is no status to answer with.
  if (!from_parser(error)) return 0;
  if (error == http::error::body_limit) return 413;
  if (error == http::error::header_limit) return 431;
  return 400;
}

bool handler_sees(const boost::system::error_code& error) {
  // Errors outside the parser, and a body cut short, still reach the handler; every other parser
  // error does not.
  return !from_parser(error) || error == beast::http::error::partial_message;
}

}  // namespace h1

namespace {

template <class Session>
asio::awaitable<void> serve(std::unique_ptr<Session> session) {
  // The coroutine frame owns the session, keeping it alive for the whole of run().
  co_await session->run();
}

void log_failure(std::exception_ptr failure) {
  // co_spawn passes a null pointer when the coroutine finished normally.
  if (failure) {
    log::bridge(log::Level::Error, h1::TARGET, "Connection failed: " + runtime::describe(failure));
  }
}

struct Accepted {
  tcp::socket socket;
  std::string peer;
};

// On the worker's thread: wraps the accepted socket; none when the client is already gone.
std::optional<Accepted> adopt(runtime::Worker& worker, int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  // The local address's family decides v4 or v6 for assign; until assign succeeds nothing owns the
  // descriptor, so failures close it here.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  boost::system::error_code error;
  tcp::socket socket(worker.context());
  socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, error);
  if (error) {
    ::close(fd);
    return std::nullopt;
  }
  // Responses go out in one write; waiting to coalesce them would only add latency.
  socket.set_option(tcp::no_delay(true), error);
  const auto peer = socket.remote_endpoint(error);
  // From assign on the socket owns the descriptor and closes it when destroyed here.
  if (error) return std::nullopt;
  return Accepted{std::move(socket), peer.address().to_string()};
}

void start_plain_session(runtime::Worker& worker, int fd,
                         const std::shared_ptr<const Server::Shared>& shared) {
  auto accepted = adopt(worker, fd);
  if (!accepted) return;
  auto session = std::make_unique<H1Session<beast::tcp_stream>>(
      worker, beast::tcp_stream(std::move(accepted->socket)), shared, std::move(accepted->peer));
  asio::co_spawn(worker.context(), serve(std::move(session)), log_failure);
}

struct TlsListener {
  std::shared_ptr<const Server::Shared> shared;
  std::shared_ptr<const TlsContext> tls;
  // Handshakes in progress, per worker; each count is touched by its worker's thread only.
  std::unique_ptr<std::size_t[]> handshakes;
};

// A TLS connection until its handshake has chosen the protocol.
class Handshake final : public runtime::Connection {
 public:
  Handshake(runtime::Worker& worker, TlsStream stream, std::size_t& count)
      : Connection(worker), stream(std::move(stream)), count_(count) {
    // The count rises here and falls in the destructor, so every way out of serve_tls, including a
    // failed handshake, frees the slot.
    ++count_;
  }
  ~Handshake() override { --count_; }

  // A connection still shaking hands has no exchange to finish.
  void drain() override { beast::get_lowest_layer(stream).cancel(); }

  TlsStream stream;

 private:
  std::size_t& count_;
};

bool alpn_chose_h2(TlsStream& stream) {
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &protocol, &length);
  // The selected protocol is length-prefixed bytes without a terminator; without ALPN the length
  // is 0 and HTTP/1.1 is served.
  return length == 2 && std::memcmp(protocol, "h2", 2) == 0;
}

asio::awaitable<void> serve_tls(std::unique_ptr<Handshake> handshake,
                                std::shared_ptr<const TlsListener> listener, std::string peer) {
  const ServerSettings& settings = listener->shared->settings;
  // The TCP layer's timer bounds the handshake: 5 seconds with the default settings.
  beast::get_lowest_layer(handshake->stream).expires_after(settings.request_head_timeout);
  auto [error] = co_await handshake->stream.async_handshake(asio::ssl::stream_base::server,
                                                            asio::as_tuple(asio::use_awaitable));
  // A failed or timed-out handshake ends here; destroying the Handshake closes the stream and
  // frees its slot.
  if (error) co_return;
  runtime::Worker& worker = handshake->worker();
  // The session is counted before the handshake stops being counted, so that a graceful
  // stop never sees this connection missing.
  if (alpn_chose_h2(handshake->stream)) {
    auto session =
        H2Session::create(worker, std::move(handshake->stream), listener->shared, std::move(peer));
    handshake.reset();
    co_await session->run();
  } else {
    auto session = std::make_unique<H1Session<TlsStream>>(worker, std::move(handshake->stream),
                                                          listener->shared, std::move(peer));
    handshake.reset();
    co_await session->run();
  }
}

void start_tls_session(runtime::Worker& worker, int fd,
                       const std::shared_ptr<const TlsListener>& listener) {
  std::size_t& handshakes = listener->handshakes[worker.index()];
  // With the default limit of 256, a 257th concurrent handshake on one worker is refused by
  // closing the descriptor before any socket exists.
  if (handshakes >= listener->shared->settings.max_handshakes_per_worker) {
    ::close(fd);
    return;
  }
  auto accepted = adopt(worker, fd);
  if (!accepted) return;
  auto handshake = std::make_unique<Handshake>(
      worker, TlsStream(beast::tcp_stream(std::move(accepted->socket)), listener->tls->native()),
      handshakes);
  asio::co_spawn(worker.context(),
                 serve_tls(std::move(handshake), listener, std::move(accepted->peer)), log_failure);
}

}  // namespace

Server::Server(runtime::Runtime& runtime, ServerSettings settings, const AppFactory& make_app)
    : runtime_(runtime) {
  auto shared = std::make_shared<Shared>();
  shared->settings = settings;
  for (std::size_t worker = 0; worker < runtime.worker_count(); ++worker) {
    // Each worker keeps and destroys its own app; Shared holds only raw pointers, indexed by
    // worker.
    shared->apps.push_back(
        &runtime.worker(worker).keep(std::make_unique<Handler>(make_app(worker))));
  }
  shared_ = std::move(shared);
}

std::expected<std::vector<runtime::BoundAddress>, std::string> Server::listen(
    std::string_view host_port) {
  return runtime_.listen(host_port, [shared = shared_](runtime::Worker& worker, int fd) {
    start_plain_session(worker, fd, shared);
  });
}

std::expected<std::vector<runtime::BoundAddress>, std::string> Server::listen_tls(
    std::string_view host_port, std::shared_ptr<const TlsContext> tls) {
  // make_unique of an array zeroes it: one handshake count per worker, starting at zero.
  auto listener = std::make_shared<TlsListener>(
      shared_, std::move(tls), std::make_unique<std::size_t[]>(runtime_.worker_count()));
  return runtime_.listen(
      host_port, [listener = std::shared_ptr<const TlsListener>(listener)](
                     runtime::Worker& worker, int fd) { start_tls_session(worker, fd, listener); });
}

}  // namespace platform::http
