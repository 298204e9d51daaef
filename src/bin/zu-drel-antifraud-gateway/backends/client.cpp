/*
 * Turns a client outcome into a NaiveResponse with its body decoded, and wraps a send in a
 * histogram timer, so each back-end exchange is both measured and decoded before its caller sees
 * the answer.
 */
#include "backends/client.hpp"

#include <utility>

#include "platform/http/client_charset.hpp"

namespace zu_drel_antifraud_gateway::backends {

std::expected<NaiveResponse, platform::http::ClientError> read_naive_response(
    std::expected<platform::http::RawResponse, platform::http::ClientError> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return NaiveResponse{platform::http::decode_body(outcome->body, outcome->content_type),
                       std::move(outcome->url), outcome->status};
}

boost::asio::awaitable<std::expected<NaiveResponse, platform::http::ClientError>> timed_exchange(
    platform::http::Client& client, platform::http::ClientRequest request,
    platform::metrics::Histogram& series) {
  auto timer = series.start_timer();
  auto exchange = client.send(std::move(request));
  // The body is decoded by its charset before the timer stops, so the measured time includes
  // decoding as well as the network exchange.
  auto response = read_naive_response(co_await std::move(exchange));
  timer.stop();
  co_return response;
}

}  // namespace zu_drel_antifraud_gateway::backends
