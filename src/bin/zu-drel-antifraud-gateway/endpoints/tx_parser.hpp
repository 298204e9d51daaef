#pragma once
// What the three message endpoints share in reading a transaction: the body as text and the
// accounting of a parse.

#include <expected>
#include <string>
#include <string_view>

#include "drel/message.hpp"
#include "error.hpp"
#include "metrics/metrics.hpp"
#include "platform/http/message.hpp"

namespace zu_drel_antifraud_gateway::endpoints {

// The request body as text: bytes that are not UTF-8 become U+FFFD, so that a stray byte in a
// string value does not by itself fail the transaction. A body that could not be read whole
// (the client stopped sending, went away or was too slow) is logged as "Getting payload error"
// and fails with the body-read error. (A body over the server's limit never gets here.)
// A valid body is the text itself; only a body with stray bytes is copied, into `repaired`,
// which must outlive the text returned.
std::expected<std::string_view, error::Error> payload_to_text(
    const platform::http::Request& request, std::string& repaired);

// Counts the message type of a parsed message (aml_proxy_mt_ids); a failure is counted in
// tarn_proxy_errors {"msg_parsing", ""} and logged with the first 100 characters of `text`.
// Returns `outcome` unchanged.
std::expected<drel::message::InnerMessage, error::Error> log_and_measure_parsing(
    std::expected<drel::message::InnerMessage, error::Error> outcome, std::string_view text,
    const metrics::AppMetrics& metrics);

}  // namespace zu_drel_antifraud_gateway::endpoints
