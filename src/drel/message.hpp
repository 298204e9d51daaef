#pragma once
// The normalised transaction that every inbound protocol is turned into.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/json/value.hpp"

namespace drel::message {

struct InnerMessage {
  std::string message_type_id;  // log key "mt_id"
  std::string message_id;       // log key "tx_id"
  std::uint16_t org_id = 0;
  std::int64_t unix_timestamp_ms = 0;
  std::string timezone_id;
  // Root attributes of an inbound TARN message other than its two ids; written back as
  // root attributes of the TARN request. Empty for DM messages.
  std::unordered_map<std::string, std::string> attributes;
  platform::json::Object payload;
};

}  // namespace drel::message
