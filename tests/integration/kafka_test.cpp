// The transaction log against a broker: the mock broker (tools/kafka-mock-broker) as a child
// process, the producer talking PLAINTEXT to it as to real brokers, sends made on a worker's
// event loop, and the records read back by a consumer.

#include "kafka.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../unit/support/scoped_env.hpp"
#include "eventually.hpp"
#include "http.hpp"
#include "kafka/kafka_msg_sender.hpp"
#include "metrics/metrics.hpp"
#include "platform/log/capture.hpp"
#include "platform/log/log.hpp"
#include "slowdown.hpp"

namespace zu_drel_antifraud_gateway::kafka {
namespace {

using test_support::eventually;

using namespace std::chrono_literals;
using namespace std::string_literals;
using drel::message::InnerMessage;
using platform::log::Capture;
using Lines = std::vector<std::string>;
using test_support::Broker;
using test_support::consume;
using Record = test_support::KafkaRecord;

constexpr auto LIMIT = 20s;

// One worker: a single-threaded event loop on its own thread.
class Worker {
 public:
  Worker() : io_(std::in_place), work_(io_->get_executor()), thread_([this] { io_->run(); }) {}
  ~Worker() { drop(); }

  // Runs `step` on the worker and waits until it has run.
  void run(std::function<void()> step) {
    std::promise<void> ran;
    boost::asio::post(*io_, [&] {
      step();
      ran.set_value();
    });
    ran.get_future().wait();
  }

  boost::asio::any_io_executor executor() { return io_->get_executor(); }

  // Stops the event loop and destroys it with every task still waiting on it.
  void drop() {
    if (!io_) return;
    work_.reset();
    io_->stop();
    thread_.join();
    io_.reset();
  }

 private:
  std::optional<boost::asio::io_context> io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

std::shared_ptr<const InnerMessage> message(std::string mt_id, std::uint16_t org_id,
                                            std::string message_id) {
  return std::make_shared<const InnerMessage>(InnerMessage{
      std::move(mt_id),
      std::move(message_id),
      org_id,
      1715930130123,
      "Europe/Moscow",
      {{"src", "tarn"}},  // not part of the record
      {{"amount", 10.5}, {"card", platform::json::Object{{"z", "\xd0\x96"}, {"a", 1}}}}});
}

std::string value(std::string_view mt_id, int org_id, std::string_view message_id) {
  return R"({"messageTypeId":")" + std::string(mt_id) + R"(","orgId":)" + std::to_string(org_id) +
         R"(,"messageId":")" + std::string(message_id) +
         R"(","unixTimestampMs":1715930130123,"timezoneId":"Europe/Moscow",)"
         R"("payload":{"amount":10.5,"card":{"a":1,"z":")"
         "\xd0\x96"
         R"("}}})";
}

// A producer of the given brokers, created as the gateway creates it, with the metrics the
// deliveries update.
class KafkaLog : public ::testing::Test {
 protected:
  void create(const std::string& brokers, std::optional<std::string> message_timeout_ms = {}) {
    ScopedEnv env{{"KAFKA_BROKERS", brokers},
                  {"KAFKA_SECURITY_PROTOCOL", "PLAINTEXT"},
                  // Required although PLAINTEXT never reads them.
                  {"KAFKA_CA_ROOT_PATH", "/nonexistent/ca.pem"},
                  {"KAFKA_CERTIFICATE_PATH", "/nonexistent/cert.pem"},
                  {"KAFKA_KEY_PATH", "/nonexistent/key.pem"},
                  {"KAFKA_MESSAGE_TIMEOUT_MS", message_timeout_ms},
                  {"KAFKA_SOCKET_TIMEOUT_MS", std::nullopt}};
    auto created = create_producer();
    ASSERT_TRUE(created.has_value()) << created.error();
    producer = std::move(*created);
    auto app = metrics::create_app_metrics(registry);
    ASSERT_TRUE(app.has_value()) << app.error();
    metrics = std::move(*app);
  }

