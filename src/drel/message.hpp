#pragma once
// The normalised transaction that every inbound protocol is turned into.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "platform/json/object_text.hpp"
#include "platform/json/read.hpp"
#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"

namespace drel::message {

// The transaction's business fields. A DM message of version 3 brings them as JSON text, and
// DM and Kafka take them as such: they stay text, in the writer's form, until a script or a
// TARN message needs them member by member.
class Payload {
 public:
  Payload() = default;
  Payload(platform::json::Object members) : form_(std::move(members)) {}
  Payload(platform::json::ObjectText text) : form_(std::move(text)) {}
  Payload(std::initializer_list<platform::json::Object::value_type> members)
      : form_(platform::json::Object(members)) {}

  // The members; those of a text are built at the first call, which drops the text.
  platform::json::Object& members();
  void write(platform::json::Writer& w) const;
  // As compact JSON.
  std::string json() const;
  // Whether the two write the same JSON.
  bool operator==(const Payload& other) const;

 private:
  std::variant<platform::json::Object, platform::json::ObjectText> form_;
};

struct InnerMessage {
  std::string message_type_id;  // log key "mt_id"
  std::string message_id;       // log key "tx_id"
  std::uint16_t org_id = 0;
  std::int64_t unix_timestamp_ms = 0;
  std::string timezone_id;
  // Root attributes of an inbound TARN message other than its two ids; written back as
  // root attributes of the TARN request. Empty for DM messages.
  std::unordered_map<std::string, std::string> attributes;
  Payload payload;
};

}  // namespace drel::message

// As text (Read<ObjectText>).
template <>
struct platform::json::Read<drel::message::Payload> {
  static std::expected<drel::message::Payload, Error> from(Reader& r);
};
