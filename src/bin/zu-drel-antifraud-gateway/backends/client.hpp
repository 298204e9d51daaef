#pragma once
// Every back-end answer, read whole and decoded to text, detached from its connection.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/http/client.hpp"
#include "platform/metrics/histogram.hpp"

namespace zu_drel_antifraud_gateway::backends {

struct NaiveResponse {
  std::string text;  // the body, decoded by the charset of its Content-Type
  std::string url;   // where the answer came from, after redirects
  std::uint16_t status = 0;

  bool operator==(const NaiveResponse&) const = default;
};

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
