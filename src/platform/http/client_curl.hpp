#pragma once
// The client's libcurl path: proxies, https:// back ends and any URL its own HTTP/1.1 path
// does not take.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "platform/http/client.hpp"

namespace platform::http {

class CurlEngine;
using ClientOutcome = std::expected<RawResponse, ClientError>;

// Fails only when libcurl cannot be set up.
std::expected<std::shared_ptr<CurlEngine>, std::string> make_curl_engine(
    boost::asio::io_context& io, const ClientSettings& settings);

// Ends every exchange in flight without resuming its awaiter.
void abandon_all(CurlEngine& engine);

// One exchange, following at most `max_redirects` redirects. It starts as soon as it is
// awaited and uses `engine` only until then: an engine destroyed later abandons the exchange
// and its awaiter. The timeout must be positive.
boost::asio::awaitable<ClientOutcome> curl_exchange(CurlEngine& engine, ClientRequest request,
                                                    long max_redirects);

}  // namespace platform::http
