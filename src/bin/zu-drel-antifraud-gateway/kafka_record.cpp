/*
 * Builds the Kafka record for an InnerMessage. The key is the message type id followed by two
 * bytes of org_id. The value is a JSON object of the message's fields, written in a fixed order.
 */
#include "kafka_record.hpp"

#include "platform/json/writer.hpp"

namespace zu_drel_antifraud_gateway::kafka_msg_sender {

std::string kafka_key(const drel::message::InnerMessage& message) {
  std::string key = message.message_type_id;
  // Low byte first: org_id 0x0102 appends byte 0x02, then 0x01. Only bits 0 to 15 of org_id reach
  // the key.
  key.push_back(static_cast<char>(message.org_id & 0xFF));
  key.push_back(static_cast<char>(message.org_id >> 8));
  return key;
}

std::string kafka_value(const drel::message::InnerMessage& message) {
  std::string out;
  platform::json::Writer writer(out);
  writer.begin_object();
  writer.key("messageTypeId");
  writer.string(message.message_type_id);
  writer.key("orgId");
  writer.integer(message.org_id);
  writer.key("messageId");
  writer.string(message.message_id);
  writer.key("unixTimestampMs");
  writer.integer(message.unix_timestamp_ms);
  writer.key("timezoneId");
  writer.string(message.timezone_id);
  writer.key("payload");
  writer.value(message.payload);
  writer.end_object();
  return out;
}

}  // namespace zu_drel_antifraud_gateway::kafka_msg_sender
