/*
 * Writes version 3 messages and answers as JSON and converts them to and from the internal message
 * and answer by moving members across. One template writer serves both DmMessageV3 and
 * InnerMessage, so the two give identical documents. The answer writer and the version 2 writer
 * share write_verdict_details for everything after "score". Also holds the readers for DmMessageV3
 * and DmResponseV3, which mark which keys may be absent.
 */
#include "drel/dm_protocol_v3.hpp"

#include <utility>

#include "platform/json/record.hpp"

namespace drel::dm_protocol_v3 {

namespace {

// DmMessageV3 and InnerMessage name their six members alike.
template <class Message>
std::string message_json(const Message& message) {
  // Builds into a local string whose capacity is reserved first, then returns it.
  std::string out;
  out.reserve(platform::json::DOCUMENT_RESERVE);
  platform::json::Writer w(out);
  w.begin_object();
  w.key("messageTypeId");
  w.string(message.message_type_id);
  w.key("orgId");
  w.integer(message.org_id);
  w.key("messageId");
  w.string(message.message_id);
  w.key("unixTimestampMs");
  w.integer(message.unix_timestamp_ms);
  w.key("timezoneId");
  w.string(message.timezone_id);
  w.key("payload");
  // The payload writes itself through the same writer, so it is nested inside this object.
  message.payload.write(w);
  w.end_object();
  return out;
}

}  // namespace

// Both overloads share one template, so a change to the wire layout applies to both.
std::string to_json(const DmMessageV3& message) { return message_json(message); }

std::string to_json(const message::InnerMessage& message) { return message_json(message); }

std::string to_json(const DmResponseV3& response) {
  std::string out;
  out.reserve(platform::json::DOCUMENT_RESERVE);
  platform::json::Writer w(out);
  w.begin_object();
  w.key("messageId");
  w.string(response.message_id);
  w.key("verdict");
  w.string(dm::to_string(response.verdict));
  w.key("unixTimestampMs");
  w.integer(response.unix_timestamp_ms);
  w.key("score");
  w.integer(response.score);
  write_verdict_details(w, response.hold_seconds, response.extra_codes, response.verdict_reasons);
  w.end_object();
  return out;
}

void write_verdict_details(platform::json::Writer& w,
                           const std::optional<std::uint64_t>& hold_seconds,
                           const std::unordered_set<std::uint32_t>& extra_codes,
                           const common::VerdictReasons& verdict_reasons) {
  // A hold of 0 is still written; only an absent value is left out.
  if (hold_seconds) {
    w.key("holdSeconds");
    w.integer(*hold_seconds);
  }
  if (!extra_codes.empty()) {
    w.key("extraCodes");
    w.begin_array();
    // Each code appears once, because it comes from a set.
    for (const std::uint32_t code : extra_codes) w.integer(code);
    w.end_array();
  }
  if (!verdict_reasons.empty()) {
    w.key("verdictReasons");
    // Uses the common writer for VerdictReasons, the same one version 2 reaches through this
    // function.
    write(w, verdict_reasons);
  }
}

// org_id and the time stamp are plain numbers and are copied; the strings and the payload are
// moved out of the by-value argument.
message::InnerMessage to_inner_message(DmMessageV3 message) {
  return {.message_type_id = std::move(message.message_type_id),
          .message_id = std::move(message.message_id),
          .org_id = message.org_id,
          .unix_timestamp_ms = message.unix_timestamp_ms,
          .timezone_id = std::move(message.timezone_id),
          .attributes = {},
          .payload = std::move(message.payload)};
}

// Any attributes on the internal message are lost here.
DmMessageV3 from_inner_message(message::InnerMessage message) {
  return {.message_type_id = std::move(message.message_type_id),
          .org_id = message.org_id,
          .message_id = std::move(message.message_id),
          .unix_timestamp_ms = message.unix_timestamp_ms,
          .timezone_id = std::move(message.timezone_id),
          .payload = std::move(message.payload)};
}

// Carries every member across one for one, moving the id and the sets.
dm::DmInnerResponse to_inner_response(DmResponseV3 response) {
  return {.message_id = std::move(response.message_id),
          .verdict = response.verdict,
          .unix_timestamp_ms = response.unix_timestamp_ms,
          .score = response.score,
          .hold_seconds = response.hold_seconds,
          .extra_codes = std::move(response.extra_codes),
          .verdict_reasons = std::move(response.verdict_reasons)};
}

}  // namespace drel::dm_protocol_v3

namespace platform::json {

using drel::dm_protocol_v3::DmMessageV3;
using drel::dm_protocol_v3::DmResponseV3;

std::expected<DmMessageV3, Error> Read<DmMessageV3>::from(Reader& r) {
  // Every key but payload must be present; a missing payload becomes an empty one.
  return read_record<DmMessageV3>(
      r, "DmMessageV3",
      {field<&DmMessageV3::message_type_id>("messageTypeId"), field<&DmMessageV3::org_id>("orgId"),
       field<&DmMessageV3::message_id>("messageId"),
       field<&DmMessageV3::unix_timestamp_ms>("unixTimestampMs"),
       field<&DmMessageV3::timezone_id>("timezoneId"),
       field<&DmMessageV3::payload>("payload", DEFAULTED)});
}

std::expected<DmResponseV3, Error> Read<DmResponseV3>::from(Reader& r) {
  // extraCodes and verdictReasons default to empty sets when absent. messageId, verdict,
  // unixTimestampMs and score have no default.
  return read_record<DmResponseV3>(
      r, "DmResponseV3",
      {field<&DmResponseV3::message_id>("messageId"), field<&DmResponseV3::verdict>("verdict"),
       field<&DmResponseV3::unix_timestamp_ms>("unixTimestampMs"),
       field<&DmResponseV3::score>("score"), field<&DmResponseV3::hold_seconds>("holdSeconds"),
       field<&DmResponseV3::extra_codes>("extraCodes", DEFAULTED),
       field<&DmResponseV3::verdict_reasons>("verdictReasons", DEFAULTED)});
}

}  // namespace platform::json
