/*
 * Sends one inner message to DM as a version 3 JSON POST through timed_exchange, then sorts the
 * outcome into three failures or a converted answer. A transport error, a non-2xx status and an
 * unreadable body each log a record, increment the same service-errors series and return their own
 * error::Error alternative. Only a 2xx body that reads as DmResponseV3 becomes a DmInnerResponse.
 */
#include "backends/dm_client.hpp"

#include <string_view>
#include <utility>

#include "backends/client.hpp"
#include "drel/dm_protocol_v3.hpp"
#include "platform/json/read.hpp"

namespace zu_drel_antifraud_gateway::backends {
namespace {

namespace http = platform::http;

constexpr std::string_view TARGET = "zu_drel_antifraud_gateway::dm_client";

}  // namespace

boost::asio::awaitable<std::expected<drel::dm::DmInnerResponse, error::Error>> request_dm(
    std::chrono::milliseconds timeout, const drel::message::InnerMessage& message,
    const std::string& dm_url, http::Client& client, const metrics::AppMetrics& metrics,
    platform::log::Logger logger) {
  // A reference into `message`, which the caller keeps alive; it labels both metric series.
  const std::string& mt_id = message.message_type_id;
  // Writing cannot fail: every payload value has a JSON form. The document leaves out the
  // attributes, which DM does not know.
  http::ClientRequest request("POST", dm_url, timeout);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = drel::dm_protocol_v3::to_json(message);

  // The timing labels {"dm", mtId, URL} match those of the error counter below, so the timings and
  // failures of one route line up.
  auto exchange = backends::timed_exchange(client, std::move(request),
                                           metrics.aml_proxy_timeouts->with({"dm", mt_id, dm_url}));
  auto response = co_await std::move(exchange);

  const auto count_failure = [&] {
    metrics.aml_proxy_service_errors->with({"dm", mt_id, dm_url}).increment();
  };
  if (!response) {
    logger.error(TARGET, "DM request error",
                 {{"error", response.error().text}, {"stack_trace", platform::log::stack_trace()}});
    count_failure();
    co_return std::unexpected(error::HttpClientError{std::move(response.error())});
  }
  // Only 200–299 passes: 204 succeeds, while 302 or 503 fails and keeps the whole response in
  // HttpStatusError.
  if (response->status < 200 || response->status > 299) {
    logger.error(TARGET, "Http code " + http::status_text(response->status) + " DM response",
                 {{"stack_trace", platform::log::stack_trace()},
                  {"status", std::to_string(response->status)}});
    count_failure();
    co_return std::unexpected(error::HttpStatusError{std::move(*response)});
  }
  auto answer = platform::json::read_document<drel::dm_protocol_v3::DmResponseV3>(response->text);
  if (!answer) {
    // The raw body is put into the message so that the text that failed to parse can be seen in
    // the log.
    logger.error(TARGET, "DM response parsing error: " + response->text,
                 {{"error", answer.error().text}});
    count_failure();
    co_return std::unexpected(error::JsonError{std::move(answer.error())});
  }
  co_return drel::dm_protocol_v3::to_inner_response(std::move(*answer));
}

}  // namespace zu_drel_antifraud_gateway::backends
