#pragma once
// The TARN service's side of a transaction: the message sent as a TARN XML document, TARN's
// answer read back; and the mirroring of a transaction to a second TARN service, which nobody
// waits for.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "drel/message.hpp"
#include "drel/tarn/response.hpp"
#include "error.hpp"
#include "metrics/metrics.hpp"
#include "platform/http/client.hpp"
#include "platform/log/log.hpp"

namespace zu_drel_antifraud_gateway::backends {

// The whole exchange: the request document written from the message, sent by
// request_tarn_text, the answer logged when `response_logging_mt_ids` holds the mtId, then
// read. Records go through `logger`. Like request_tarn_text, it borrows every argument but
// the logger.
boost::asio::awaitable<std::expected<drel::tarn::TarnResponseMsg, error::Error>> request_tarn(
    std::chrono::milliseconds timeout, const drel::message::InnerMessage& message,
    const std::string& tarn_url, platform::http::Client& client, const metrics::AppMetrics& metrics,
    const config::MtIds& response_logging_mt_ids, platform::log::Logger logger);

// POSTs `xml` to `url` under `timeout` for the whole exchange (0 fails at once) and returns
// the answer's text when its status is 2xx. Timed in aml_proxy_timeouts {"tarn", `mt_id`,
// `url`} whatever the outcome, also when the awaiting coroutine is dropped; failures are
// logged through `logger` and counted in aml_proxy_service_errors with the same labels.
// Borrows the client, the metrics, `mt_id` and `url` until the exchange ends.
boost::asio::awaitable<std::expected<std::string, error::Error>> request_tarn_text(
    std::chrono::milliseconds timeout, platform::http::Client& client,
    const metrics::AppMetrics& metrics, const std::string& mt_id, const std::string& url,
    std::string xml, platform::log::Logger logger);

// Writes the request document at once and sends it to `url` from a task of its own on
// `executor` (the calling worker's event loop), under `timeout`, with its records going
// through `logger`; returns without waiting. Nobody learns the outcome but the log and the
// metrics. The task keeps `metrics` and its own copies of the rest; it borrows the client,
// which outlives every task of its worker.
void mirror_request_tarn(const drel::message::InnerMessage& message, std::string url,
                         std::chrono::milliseconds timeout, platform::http::Client& client,
                         std::shared_ptr<const metrics::AppMetrics> metrics,
                         platform::log::Logger logger,
                         const boost::asio::any_io_executor& executor);

}  // namespace zu_drel_antifraud_gateway::backends
