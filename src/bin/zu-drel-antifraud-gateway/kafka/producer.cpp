#include "kafka/producer.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "config/config.hpp"
#include "kafka/client_context.hpp"

namespace zu_drel_antifraud_gateway::kafka {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds POLL_INTERVAL = 100ms;
constexpr std::chrono::milliseconds STARTUP_FLUSH_LIMIT = 1s;
constexpr std::chrono::milliseconds FINAL_FLUSH_LIMIT = 600s;
constexpr const char* CLIENT_LOG_LEVEL = "7";  // debug: every line reaches the context

constexpr std::string_view CONFIG_FAILED = "Unable to init Kafka config. ";
constexpr std::string_view PRODUCER_FAILED = "Unable to init Kafka Producer. ";
constexpr std::string_view CONNECT_FAILED = "Unable to connect Kafka. ";
constexpr std::string_view FLUSH_FAILED = "Unable to flush Kafka producer ";

// Batching, compression, retries, acknowledgements, queue limits and statistics keep the
// client's defaults.
std::array<std::pair<const char*, std::string>, 10> client_properties(
    const config::KafkaConfig& kafka) {
  return {{{"bootstrap.servers", kafka.brokers},
           {"message.timeout.ms", std::to_string(kafka.message_timeout_ms)},
           {"socket.timeout.ms", std::to_string(kafka.socket_timeout_ms)},
           {"socket.keepalive.enable", "true"},
           {"enable.idempotence", "false"},
           {"ssl.ca.location", kafka.ca_root_path},
           {"ssl.certificate.location", kafka.certificate_path},
           {"ssl.key.location", kafka.key_path},
           {"security.protocol", kafka.security_protocol},
           // The broker's certificate must match its host name.
           {"ssl.endpoint.identification.algorithm", "https"}}};
}

void on_delivery(rd_kafka_t*, const rd_kafka_message_t* record, void*) {
  const std::unique_ptr<DeliveryReport> report(static_cast<DeliveryReport*>(record->_private));
  (*report)(record->err);
}

std::string text_of(rd_kafka_resp_err_t error) { return rd_kafka_err2str(error); }

// What is left until `deadline`, never negative.
std::chrono::milliseconds until(std::chrono::steady_clock::time_point deadline) {
  return std::max(
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
      0ms);
}

// Some of the client's reasons end with a line break, which has no place inside a message.
std::string producer_failed(std::string_view reason) {
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) {
    reason.remove_suffix(1);
  }
  return std::string(PRODUCER_FAILED) + std::string(reason);
}

}  // namespace

Producer::Producer(rd_kafka_t* client)
    : client_(client), poller_([this](std::stop_token stop) {
        pthread_setname_np(pthread_self(), "kafka-poll");
        while (!stop.stop_requested()) {
          rd_kafka_poll(client_, POLL_INTERVAL.count());
          if (backlogged_) hand_over_waiting();
        }
      }) {}

Producer::~Producer() {
  poller_.request_stop();
  poller_.join();
  rd_kafka_destroy(client_);
}

rd_kafka_resp_err_t Producer::offer(const std::string& topic, std::string_view key,
                                    std::string_view value, DeliveryReport& report) const {
  auto opaque = std::make_unique<DeliveryReport>(std::move(report));
  const rd_kafka_resp_err_t error = rd_kafka_producev(
      client_, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
      RD_KAFKA_V_KEY(key.data(), key.size()),
      RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),  // copied, not changed
      RD_KAFKA_V_OPAQUE(opaque.get()), RD_KAFKA_V_END);
  if (error == RD_KAFKA_RESP_ERR_NO_ERROR) {
    opaque.release();  // on_delivery owns it now
  } else {
    report = std::move(*opaque);
  }
  return error;
}

