#pragma once
// The Kafka client handle and the thread that polls it, so that delivery reports and client
// errors are served.

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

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

 private:
  rd_kafka_t* client_;
  std::jthread poller_;
};

}  // namespace zu_drel_antifraud_gateway::kafka_msg_sender
