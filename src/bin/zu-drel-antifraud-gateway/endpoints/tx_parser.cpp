/*
 * Reads a request body as text and accounts for its parse: payload_to_text yields the body itself
 * or a lossy copy in the caller's string, and log_and_measure_parsing then counts the outcome and
 * logs failures with that text.
 */
#include "endpoints/tx_parser.hpp"

#include <cstdint>

#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

namespace zu_drel_antifraud_gateway::endpoints {
namespace {

constexpr std::string_view TARGET = "zu_drel_antifraud_gateway::tx_parser";
constexpr std::size_t SLICE_CHARACTERS = 100;

// The first `count` characters of valid UTF-8 `text`, or all of it.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  // Each step skips one character's bytes, so the cut lands on a character boundary; e.g. count
  // 100 on a 5-character text returns all of it.
  for (; count > 0 && end < text.size(); --count) {
    end += platform::text::utf8_step(text.substr(end)).length;
  }
  return text.substr(0, end);
}

}  // namespace

std::expected<std::string_view, error::Error> payload_to_text(
    const platform::http::Request& request, std::string& repaired) {
  if (request.body_error) {
    platform::log::error(TARGET, "Getting payload error", {{"error", *request.body_error}});
    return std::unexpected(error::BodyReadError{*request.body_error});
  }
  // A valid body is returned as is and leaves `repaired` unwritten.
  if (platform::text::is_valid_utf8(request.body)) return request.body;
  repaired = platform::text::to_utf8_lossy(request.body);
  return repaired;
}

std::expected<drel::message::InnerMessage, error::Error> log_and_measure_parsing(
    std::expected<drel::message::InnerMessage, error::Error> outcome, std::string_view text,
    const metrics::AppMetrics& metrics) {
  if (outcome) {
    metrics.aml_proxy_mt_ids->with({outcome->message_type_id}).increment();
    return outcome;
  }
  metrics.tarn_proxy_errors->with({"msg_parsing", ""}).increment();
  // Cut by characters, so no multi-byte character is split; tx_full_len still reports the length
  // in bytes.
  const std::string slice(first_characters(text, SLICE_CHARACTERS));
  platform::log::error(TARGET, "Transaction parsing error for: " + slice + "...",
                       {{"tx_slice", slice},
                        {"tx_full_len", static_cast<std::uint64_t>(text.size())},
                        {"error", error::to_string(outcome.error())}});
  return outcome;
}

}  // namespace zu_drel_antifraud_gateway::endpoints
