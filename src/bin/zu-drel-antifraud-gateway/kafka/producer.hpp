#pragma once
// The Kafka client handle and the thread that polls it, so that delivery reports and client
// errors are served.

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "kafka/kafka_msg_sender.hpp"

namespace zu_drel_antifraud_gateway::kafka {

// Receives the outcome of one record (RD_KAFKA_RESP_ERR_NO_ERROR once the brokers stored
// it), once, on the thread serving the client's events (the polling thread, or one flushing),
// or on the thread that handed a waiting record over when the client refused it.
using DeliveryReport = std::function<void(rd_kafka_resp_err_t)>;

// The client's configuration as the environment sets it: the one create_producer gives its
// client. Building it creates no client, so nothing is contacted; an error says which
// variable or client property is wrong.
using ClientConfig = std::unique_ptr<rd_kafka_conf_t, decltype(&rd_kafka_conf_destroy)>;
std::expected<ClientConfig, std::string> client_config();

// As many records as the client's own queue holds by default.
inline constexpr std::size_t MAX_BACKLOG_RECORDS = 100000;

class Producer {
 public:
  // Takes over `client` and starts polling it every 100 ms.
  explicit Producer(rd_kafka_t* client);
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Hands a record over to the client, which copies key and value and lets its partitioner
  // choose from the key; `report` will be called. While the client's local queue is full (the
  // brokers are out of reach), the record waits in a backlog instead, and the polling thread
  // hands the backlog over in order as room appears, at every poll. The backlog holds at most
  // MAX_BACKLOG_RECORDS; beyond, and on any other refusal, `report` is never called and the
  // refusal is returned (RD_KAFKA_RESP_ERR__QUEUE_FULL for a full backlog).
  rd_kafka_resp_err_t produce(const std::string& topic, std::string_view key,
                              std::string_view value, DeliveryReport report) const;

  // Serves events until nothing is queued or in flight, at most `limit`;
  // RD_KAFKA_RESP_ERR__TIMED_OUT when records remain.
  rd_kafka_resp_err_t flush(std::chrono::milliseconds limit) const;

  // Hands the backlog over, serving events while the client's queue is full, until `deadline`;
  // RD_KAFKA_RESP_ERR__TIMED_OUT when records are left in it.
  rd_kafka_resp_err_t hand_over_backlog(std::chrono::steady_clock::time_point deadline) const;

 private:
  struct Waiting {
    std::string topic;
    std::string key;
    std::string value;
    DeliveryReport report;
  };

  // Gives the client the record; `report` is taken only when the client accepts it.
  rd_kafka_resp_err_t offer(const std::string& topic, std::string_view key, std::string_view value,
                            DeliveryReport& report) const;
  // Hands waiting records over in order until the client's queue is full again; whether the
  // backlog is empty. A record refused for another reason is reported as failed.
  bool hand_over_waiting() const;

  rd_kafka_t* client_;
  // Empty unless the client's queue has been full; only then do senders take the lock.
  mutable std::atomic<bool> backlogged_ = false;
  mutable std::mutex backlog_mutex_;
  mutable std::deque<Waiting> backlog_;
  std::jthread poller_;
};

}  // namespace zu_drel_antifraud_gateway::kafka
