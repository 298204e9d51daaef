#pragma once
// The Kafka client handle and the thread that polls it, so that delivery reports and client
// errors are served.

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kafka_msg_sender.hpp"

namespace zu_drel_antifraud_gateway::kafka_msg_sender {

// Receives the outcome of one record (RD_KAFKA_RESP_ERR_NO_ERROR once the brokers stored
// it), once, on the thread serving the client's events: the polling thread, or one flushing.
using DeliveryReport = std::function<void(rd_kafka_resp_err_t)>;

class Producer {
 public:
  // Takes over `client` and starts polling it every 100 ms.
  explicit Producer(rd_kafka_t* client);
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Hands a record over to the client, which copies key and value and lets its partitioner
  // choose from the key. On success `report` will be called; on a refusal (for example
  // RD_KAFKA_RESP_ERR__QUEUE_FULL while the client's local queue is full) it never is.
  rd_kafka_resp_err_t produce(const std::string& topic, std::string_view key,
                              std::string_view value, DeliveryReport report) const;

  // Serves events until nothing is queued or in flight, at most `limit`;
  // RD_KAFKA_RESP_ERR__TIMED_OUT when records remain.
  rd_kafka_resp_err_t flush(std::chrono::milliseconds limit) const;

  // Keeps a record that was never handed over because the task sending it was dropped first
  // (its worker stopped while the client's queue was full, or before the task ran), so that
  // hand_over_kept() gives it to the client at shutdown instead of losing it. Any thread.
  void keep(std::string topic, std::string key, std::string value) const;

  // Hands every kept record over, waiting for room in the client's queue while serving its
  // events, until `deadline`; RD_KAFKA_RESP_ERR__TIMED_OUT when some could not be handed over
  // in time, or the client's error when it refused one. Their outcome is not reported.
  rd_kafka_resp_err_t hand_over_kept(std::chrono::steady_clock::time_point deadline) const;

 private:
  struct Kept {
    std::string topic;
    std::string key;
    std::string value;
  };

  rd_kafka_t* client_;
  // Filled while the workers' event loops are torn down, emptied after they are gone.
  mutable std::mutex kept_mutex_;
  mutable std::vector<Kept> kept_;
  std::jthread poller_;
};

}  // namespace zu_drel_antifraud_gateway::kafka_msg_sender