  // On the worker's thread: sends inside the scoped logger of a transaction, as the proxy does.
  void send_here(const std::shared_ptr<const InnerMessage>& m, const std::string& topic) {
    platform::log::Scope scope(platform::log::Logger().child({{"org_id", m->org_id},
                                                              {"tx_id", m->message_id},
                                                              {"mt_id", m->message_type_id},
                                                              {"scope", "kafka"}}));
    send_message(metrics, *producer, *m, topic, worker.executor());
  }
  void send(const std::shared_ptr<const InnerMessage>& m, const std::string& topic) {
    worker.run([&] { send_here(m, topic); });
  }

  std::uint64_t timed(const std::string& topic) const {
    return metrics->tarn_proxy_kafka_writer_timeout->with({topic}).snapshot().cumulative.back();
  }
  std::uint64_t errors(const std::string& mt_id) const {
    return metrics->tarn_proxy_errors->with({"kafka_writer", mt_id}).value();
  }

  static Lines records_of_sending(const Capture& capture) {
    Lines lines;
    for (const auto& l : capture.lines()) {
      if (l.starts_with(R"({"message":"Error sending)")) lines.push_back(l);
    }
    return lines;
  }

  Capture capture;
  platform::metrics::Registry registry;
  std::shared_ptr<const metrics::AppMetrics> metrics;
  std::shared_ptr<Producer> producer;
  Worker worker;  // declared last: its tasks are dropped before the producer is released
};

TEST_F(KafkaLog, RecordsReachTheirTopicsWithTheKeyAndValueBytes) {
  Broker broker({"all", "success"});
  const std::string address = broker.address();
  ASSERT_FALSE(address.empty());
  ASSERT_NO_FATAL_FAILURE(create(address));

  send(message("A1", 1, "tx-1"), "all");
  send(message("A1", 1, "tx-1"), "success");  // a message of both lists, let through
  send(message("A1", 258, "tx-2"), "all");
  send(message("A1", 0, "tx-3"), "all");
  send(message("\xd0\x96", 65535, "tx-4"), "all");
  ASSERT_TRUE(eventually([&] { return timed("all") == 4 && timed("success") == 1; }))
      << timed("all") << " " << timed("success");

  EXPECT_EQ(consume(address, "all"),
            (std::vector<Record>{{"A1\x00\x00"s, value("A1", 0, "tx-3")},
                                 {"A1\x01\x00"s, value("A1", 1, "tx-1")},
                                 {"A1\x02\x01"s, value("A1", 258, "tx-2")},
                                 {"\xd0\x96\xff\xff"s, value("\xd0\x96", 65535, "tx-4")}}));
  EXPECT_EQ(consume(address, "success"),
            (std::vector<Record>{{"A1\x01\x00"s, value("A1", 1, "tx-1")}}));
  EXPECT_EQ(errors("A1"), 0u);
  EXPECT_EQ(records_of_sending(capture), Lines{});  // a delivery that succeeds writes nothing

  const auto flushed = final_flush(*producer);
  EXPECT_TRUE(flushed.has_value()) << flushed.error();
}

std::string failure_line(std::string_view mt_id, int org_id, std::string_view tx_id) {
  return R"({"message":"Error sending message to kafka topic all: Local: Message timed out",)"
         R"("level":"ERRO","@timestamp":"1970-01-01T00:00:00Z","org_id":)" +
         std::to_string(org_id) + R"(,"tx_id":")" + std::string(tx_id) + R"(","mt_id":")" +
         std::string(mt_id) +
         R"(","scope":"kafka","stack_trace":"disabled backtrace",)"
         R"("error":"Local: Message timed out"})";
}

