/*
 * Runs the mock broker as a child Process and reads its topics back through librdkafka. The
 * broker's first output line is its bootstrap address. take_down and bring_up signal the broker
 * and count acknowledgement lines in its output. stored_count and consume each open a short-lived
 * consumer that asks for partition 0's watermarks; consume also reads the partition from its start
 * until it holds as many records as the broker keeps.
 */
#include "kafka.hpp"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <stdexcept>

#include "eventually.hpp"
#include "platform/text/debug.hpp"

namespace test_support {
namespace {

// The binary becomes argv[0] and each topic a later argument, so {"a", "b"} gives {binary, "a",
// "b"}.
std::vector<std::string> broker_argv(std::vector<std::string> topics) {
  topics.insert(topics.begin(), KAFKA_MOCK_BROKER_BINARY);
  return topics;
}

rd_kafka_t* new_consumer(const std::string& brokers) {
  char reason[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // Errors from rd_kafka_conf_set are not checked; only a client that cannot be created throws,
  // carrying librdkafka's reason.
  rd_kafka_conf_set(conf, "bootstrap.servers", brokers.c_str(), reason, sizeof reason);
  rd_kafka_conf_set(conf, "group.id", "integration-tests", reason, sizeof reason);
  rd_kafka_conf_set(conf, "enable.auto.commit", "false", reason, sizeof reason);
  rd_kafka_t* consumer = rd_kafka_new(RD_KAFKA_CONSUMER, conf, reason, sizeof reason);
  if (consumer == nullptr) throw std::runtime_error(reason);
  return consumer;
}

struct Watermarks {
  std::int64_t low = 0;   // offset of the oldest record kept
  std::int64_t high = 0;  // offset the next record will get
};

Watermarks watermarks(rd_kafka_t* client, const std::string& topic) {
  Watermarks marks;
  // Partition 0 only, waiting at most 10 s; the returned error code is not looked at.
  rd_kafka_query_watermark_offsets(client, topic.c_str(), 0, &marks.low, &marks.high, 10000);
  return marks;
}

}  // namespace

Broker::Broker(std::vector<std::string> topics) : process_(broker_argv(std::move(topics)), {}) {}

std::string Broker::address() const {
  std::string out;
  eventually([&] {
    out = process_.out();
    return out.find('\n') != std::string::npos;
  });
  return out.substr(0, out.find('\n'));
}

bool Broker::take_down() const { return switch_state(SIGUSR1, "broker down"); }

bool Broker::bring_up() const { return switch_state(SIGUSR2, "broker up"); }

// The count taken before the signal matters because acknowledgements from earlier switches are
// already in the output. After one down-and-up cycle, "broker down" appears once, so the next
// take_down succeeds only when a second one appears.
bool Broker::switch_state(int signal, const std::string& acknowledgement) const {
  const auto acknowledged = [&] {
    return std::ranges::count(process_.out_lines(), acknowledgement);
  };
  const auto before = acknowledged();
  process_.signal(signal);
  return eventually([&] { return acknowledged() > before; });
}

void PrintTo(const KafkaRecord& r, std::ostream* out) {
  *out << platform::text::debug_quoted(r.key) << " " << platform::text::debug_quoted(r.value);
}

std::int64_t stored_count(const std::string& brokers, const std::string& topic) {
  rd_kafka_t* consumer = new_consumer(brokers);
  const std::int64_t count = watermarks(consumer, topic).high;
  rd_kafka_destroy(consumer);
  return count;
}

std::vector<KafkaRecord> consume(const std::string& brokers, const std::string& topic) {
  rd_kafka_t* consumer = new_consumer(brokers);
  rd_kafka_poll_set_consumer(consumer);

  // Taken before assignment, the watermarks fix how many records to wait for: low 40 and high 100
  // means 60.
  const Watermarks kept = watermarks(consumer, topic);
  rd_kafka_topic_partition_list_t* partitions = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(partitions, topic.c_str(), 0)->offset =
      RD_KAFKA_OFFSET_BEGINNING;
  rd_kafka_assign(consumer, partitions);
  rd_kafka_topic_partition_list_destroy(partitions);

  std::vector<KafkaRecord> records;
  eventually([&] {
    // Drains whatever is ready, with 10 ms per poll; error events such as partition EOF are
    // destroyed without being recorded.
    while (rd_kafka_message_t* m = rd_kafka_consumer_poll(consumer, 10)) {
      if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        records.push_back({std::string(static_cast<const char*>(m->key), m->key_len),
                           std::string(static_cast<const char*>(m->payload), m->len)});
      }
      rd_kafka_message_destroy(m);
    }
    return static_cast<std::int64_t>(records.size()) >= kept.high - kept.low;
  });
  rd_kafka_consumer_close(consumer);
  rd_kafka_destroy(consumer);
  // The defaulted <=> orders by key, then by value, so the result does not depend on delivery
  // order.
  std::sort(records.begin(), records.end());
  return records;
}

}  // namespace test_support
