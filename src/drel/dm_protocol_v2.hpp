#pragma once
// DM JSON version 2: the older transaction record, with an RFC 3339 time stamp and no
// organisation id, and the answer written back to its callers.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "drel/common.hpp"
#include "drel/dm.hpp"
#include "drel/message.hpp"
#include "platform/json/read.hpp"
#include "platform/json/value.hpp"

namespace drel::dm_protocol_v2 {

// Members in wire order: "messageDomain", "messageTypeId", "messageId", "isoTimestamp",
// "payload" (may be left out: {}).
struct DmMessageV2 {
  std::string message_domain;  // required on the wire, used nowhere
  std::string message_type_id;
  std::string message_id;
  std::string iso_timestamp;
  platform::json::Object payload;

  bool operator==(const DmMessageV2&) const = default;
};

// Only ever written. Members in wire order: "action", "isoTimestamp", "score", then
// "holdSeconds", "extraCodes" and "verdictReasons", each left out when absent or empty.
struct DmResponseV2 {
  dm::TxVerdict action = dm::TxVerdict::Ok;
  std::string iso_timestamp;
  std::uint16_t score = 0;
  std::optional<std::uint64_t> hold_seconds;
  std::unordered_set<std::uint32_t> extra_codes;
  common::VerdictReasons verdict_reasons;

  bool operator==(const DmResponseV2&) const = default;
};

std::string to_json(const DmResponseV2& response);

// The answer's time stamp: UTC with offset "+00:00" and the fewest of 0, 3, 6 or 9 fraction
// digits that show every non-zero sub-second digit.
std::string iso_timestamp(std::chrono::system_clock::time_point time);

// Milliseconds since the epoch of an RFC 3339 date-time with offset (digits below the
// millisecond dropped), or "Unable to parse timestamp <text>: ParseError(<reason>)".
std::expected<std::int64_t, std::string> unix_timestamp_ms(std::string_view iso_timestamp);

// The message with the organisation id that the caller found from its payload (by the message
// type's definition, which this library does not know). Fails only on the time stamp, with the
// text of unix_timestamp_ms. The time zone becomes "Etc/UTC"; "messageDomain" is dropped.
std::expected<message::InnerMessage, std::string> to_inner_message(DmMessageV2 message,
                                                                   std::uint16_t org_id);

}  // namespace drel::dm_protocol_v2

template <>
struct platform::json::Read<drel::dm_protocol_v2::DmMessageV2> {
  static std::expected<drel::dm_protocol_v2::DmMessageV2, Error> from(Reader& r);
};
