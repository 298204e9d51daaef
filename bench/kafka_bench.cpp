// The transaction log against an in-process mock broker (librdkafka's mock cluster on a
// loopback port, reached over PLAINTEXT like real brokers): what send_message costs the
// calling thread while a worker's event loop on another thread runs the deliveries, and how
// many records per second the producer stores in the broker when sent in bursts.

#include <benchmark/benchmark.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "drel/dm_protocol_v3.hpp"
#include "kafka/kafka_msg_sender.hpp"
#include "metrics/metrics.hpp"
#include "platform/json/read.hpp"
#include "platform/log/log.hpp"

namespace zu_drel_antifraud_gateway::kafka {
namespace {

using namespace std::chrono_literals;

const std::string TOPIC = "all";

// A typical version 3 transaction of about 1 KB.
constexpr std::string_view MESSAGE =
    R"({"messageTypeId":"CARD_PAYMENT_AUTH","orgId":1042,)"
    R"("messageId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
    R"("unixTimestampMs":1715930130123,"timezoneId":"Europe/Moscow","payload":{)"
    R"("amount":1250.75,"currency":"RUB",)"
    R"("cardHash":"5f4dcc3b5aa765d61d8327deb882cf99e3b0c44298fc1c149afbf4c8996fb924",)"
    R"("cardBin":"427601","cardLast4":"1234","merchantId":"MRC-000187634",)"
    R"("merchantName":"ООО \"Ромашка\" / Shop #12","mcc":5411,"terminalId":"T9876543",)"
    R"("channel":"POS","entryMode":"CHIP","isRecurring":false,"is3ds":true,)"
    R"("clientIp":"192.168.100.24","deviceId":"a3f1c9e2-77b4-4d0e-9c2a-1b5e8f0d6a44",)"
    R"("customerId":98765432101,"accountBalance":-15.5,"riskScorePrev":0.0375,)"
    R"("previousDecline":null,)"
    R"("geo":{"lat":55.751244,"lon":37.618423,"country":"RU","city":"Moscow","accuracyM":25},)"
    R"("items":[{"sku":"A-100","qty":2,"price":199.9},{"sku":"B-7","qty":1,"price":850.95}],)"
    R"("tags":["grocery","contactless","weekday"],"authCode":"A1B2C3","rrn":"412345678901",)"
    R"("note":"line1\nline2\ttabbed"}})";

// The broker, the producer created as the gateway creates it, and one worker whose event
// loop runs on its own thread. Released in reverse order: the worker stops, the producer
// flushes and goes, then the broker.
class Setting {
 public:
  static std::expected<std::unique_ptr<Setting>, std::string> create() {
    auto s = std::unique_ptr<Setting>(new Setting);
    char reason[512];
    // The handle only hosts the cluster; its warning about having no brokers is noise.
    rd_kafka_conf_t* host_conf = rd_kafka_conf_new();
    rd_kafka_conf_set(host_conf, "log_level", "3", reason, sizeof reason);
    s->host_ = rd_kafka_new(RD_KAFKA_PRODUCER, host_conf, reason, sizeof reason);
    if (s->host_ == nullptr) {
      rd_kafka_conf_destroy(host_conf);
      return std::unexpected(std::string(reason));
    }
    s->cluster_ = rd_kafka_mock_cluster_new(s->host_, 1);
    if (s->cluster_ == nullptr) return std::unexpected("cannot start the mock cluster");
    if (rd_kafka_mock_topic_create(s->cluster_, TOPIC.c_str(), 1, 1)) {
      return std::unexpected("cannot create the topic");
    }

    setenv("KAFKA_BROKERS", rd_kafka_mock_cluster_bootstraps(s->cluster_), 1);
    setenv("KAFKA_SECURITY_PROTOCOL", "PLAINTEXT", 1);
    for (const char* unread : {"KAFKA_CA_ROOT_PATH", "KAFKA_CERTIFICATE_PATH", "KAFKA_KEY_PATH"}) {
      setenv(unread, "/nonexistent", 1);
    }
    auto producer = create_producer();
    if (!producer) return std::unexpected(producer.error());
    s->producer = std::move(*producer);
    auto metrics = metrics::create_app_metrics(s->registry_);
    if (!metrics) return std::unexpected(metrics.error());
    s->metrics = std::move(*metrics);

    auto message = platform::json::read_document<drel::dm_protocol_v3::DmMessageV3>(MESSAGE);
    if (!message) return std::unexpected("unreadable sample message");
    s->message = std::make_shared<const drel::message::InnerMessage>(
        drel::dm_protocol_v3::to_inner_message(std::move(*message)));

    s->worker_ = std::thread([io = &s->io_] { io->run(); });
    return s;
  }

