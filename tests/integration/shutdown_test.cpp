// Stopping under load, over and over, on the real binary: every graceful stop must end with
// exit status 0 after the final Kafka flush, and every transaction answered before the stop
// must be on the all-messages topic. Each worker then has exchanges in flight to DM and to a
// mirroring target that never answers, and Kafka deliveries pending, when its loop ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway.hpp"
#include "http.hpp"
#include "kafka.hpp"
#include "simulator.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::Broker;
using test_support::Env;
using test_support::Gateway;
using test_support::HeldPort;
using test_support::Simulator;

constexpr int ROUNDS = 5;
constexpr int CLIENTS = 8;
constexpr auto LOAD_BEFORE_STOP = 700ms;

std::string v3(const std::string& tx_id) {
  return R"({"messageTypeId":"scored","orgId":1,"messageId":")" + tx_id +
         R"(","unixTimestampMs":1715930130123,"timezoneId":"Etc/UTC","payload":{"amount":1}})";
}

// Clients posting transactions until the gateway stops answering; the ids answered 200.
class Load {
 public:
  Load(std::uint16_t port, const std::string& prefix) {
    for (int client = 0; client < CLIENTS; ++client) {
      threads_.emplace_back([this, port, id = prefix + std::to_string(client) + "-"] {
        for (int i = 0;; ++i) {
          const std::string tx_id = id + std::to_string(i);
          const int status =
              test_support::http_request(port, "POST", "/api/v3/message", v3(tx_id)).status;
          if (status == 200) {
            std::lock_guard lock(mutex_);
            answered_.insert(tx_id);
          } else if (status == 0) {
            return;  // the listener has closed
          }
        }
      });
    }
  }

  // Waits for every client to have met the closed listener.
  std::set<std::string> answered() {
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    return answered_;
  }

  ~Load() {
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::set<std::string> answered_;
};

class ShutdownUnderLoad : public ::testing::TestWithParam<int> {};

TEST_P(ShutdownUnderLoad, EveryStopExitsCleanlyWithEveryAnsweredTransactionOnKafka) {
  const int workers = GetParam();
  Broker broker({"all", "success"});
  const std::string brokers = broker.address();
  ASSERT_FALSE(brokers.empty());
  Simulator dm(DM_SIMULATOR_BINARY, {"--delay-ms", "5"});
  ASSERT_NE(dm.port(), 0);
  const HeldPort mirror(/*listening=*/true);

  Env env = test_support::gateway_env();
  env["WORKERS_COUNT"] = std::to_string(workers);
  env["LOG_FILTER"] = "error";
  env["KAFKA_BROKERS"] = brokers;
  env["DM_HOST"] = "127.0.0.1";
  env["DM_PORT"] = std::to_string(dm.port());
  env["ALL_MSG_KAFKA_WRITER_MTIDS"] = R"(["scored"])";
  env["CUSTOMIZATION_CONFIG"] =
      R"([{"mtIds": ["scored"], "extServiceTimeoutMs": 2000, "orgIdDefinition": {"constant": 1},
          "dm": {}, "mirroringTarn": {"host": "127.0.0.1", "port": )" +
      std::to_string(mirror.port()) + "}}]";

  std::set<std::string> answered;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Gateway gateway(env);
    ASSERT_TRUE(gateway.serving()) << gateway.process().err();
    Load load(gateway.port(), "w" + std::to_string(workers) + "-r" + std::to_string(round) + "-");
    std::this_thread::sleep_for(LOAD_BEFORE_STOP);
    gateway.process().signal(SIGTERM);
    const auto round_answered = load.answered();
    EXPECT_FALSE(round_answered.empty());
    answered.insert(round_answered.begin(), round_answered.end());
    EXPECT_EQ(gateway.process().wait(30s), 0) << gateway.process().err();
  }

  std::set<std::string> on_topic;
  for (const auto& record : test_support::consume(brokers, "all")) {
    const auto start = record.value.find(R"("messageId":")");
    if (start == std::string::npos) continue;
    const auto id_start = start + 13;
    on_topic.insert(record.value.substr(id_start, record.value.find('"', id_start) - id_start));
  }
  std::vector<std::string> missing;
  std::ranges::set_difference(answered, on_topic, std::back_inserter(missing));
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << answered.size()
                               << " answered transactions are not on the topic, the first "
                               << missing.front();
}

INSTANTIATE_TEST_SUITE_P(Workers, ShutdownUnderLoad, ::testing::Values(1, 2),
                         [](const auto& info) { return std::to_string(info.param) + "Workers"; });

}  // namespace
