#pragma once
// The embedded Kafka broker as integration tests use it: tools/kafka-mock-broker as a child
// process, and a consumer that reads a topic back.

#include <cstdint>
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

  // Closes every client connection and refuses new ones, as an unreachable broker would;
  // whether the broker acknowledged it in time.
  bool take_down() const;
  // Listens again on the same port, with the records stored before; whether acknowledged.
  bool bring_up() const;

 private:
  // Sends `signal` and waits for one more line `acknowledgement` on standard output.
  bool switch_state(int signal, const std::string& acknowledgement) const;

  Process process_;
};

struct KafkaRecord {
  std::string key;
  std::string value;
  auto operator<=>(const KafkaRecord&) const = default;
};

void PrintTo(const KafkaRecord& r, std::ostream* out);

// Every record that partition 0 of `topic` still keeps, read from the beginning by a consumer,
// in ascending order of key and value. The mock broker keeps only the latest few megabytes.
std::vector<KafkaRecord> consume(const std::string& brokers, const std::string& topic);

// How many records partition 0 of `topic` has stored, kept or not (its end offset).
std::int64_t stored_count(const std::string& brokers, const std::string& topic);

}  // namespace test_support
