#pragma once
// What the three message endpoints share in reading a transaction: the body as text and the
// accounting of a parse.

#include <expected>
#include <string>
#include <string_view>

#include "drel/message.hpp"
#include "error.hpp"
#include "metrics.hpp"

namespace zu_drel_antifraud_gateway::tx_parser {

// The request body as text: bytes that are not UTF-8 become U+FFFD, so that a stray byte in a
// string value does not by itself fail the transaction. (The server has read the body whole;
// a body it could not read has been answered by the server already.)
std::string payload_to_text(std::string_view body);

// Counts the message type of a parsed message (aml_proxy_mt_ids); a failure is counted in
// tarn_proxy_errors {"msg_parsing", ""} and logged with the first 100 characters of `text`.
// Returns `outcome` unchanged.
std::expected<drel::message::InnerMessage, error::Error> log_and_measure_parsing(
    std::expected<drel::message::InnerMessage, error::Error> outcome, std::string_view text,
    const metrics::AppMetrics& metrics);

}  // namespace zu_drel_antifraud_gateway::tx_parser