// With no broker, every record fails after the message timeout, each counted and logged once
// through its own sender's keys; the sender never waits for any of it.
TEST_F(KafkaLog, FailedDeliveriesAreCountedAndLoggedOnceEachWithTheSendersKeys) {
  const test_support::HeldPort dead(false);  // refuses connections
  ASSERT_NO_FATAL_FAILURE(create(dead.address(), "500"));

  const std::vector<std::shared_ptr<const InnerMessage>> sent{
      message("A1", 258, "tx-1"), message("A1", 1, "tx-2"), message("B2", 7, "tx-3")};
  worker.run([&] {
    for (const auto& m : sent) {
      send_here(m, "all");
      // The delivery task runs on this very thread, which is still busy here: had the send
      // waited for its outcome, the failure would already be counted.
      EXPECT_EQ(errors(m->message_type_id), 0u);
      EXPECT_EQ(timed("all"), 0u);
    }
  });
  EXPECT_EQ(records_of_sending(capture), Lines{});

  ASSERT_TRUE(eventually([&] { return errors("A1") == 2 && errors("B2") == 1; }))
      << errors("A1") << " " << errors("B2");
  // Nothing is left in the client, and the worker has run whatever the last reports started.
  const auto flushed = final_flush(*producer);
  EXPECT_TRUE(flushed.has_value()) << flushed.error();
  worker.run([] {});
  worker.run([] {});

  EXPECT_EQ(errors("A1"), 2u);
  EXPECT_EQ(errors("B2"), 1u);
  EXPECT_EQ(timed("all"), sent.size());
  Lines logged = records_of_sending(capture);
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, (Lines{failure_line("A1", 1, "tx-2"), failure_line("A1", 258, "tx-1"),
                           failure_line("B2", 7, "tx-3")}));
}

// Tasks still waiting when their worker stops are timed then; the late outcome of their
// records is neither counted nor logged, and the final flush still waits for it.
TEST_F(KafkaLog, TaskDroppedWithItsWorkerIsTimedAndItsLateOutcomeIgnored) {
  const test_support::HeldPort dead(false);  // refuses connections
  ASSERT_NO_FATAL_FAILURE(create(dead.address(), "300"));

  send(message("A1", 1, "tx-1"), "all");
  worker.run([] {});  // the task has handed its record over and waits
  EXPECT_EQ(timed("all"), 0u);
  worker.drop();
  EXPECT_EQ(timed("all"), 1u);

  const auto flushed = final_flush(*producer);
  EXPECT_TRUE(flushed.has_value()) << flushed.error();
  EXPECT_EQ(errors("A1"), 0u);
  EXPECT_EQ(records_of_sending(capture), Lines{});
}

// The server stops its workers without waiting for their deliveries: records already handed
// to the client are delivered by the final flush, each exactly once, and the dropped tasks
// neither count nor log anything when their reports arrive late.
TEST_F(KafkaLog, RecordsInFlightAtShutdownAreDeliveredByTheFinalFlush) {
  constexpr int SENT = 1000;
  Broker broker({"all"});
  const std::string address = broker.address();
  ASSERT_FALSE(address.empty());
  ASSERT_NO_FATAL_FAILURE(create(address));

  std::vector<Record> expected;
  worker.run([&] {
    for (int i = 0; i < SENT; ++i) {
      const std::string tx_id = "tx-" + std::to_string(i);
      send_here(message("A1", 1, tx_id), "all");
      expected.push_back({"A1\x01\x00"s, value("A1", 1, tx_id)});
    }
  });
  worker.run([] {});  // every task has handed its record over
  worker.drop();
  EXPECT_EQ(timed("all"), static_cast<std::uint64_t>(SENT));

  const auto flushed = final_flush(*producer);
  ASSERT_TRUE(flushed.has_value()) << flushed.error();
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(consume(address, "all"), expected);
  EXPECT_EQ(errors("A1"), 0u);
  EXPECT_EQ(records_of_sending(capture), Lines{});
}

