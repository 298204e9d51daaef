#pragma once
// The embedded Kafka broker as integration tests use it: tools/kafka-mock-broker as a child
// process, and a consumer that reads a topic back.

#include <ostream>
#include <string>
#include <vector>

#include "process.hpp"

namespace test_support {

// The mock broker with the given topics, one partition each.
class Broker {
 public:
  explicit Broker(std::vector<std::string> topics);

  // The bootstrap address the broker prints first, or "" when it printed none in time.
  std::string address() const;

 private:
  Process process_;
};

struct KafkaRecord {
  std::string key;
  std::string value;
  auto operator<=>(const KafkaRecord&) const = default;
};

void PrintTo(const KafkaRecord& r, std::ostream* out);

// Every record of partition 0 of `topic`, read from the beginning by a consumer, in ascending
// order of key and value.
std::vector<KafkaRecord> consume(const std::string& brokers, const std::string& topic);

}  // namespace test_support
