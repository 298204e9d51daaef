#pragma once
// The client's own HTTP/1.1 path for plain http:// back ends reached without a proxy: the
// engine that runs a worker's exchanges on its sockets, connects, follows redirects and keeps
// one timer for the time limits of all of them. The pools of idle connections are in
// client_pool, what one exchange writes and reads in client_exchange.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <variant>

#include "platform/http/client.hpp"
#include "platform/http/client_url.hpp"

namespace platform::http {

class NativeEngine;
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

// One exchange to `url`, the request's own URL parsed. It starts as soon as it is awaited and
// uses `engine` only until then: an engine destroyed later abandons the exchange and its
// awaiter. The timeout must be positive.
boost::asio::awaitable<NativeOutcome> native_exchange(NativeEngine& engine, ClientRequest request,
                                                      HttpUrl url);

}  // namespace platform::http