  ~Setting() {
    work_.reset();
    if (worker_.joinable()) worker_.join();
    if (producer) (void)final_flush(*producer);
    producer.reset();
    if (cluster_ != nullptr) rd_kafka_mock_cluster_destroy(cluster_);
    if (host_ != nullptr) rd_kafka_destroy(host_);
  }

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Deliveries ended so far, successful or not.
  std::uint64_t completed() const {
    return metrics->tarn_proxy_kafka_writer_timeout->with({TOPIC}).snapshot().cumulative.back();
  }
  std::uint64_t failed() const {
    return metrics->tarn_proxy_errors->with({"kafka_writer", message->message_type_id}).value();
  }

  void wait_until_completed(std::uint64_t count) const {
    while (completed() < count) std::this_thread::sleep_for(100us);
  }

  std::shared_ptr<const metrics::AppMetrics> metrics;
  std::shared_ptr<Producer> producer;
  std::shared_ptr<const drel::message::InnerMessage> message;

 private:
  Setting() = default;

  rd_kafka_t* host_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
  platform::metrics::Registry registry_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::thread worker_;
};

// One for the whole run: the client connects once, as in the gateway.
Setting* setting(benchmark::State& state) {
  static auto created = Setting::create();
  if (!created) {
    state.SkipWithError(created.error().c_str());
    return nullptr;
  }
  return created->get();
}

// Sends inside a transaction's scoped logger, as the proxy does.
platform::log::Scope transaction_scope(const drel::message::InnerMessage& m) {
  return platform::log::Scope(platform::log::Logger().child({{"org_id", m.org_id},
                                                             {"tx_id", m.message_id},
                                                             {"mt_id", m.message_type_id},
                                                             {"scope", "kafka"}}));
}

// The request's share: copying the message into JSON and starting the delivery task. Every
// BATCH sends the clock stops until the worker has caught up, so that the client's queue
// never fills and the backlog stays bounded.
void send_message_on_caller(benchmark::State& state) {
  constexpr std::uint64_t BATCH = 2000;
  Setting* s = setting(state);
  if (s == nullptr) return;
  const auto scope = transaction_scope(*s->message);
  const auto executor = s->executor();
  const std::uint64_t start = s->completed();
  std::uint64_t sent = 0;
  for (auto _ : state) {
    send_message(s->metrics, *s->producer, *s->message, TOPIC, executor);
    if (++sent % BATCH == 0) {
      state.PauseTiming();
      s->wait_until_completed(start + sent);
      state.ResumeTiming();
    }
  }
  s->wait_until_completed(start + sent);
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  if (s->failed() != 0) state.SkipWithError("deliveries failed");
}
BENCHMARK(send_message_on_caller)->MinTime(1.0);

// Records stored per second: a burst of BURST sends, then the wait until every delivery has
// been confirmed by the broker.
void delivered_per_second(benchmark::State& state) {
  constexpr std::uint64_t BURST = 20000;
  Setting* s = setting(state);
  if (s == nullptr) return;
  const auto scope = transaction_scope(*s->message);
  const auto executor = s->executor();
  for (auto _ : state) {
    const std::uint64_t start = s->completed();
    for (std::uint64_t i = 0; i < BURST; ++i) {
      send_message(s->metrics, *s->producer, *s->message, TOPIC, executor);
    }
    s->wait_until_completed(start + BURST);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * BURST));
  if (s->failed() != 0) state.SkipWithError("deliveries failed");
}
BENCHMARK(delivered_per_second)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zu_drel_antifraud_gateway::kafka
