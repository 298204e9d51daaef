#pragma once
// Every back-end exchange, timed, with its answer read whole and decoded to text.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "backends/naive_response.hpp"
#include "platform/http/client.hpp"
#include "platform/metrics/histogram.hpp"

namespace zu_drel_antifraud_gateway::backends {

// The answer of `outcome`, whatever its status, or the client's error unchanged. The client
// has read the whole body already: a failure while reading it is that error too.
std::expected<NaiveResponse, platform::http::ClientError> read_naive_response(
    std::expected<platform::http::RawResponse, platform::http::ClientError> outcome);

// Sends `request` and reads the answer whole, timing the exchange in `series` whatever its
// outcome, also when the awaiting coroutine is dropped. The client outlives the exchange:
// destroying it abandons the exchange and the coroutines awaiting it.
boost::asio::awaitable<std::expected<NaiveResponse, platform::http::ClientError>> timed_exchange(
    platform::http::Client& client, platform::http::ClientRequest request,
    platform::metrics::Histogram& series);

}  // namespace zu_drel_antifraud_gateway::backends
