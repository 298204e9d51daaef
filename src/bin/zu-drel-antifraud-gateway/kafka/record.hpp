#pragma once
// What a transaction's Kafka record holds besides its topic.

#include <string>

#include "drel/message.hpp"

namespace zu_drel_antifraud_gateway::kafka {

// The bytes of the mtId, then the organisation id as two bytes, least significant first, so
// that the partitioner keeps one organisation's transactions of a type together.
std::string kafka_key(const drel::message::InnerMessage& message);

}  // namespace zu_drel_antifraud_gateway::kafka
