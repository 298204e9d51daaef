/*
 * Builds the TARN XML document from an inner message, posts it through timed_exchange and reads
 * the answer back. request_tarn_text holds the transport and status checks, which the awaited
 * exchange and the mirror share. request_tarn adds response logging and parsing on top of it.
 * mirror_request_tarn writes the document at once and spawns a detached task that owns its own
 * copies of everything but the client.
 */
#include "backends/tarn_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <string_view>
#include <utility>

#include "backends/client.hpp"
#include "drel/tarn/raw_message.hpp"
#include "drel/tarn/response_parse.hpp"

namespace zu_drel_antifraud_gateway::backends {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;

constexpr std::string_view TARGET = "zu_drel_antifraud_gateway::tarn_client";

// Neither step can fail: every payload value has a text form and writing goes to memory.
std::string request_document(drel::message::InnerMessage message) {
  return drel::tarn::make_tarn_xml(drel::tarn::to_raw_message(std::move(message)));
}

// The reader logs the values it cannot convert; those records belong to this transaction.
std::expected<drel::tarn::TarnResponseMsg, drel::tarn::MessageStructureError> parse_answer(
    std::string_view text, const platform::log::Logger& logger) {
  // Destroyed at return, so the scope covers only the parse and not the error logging that follows
  // in request_tarn.
  platform::log::Scope scope(logger);
  return drel::tarn::tarn_response_parse(text);
}

// Nobody waits for a mirror copy: its task owns what the exchange borrows, but the worker's
// client, which outlives every task of the worker.
asio::awaitable<void> mirror_task(std::chrono::milliseconds timeout, http::Client& client,
                                  std::shared_ptr<const metrics::AppMetrics> metrics,
                                  std::string mt_id, std::string url, std::string xml,
                                  platform::log::Logger logger) {
  // Created first, then awaited. The frame of mirror_task holds mt_id, url and metrics, which
  // request_tarn_text borrows until the exchange ends.
  auto exchange =
      request_tarn_text(timeout, client, *metrics, mt_id, url, std::move(xml), std::move(logger));
  co_await std::move(exchange);
}

}  // namespace

asio::awaitable<std::expected<drel::tarn::TarnResponseMsg, error::Error>> request_tarn(
    std::chrono::milliseconds timeout, const drel::message::InnerMessage& message,
    const std::string& tarn_url, http::Client& client, const metrics::AppMetrics& metrics,
    const config::MtIds& response_logging_mt_ids, platform::log::Logger logger) {
  const bool log_response = response_logging_mt_ids.contains(message.message_type_id);
  auto exchange = request_tarn_text(timeout, client, metrics, message.message_type_id, tarn_url,
                                    request_document(message), logger);
  auto text = co_await std::move(exchange);
  if (!text) co_return std::unexpected(std::move(text.error()));
  // Logged before parsing, so an answer that fails to parse still appears in full when its mtId is
  // listed.
  if (log_response) logger.info(TARGET, "Response from TARN: " + *text);

  auto answer = parse_answer(*text, logger);
  if (!answer) {
    logger.error(TARGET, "TARN response parsing error",
                 {{"error", drel::tarn::to_string(answer.error())}});
    // Transport and status failures were already logged and counted in request_tarn_text. A parse
    // failure is logged here but not counted in the service-errors series.
    co_return std::unexpected(error::TarnStructureError{std::move(answer.error())});
  }
  co_return std::move(*answer);
}

asio::awaitable<std::expected<std::string, error::Error>> request_tarn_text(
    std::chrono::milliseconds timeout, http::Client& client, const metrics::AppMetrics& metrics,
    const std::string& mt_id, const std::string& url, std::string xml,
    platform::log::Logger logger) {
  http::ClientRequest request("POST", url, timeout);
  request.headers.emplace_back("Content-Type", "text/xml");
  request.body = std::move(xml);

  auto exchange = backends::timed_exchange(client, std::move(request),
                                           metrics.aml_proxy_timeouts->with({"tarn", mt_id, url}));
  auto response = co_await std::move(exchange);

  const auto count_failure = [&] {
    metrics.aml_proxy_service_errors->with({"tarn", mt_id, url}).increment();
  };
  if (!response) {
    logger.error(TARGET, "TARN request error", {{"error", response.error().text}});
    count_failure();
    co_return std::unexpected(error::HttpClientError{std::move(response.error())});
  }
  // The same range as DM: 200–299 passes, and anything else keeps the whole response in
  // HttpStatusError.
  if (response->status < 200 || response->status > 299) {
    logger.error(TARGET, "Http code " + http::status_text(response->status) + " TARN response",
                 {{"status", std::to_string(response->status)}});
    count_failure();
    co_return std::unexpected(error::HttpStatusError{std::move(*response)});
  }
  co_return std::move(response->text);
}

void mirror_request_tarn(const drel::message::InnerMessage& message, std::string url,
                         std::chrono::milliseconds timeout, http::Client& client,
                         std::shared_ptr<const metrics::AppMetrics> metrics,
                         platform::log::Logger logger, const asio::any_io_executor& executor) {
  // The mtId and the document are copied into the task's arguments before this returns, so
  // `message` may be destroyed right after. With detached, the task's result is discarded.
  asio::co_spawn(executor,
                 mirror_task(timeout, client, std::move(metrics), message.message_type_id,
                             std::move(url), request_document(message), std::move(logger)),
                 asio::detached);
}

}  // namespace zu_drel_antifraud_gateway::backends
