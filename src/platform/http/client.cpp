#include "platform/http/client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdlib>
#include <unordered_set>
#include <variant>

#include "platform/http/client_curl.hpp"
#include "platform/http/client_native.hpp"
#include "platform/http/client_url.hpp"

namespace platform::http {
namespace asio = boost::asio;
namespace {

std::string proxy_variable(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  }
  return {};
}

// The clients of one io_context. When the io_context shuts down, the exchanges in flight are
// abandoned with the other pending operations, as those of Asio's own objects are: the
// coroutines awaiting them may borrow objects that are destroyed after the shutdown and
// before the client.
class ClientRegistry final : public asio::execution_context::service {
 public:
  using key_type = ClientRegistry;
  static inline asio::execution_context::id id;

  explicit ClientRegistry(asio::execution_context& context) : service(context) {}

  std::unordered_set<Client::Impl*> clients;

 private:
  void shutdown() override;
};

}  // namespace

// Plain http:// exchanges without a proxy, the back ends' usual case, take the client's own
// HTTP/1.1 path; proxies and https:// stay with libcurl, which handles them and whose cost
// they rarely incur.
struct Client::Impl {
  Impl(asio::io_context& io, ClientSettings settings, std::shared_ptr<CurlEngine> curl)
      : registry(asio::use_service<ClientRegistry>(io)),
        settings(std::move(settings)),
        curl(std::move(curl)),
        native(make_native_engine(io, this->settings)) {
    registry.clients.insert(this);
  }

  ~Impl() {
    registry.clients.erase(this);
    abandon_all();
  }

  void abandon_all() {
    http::abandon_all(*native);
    http::abandon_all(*curl);
  }

  // The URL parsed when the request goes the native way: to a plain http:// URL reached
  // without a proxy; null otherwise.
  std::shared_ptr<const HttpUrl> native_url(std::string_view url) {
    if (settings.curl_only) return nullptr;
    auto parsed = urls.parse(url);
    const bool proxied = !settings.http_proxy.empty() || !settings.all_proxy.empty();
    if (parsed && proxied && !bypasses_proxy(settings.no_proxy, parsed->host())) return nullptr;
    return parsed;
  }

  ClientRegistry& registry;
  const ClientSettings settings;
  const std::shared_ptr<CurlEngine> curl;
  const std::shared_ptr<NativeEngine> native;
  UrlCache urls;
};

namespace {

void ClientRegistry::shutdown() {
  for (Client::Impl* client : clients) client->abandon_all();
}

// A limit used up before anything was sent, worded as libcurl words a time-out.
ClientOutcome timed_out_unsent(std::chrono::milliseconds limit) {
  return std::unexpected(ClientError{ClientError::Kind::Timeout,
                                     "Operation timed out after " + std::to_string(limit.count()) +
                                         " milliseconds with 0 bytes received"});
}

ClientOutcome closed() {
  return std::unexpected(ClientError{ClientError::Kind::Other, "The HTTP client is closed"});
}

// The libcurl exchange of `request`, which it takes over. Not a coroutine: the request moves
// straight into the exchange's frame, where as an argument inside a co_await expression it
// would take room in the awaiting frame, and a frame over 1020 bytes is never recycled by
// Asio's thread cache.
asio::awaitable<ClientOutcome> by_curl(CurlEngine& engine, ClientRequest& request,
                                       long max_redirects) {
  return curl_exchange(engine, std::move(request), max_redirects);
}

// Holds the client only until the exchange has started: a client destroyed later abandons
// the exchange and this coroutine with it. Its frame, about 930 bytes, stays under the 1020
// that Asio's thread cache recycles: a larger one costs a malloc per exchange and evicts a
// smaller frame from the cache.
asio::awaitable<ClientOutcome> perform(std::weak_ptr<Client::Impl> client, ClientRequest request) {
  // libcurl would read a limit of 0 as "no limit".
  if (request.timeout <= std::chrono::milliseconds::zero()) {
    co_return timed_out_unsent(std::chrono::milliseconds::zero());
  }
  Client::Impl* impl = client.lock().get();
  if (impl == nullptr) co_return closed();
  ClientOutcome outcome;
  if (const auto url = impl->native_url(request.url)) {
    auto native = co_await native_exchange(*impl->native, request, url, asio::use_awaitable);
    if (auto* handover = std::get_if<Handover>(&native)) {
      // A redirect the native path does not follow; the client may have gone meanwhile.
      impl = client.lock().get();
      if (impl == nullptr) co_return closed();
      if (handover->request.timeout <= std::chrono::milliseconds::zero()) {
        co_return timed_out_unsent(request.timeout);
      }
      outcome = co_await by_curl(*impl->curl, handover->request, handover->max_redirects);
    } else {
      outcome = std::move(std::get<ClientOutcome>(native));
    }
  } else {
    outcome = co_await by_curl(*impl->curl, request, MAX_REDIRECTS);
  }
  // A cancelled awaiter wants no answer and no failure to report: it unwinds, as Asio's own
  // operations end a cancelled coroutine, so that its callers are dropped where they wait.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted, "send");
  }
  co_return outcome;
}

}  // namespace

ClientSettings read_client_settings(std::chrono::milliseconds connect_timeout) {
  ClientSettings settings;
  settings.connect_timeout = connect_timeout;
  settings.http_proxy = proxy_variable("http_proxy", "HTTP_PROXY");
  settings.https_proxy = proxy_variable("https_proxy", "HTTPS_PROXY");
  settings.all_proxy = proxy_variable("all_proxy", "ALL_PROXY");
  settings.no_proxy = proxy_variable("no_proxy", "NO_PROXY");
  return settings;
}

std::expected<Client, std::string> Client::create(asio::io_context& io, ClientSettings settings) {
  auto curl = make_curl_engine(io, settings);
  if (!curl) return std::unexpected(std::move(curl.error()));
  return Client(std::make_shared<Impl>(io, std::move(settings), std::move(*curl)));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

asio::awaitable<ClientOutcome> Client::send(ClientRequest request) {
  // Not a coroutine itself: the exchange must not depend on this object staying in place.
  return perform(impl_, std::move(request));
}

std::string status_text(std::uint16_t status) {
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return std::to_string(status) + " " + std::string(reason);
}

}  // namespace platform::http
