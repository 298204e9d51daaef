#pragma once
// DM JSON version 3: the transaction record that callers send us and that we send to DM and to
// the Kafka transaction log, and the answer record that DM sends us and we send our callers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_set>

#include "drel/common.hpp"
#include "drel/dm.hpp"
#include "drel/message.hpp"
#include "platform/json/read.hpp"
#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"

namespace drel::dm_protocol_v3 {

// Members in wire order: "messageTypeId", "orgId", "messageId", "unixTimestampMs",
// "timezoneId", "payload" (may be left out when read: {}).
struct DmMessageV3 {
  std::string message_type_id;
  std::uint16_t org_id = 0;
  std::string message_id;
  std::int64_t unix_timestamp_ms = 0;
  std::string timezone_id;
  message::Payload payload;

  bool operator==(const DmMessageV3&) const = default;
};

// Members in wire order: "messageId", "verdict", "unixTimestampMs", "score", then the optional
// "holdSeconds" (absent or null: none), "extraCodes" and "verdictReasons" (absent: empty; null
// is not an array and fails).
struct DmResponseV3 {
  std::string message_id;
  dm::TxVerdict verdict = dm::TxVerdict::Ok;
  std::int64_t unix_timestamp_ms = 0;
  std::uint16_t score = 0;
  std::optional<std::uint64_t> hold_seconds;
  std::unordered_set<std::uint32_t> extra_codes;
  common::VerdictReasons verdict_reasons;

  bool operator==(const DmResponseV3&) const = default;
};

// Compact JSON with the members in wire order; payload objects with their members sorted by
// name.
std::string to_json(const DmMessageV3& message);
// The message as a DmMessageV3 document without copying it; `attributes` are not part of it.
std::string to_json(const message::InnerMessage& message);
// "holdSeconds", "extraCodes" and "verdictReasons" are left out when absent or empty.
std::string to_json(const DmResponseV3& response);

// The answer members that version 2 shares after "score": "holdSeconds", "extraCodes",
// "verdictReasons", each left out when absent or empty; sets in unspecified order.
void write_verdict_details(platform::json::Writer& w,
                           const std::optional<std::uint64_t>& hold_seconds,
                           const std::unordered_set<std::uint32_t>& extra_codes,
                           const common::VerdictReasons& verdict_reasons);

// Moves every field; `attributes` stays empty.
message::InnerMessage to_inner_message(DmMessageV3 message);
// Moves every field but `attributes`, which version 3 does not carry.
DmMessageV3 from_inner_message(message::InnerMessage message);
dm::DmInnerResponse to_inner_response(DmResponseV3 response);

}  // namespace drel::dm_protocol_v3

template <>
struct platform::json::Read<drel::dm_protocol_v3::DmMessageV3> {
  static std::expected<drel::dm_protocol_v3::DmMessageV3, Error> from(Reader& r);
};

template <>
struct platform::json::Read<drel::dm_protocol_v3::DmResponseV3> {
  static std::expected<drel::dm_protocol_v3::DmResponseV3, Error> from(Reader& r);
};
