/*
 * Builds the Kafka record key by appending the organisation id's low and high bytes to the mtId.
 */
#include "kafka/record.hpp"

namespace zu_drel_antifraud_gateway::kafka {

std::string kafka_key(const drel::message::InnerMessage& message) {
  std::string key = message.message_type_id;
  key.push_back(static_cast<char>(message.org_id & 0xFF));
  key.push_back(static_cast<char>(message.org_id >> 8));
  return key;
}

}  // namespace zu_drel_antifraud_gateway::kafka
