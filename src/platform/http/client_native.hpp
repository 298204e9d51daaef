#pragma once
// The client's own HTTP/1.1 path for plain http:// back ends reached without a proxy: the
// engine that runs a worker's exchanges on its sockets, connects, follows redirects and keeps
// one timer for the time limits of all of them. The pools of idle connections are in
// client_pool, what one exchange writes and reads in client_exchange.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <expected>
#include <memory>
#include <variant>

#include "platform/http/client.hpp"
#include "platform/http/client_url.hpp"

namespace platform::http {

class NativeEngine;

// The redirects one exchange follows at most, on either path.
inline constexpr int MAX_REDIRECTS = 10;

using ClientOutcome = std::expected<RawResponse, ClientError>;

// A redirect to a URL this path does not reach (https://, another scheme): the request to
// send there, with the redirects still allowed.
struct Handover {
  ClientRequest request;
  long max_redirects;
};
using NativeOutcome = std::variant<ClientOutcome, Handover>;

std::shared_ptr<NativeEngine> make_native_engine(boost::asio::io_context& io,
                                                 const ClientSettings& settings);

// Ends every exchange in flight without resuming its awaiter.
void abandon_all(NativeEngine& engine);

using NativeHandler = boost::asio::any_completion_handler<void(NativeOutcome)>;

// Starts one exchange to `url`, the request's own URL parsed, and completes `handler` with its
// outcome from a completion handler of the engine's io_context. An engine destroyed first
// abandons the exchange: `handler` is destroyed without being called. The timeout must be
// positive.
void start_exchange(NativeEngine& engine, ClientRequest&& request,
                    std::shared_ptr<const HttpUrl> url, NativeHandler handler);

// start_exchange as an asynchronous operation. It starts when it is initiated (for a coroutine,
// when awaited) and borrows `request` and `url` until then.
template <typename Token>
auto native_exchange(NativeEngine& engine, ClientRequest& request,
                     const std::shared_ptr<const HttpUrl>& url, Token&& token) {
  return boost::asio::async_initiate<Token, void(NativeOutcome)>(
      [&engine, &request, &url](auto handler) {
        start_exchange(engine, std::move(request), url, NativeHandler(std::move(handler)));
      },
      token);
}

}  // namespace platform::http