// While the broker is down the client's queue fills up and later records wait in the
// producer's backlog; their worker's stop costs none of them: the final flush hands the
// backlog over and delivers every record once the broker is back.
TEST_F(KafkaLog, RecordsWaitingForRoomWhenTheirWorkerStopsAreDeliveredByTheFinalFlush) {
  constexpr int QUEUE_LIMIT = 100000;
  constexpr int WAITING = 3;
  Broker broker({"all"});
  const std::string address = broker.address();
  ASSERT_FALSE(address.empty());
  ASSERT_NO_FATAL_FAILURE(create(address));
  ASSERT_TRUE(broker.take_down());

  const auto tx_id = [](int i) { return "tx-" + std::to_string(i); };
  worker.run([&] {
    for (int i = 0; i < QUEUE_LIMIT + WAITING; ++i) send_here(message("A1", 1, tx_id(i)), "all");
  });
  worker.run([] {});  // every task has offered its record once; the last ones wait for room
  worker.drop();
  ASSERT_TRUE(broker.bring_up());

  const auto flushed = final_flush(*producer);
  ASSERT_TRUE(flushed.has_value()) << flushed.error();
  // Each record stored once; the broker keeps the latest, among them those that waited.
  EXPECT_EQ(test_support::stored_count(address, "all"), QUEUE_LIMIT + WAITING);
  const std::vector<Record> kept = consume(address, "all");
  for (int i = QUEUE_LIMIT; i < QUEUE_LIMIT + WAITING; ++i) {
    EXPECT_TRUE(std::ranges::binary_search(kept, Record{"A1\x01\x00"s, value("A1", 1, tx_id(i))}))
        << tx_id(i);
  }
  EXPECT_EQ(errors("A1"), 0u);
}

// The client holds at most 100000 records of its own; the records beyond them wait in the
// producer's backlog until the queue has room, and are then handed over in order. One that the
// client refuses then (too large) fails with the client's reason, like an immediate refusal.
TEST_F(KafkaLog, RecordsBeyondAFullLocalQueueWaitForRoom) {
  constexpr std::uint64_t QUEUE_LIMIT = 100000;
  const test_support::HeldPort dead(false);  // refuses connections
  // Long enough for every record to be queued before the first one expires.
  const int message_timeout_ms = 3000 * test_support::SLOWDOWN;
  ASSERT_NO_FATAL_FAILURE(create(dead.address(), std::to_string(message_timeout_ms)));

  const auto m = message("A1", 1, "tx-1");
  const auto too_large = std::make_shared<const InnerMessage>(InnerMessage{
      "B2", "tx-2", 1, 1715930130123, "UTC", {}, {{"blob", std::string(2'000'000, 'x')}}});
  worker.run([&] {
    for (std::uint64_t i = 0; i <= QUEUE_LIMIT; ++i) {
      send_message(metrics, *producer, *m, "all", worker.executor());
    }
    send_message(metrics, *producer, *too_large, "all", worker.executor());
  });
  worker.run([] {});  // every task has run up to its first wait
  EXPECT_EQ(timed("all"), 0u);

  // Had the records beyond been refused, they would have failed at once with "Local: Queue
  // full".
  ASSERT_TRUE(
      eventually([&] { return errors("A1") == QUEUE_LIMIT + 1 && errors("B2") == 1; },
                 test_support::EVENTUALLY_LIMIT + std::chrono::milliseconds(message_timeout_ms)))
      << errors("A1") << " " << errors("B2");
  const Lines failures = records_of_sending(capture);
  const auto failed_with = [&](std::string_view error) {
    return std::count_if(failures.begin(), failures.end(), [&](const std::string& l) {
      return l.find(R"("error":")" + std::string(error) + '"') != std::string::npos;
    });
  };
  EXPECT_EQ(failed_with("Local: Message timed out"), QUEUE_LIMIT + 1);
  EXPECT_EQ(failed_with("Broker: Message size too large"), 1);
}

}  // namespace
}  // namespace zu_drel_antifraud_gateway::kafka
