/*
 * Writes the version 2 answer and turns a version 2 message into the internal message. On the way
 * in, the RFC 3339 time stamp text becomes epoch milliseconds; on the way out, a time point
 * becomes text. The members after "score" are written by the version 3 writer, so both versions
 * lay them out the same way. Also holds the reader for DmMessageV2.
 */
#include "drel/dm_protocol_v2.hpp"

#include <utility>

#include "drel/dm_protocol_v3.hpp"
#include "platform/json/record.hpp"
#include "platform/json/writer.hpp"
#include "platform/text/rfc3339.hpp"

namespace drel::dm_protocol_v2 {

std::string to_json(const DmResponseV2& response) {
  std::string out;
  // Reserves a capacity up front so that writing a typical answer does not grow the string step by
  // step.
  out.reserve(platform::json::DOCUMENT_RESERVE);
  platform::json::Writer w(out);
  w.begin_object();
  w.key("action");
  w.string(dm::to_string(response.action));
  w.key("isoTimestamp");
  w.string(response.iso_timestamp);
  w.key("score");
  w.integer(response.score);
  // The same writer as version 3, so holdSeconds, extraCodes and verdictReasons are left out or
  // shaped identically in both versions.
  dm_protocol_v3::write_verdict_details(w, response.hold_seconds, response.extra_codes,
                                        response.verdict_reasons);
  w.end_object();
  return out;
}

std::string iso_timestamp(std::chrono::system_clock::time_point time) {
  return platform::text::format_utc(time, "+00:00");
}

std::expected<std::int64_t, std::string> unix_timestamp_ms(std::string_view iso_timestamp) {
  const auto ms = platform::text::parse_rfc3339_ms(iso_timestamp);
  if (!ms) {
    std::string text = "Unable to parse timestamp ";
    text += iso_timestamp;
    text += ": ";
    // The reason is wrapped by debug_name, giving the "ParseError(<reason>)" part of the text.
    text += platform::text::debug_name(ms.error());
    return std::unexpected(std::move(text));
  }
  return *ms;
}

std::expected<message::InnerMessage, std::string> to_inner_message(DmMessageV2 message,
                                                                   std::uint16_t org_id) {
  // Parsing the time stamp is the only step that can fail, so it runs first. Its error text is
  // passed on unchanged.
  const auto ms = unix_timestamp_ms(message.iso_timestamp);
  if (!ms) return std::unexpected(ms.error());
  // The zone is fixed to "Etc/UTC" because version 2 carries no zone. Attributes start empty, and
  // message_domain is not copied.
  return message::InnerMessage{.message_type_id = std::move(message.message_type_id),
                               .message_id = std::move(message.message_id),
                               .org_id = org_id,
                               .unix_timestamp_ms = *ms,
                               .timezone_id = "Etc/UTC",
                               .attributes = {},
                               .payload = std::move(message.payload)};
}

}  // namespace drel::dm_protocol_v2

namespace platform::json {

using drel::dm_protocol_v2::DmMessageV2;

std::expected<DmMessageV2, Error> Read<DmMessageV2>::from(Reader& r) {
  // messageDomain has no DEFAULTED and so must be present, though nothing reads it. Only payload
  // may be left out.
  return read_record<DmMessageV2>(r, "DmMessageV2",
                                  {field<&DmMessageV2::message_domain>("messageDomain"),
                                   field<&DmMessageV2::message_type_id>("messageTypeId"),
                                   field<&DmMessageV2::message_id>("messageId"),
                                   field<&DmMessageV2::iso_timestamp>("isoTimestamp"),
                                   field<&DmMessageV2::payload>("payload", DEFAULTED)});
}

}  // namespace platform::json