rd_kafka_resp_err_t Producer::produce(const std::string& topic, std::string_view key,
                                      std::string_view value, DeliveryReport report) const {
  // Records already waiting go first, so that the client gets them in the order they came.
  if (!backlogged_) {
    const rd_kafka_resp_err_t error = offer(topic, key, value, report);
    if (error != RD_KAFKA_RESP_ERR__QUEUE_FULL) return error;
  }
  std::lock_guard lock(backlog_mutex_);
  // Past this, an outage that outlasts the client's own queue would grow the process until
  // the system kills it and every record with it; the record fails instead, counted and
  // logged by its sender.
  if (backlog_.size() >= MAX_BACKLOG_RECORDS) return RD_KAFKA_RESP_ERR__QUEUE_FULL;
  backlog_.push_back({topic, std::string(key), std::string(value), std::move(report)});
  backlogged_ = true;
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

rd_kafka_resp_err_t Producer::flush(std::chrono::milliseconds limit) const {
  return rd_kafka_flush(client_, static_cast<int>(limit.count()));
}

bool Producer::hand_over_waiting() const {
  std::lock_guard lock(backlog_mutex_);
  while (!backlog_.empty()) {
    Waiting& record = backlog_.front();
    const rd_kafka_resp_err_t error = offer(record.topic, record.key, record.value, record.report);
    if (error == RD_KAFKA_RESP_ERR__QUEUE_FULL) return false;
    if (error != RD_KAFKA_RESP_ERR_NO_ERROR) record.report(error);
    backlog_.pop_front();
  }
  backlogged_ = false;
  return true;
}

rd_kafka_resp_err_t Producer::hand_over_backlog(
    std::chrono::steady_clock::time_point deadline) const {
  while (!hand_over_waiting()) {
    const auto left = until(deadline);
    if (left == 0ms) return RD_KAFKA_RESP_ERR__TIMED_OUT;
    flush(std::min(left, POLL_INTERVAL));  // room comes with the outcomes it serves
  }
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

std::expected<ClientConfig, std::string> client_config() {
  auto kafka = config::load_kafka_config();
  if (!kafka) return std::unexpected(std::string(CONFIG_FAILED) + kafka.error());

  ClientConfig conf(rd_kafka_conf_new(), &rd_kafka_conf_destroy);
  char reason[512];
  auto set = [&](const char* name, const std::string& value) {
    return rd_kafka_conf_set(conf.get(), name, value.c_str(), reason, sizeof reason) ==
           RD_KAFKA_CONF_OK;
  };
  for (const auto& [name, value] : client_properties(*kafka)) {
    if (!set(name, value)) return std::unexpected(producer_failed(reason));
  }
  if (!set("log_level", CLIENT_LOG_LEVEL)) {
    return std::unexpected(producer_failed(reason));
  }
  return conf;
}

std::expected<std::shared_ptr<Producer>, std::string> create_producer() {
  auto conf = client_config();
  if (!conf) return std::unexpected(std::move(conf.error()));
  ScopeLoggingClientContext::install(conf->get());
  rd_kafka_conf_set_dr_msg_cb(conf->get(), &on_delivery);

  char reason[512];
  rd_kafka_t* client = rd_kafka_new(RD_KAFKA_PRODUCER, conf->get(), reason, sizeof reason);
  if (client == nullptr) return std::unexpected(producer_failed(reason));
  conf->release();  // the client owns it now
  auto producer = std::make_shared<Producer>(client);

  // Nothing has been produced yet, so this returns at once: start-up never waits for the
  // brokers, which the client reaches (and retries) on its own.
  if (const auto error = producer->flush(STARTUP_FLUSH_LIMIT); error) {
    return std::unexpected(std::string(CONNECT_FAILED) + text_of(error));
  }
  return producer;
}

std::expected<void, std::string> final_flush(const Producer& producer) {
  // A poll of up to 600 s before the flush would hold the exit for the whole 600 s whenever
  // no event is pending. The flush alone serves every pending event and waits only while
  // records are queued or in flight, so an idle producer returns at once and each record still
  // queued is delivered or fails within the same 600 s limit, which also bounds the wait for
  // room for the records still in the backlog.
  const auto deadline = std::chrono::steady_clock::now() + FINAL_FLUSH_LIMIT;
  auto error = producer.hand_over_backlog(deadline);
  if (!error) error = producer.flush(until(deadline));
  if (error) return std::unexpected(std::string(FLUSH_FAILED) + text_of(error));
  return {};
}

}  // namespace zu_drel_antifraud_gateway::kafka
