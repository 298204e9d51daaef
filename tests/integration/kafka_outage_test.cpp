// The transaction log of the real binary through a Kafka outage: the embedded broker is taken
// down while transactions arrive, then brought back. Their answers never wait for the broker,
// and their records reach the topic once it returns, also when the gateway has been asked to
// stop meanwhile and is still flushing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "eventually.hpp"
#include "gateway.hpp"
#include "http.hpp"
#include "kafka.hpp"
#include "observation.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test_support::Env;
using test_support::Gateway;
using Records = std::vector<test_support::KafkaRecord>;

constexpr int SENT = 20;
// Well under the time a delivery may take: an answer that waited for the broker is late.
constexpr auto ANSWER_LIMIT = 1s;
// Message timeout of the gateway's producer: records must survive an outage shorter than it.
constexpr std::string_view MESSAGE_TIMEOUT_MS = "60000";
const std::string ALL = "all";

class KafkaOutage : public ::testing::Test {
 protected:
  // "dead" has a customization without back ends, so it is answered at once; only the
  // all-messages topic lists it.
  Env env() const {
    Env env = test_support::gateway_env();
    env["KAFKA_BROKERS"] = brokers;
    env["KAFKA_MESSAGE_TIMEOUT_MS"] = MESSAGE_TIMEOUT_MS;
    env["ALL_MSG_KAFKA_WRITER_MTIDS"] = R"(["dead"])";
    return env;
  }

  // Sends SENT transactions, each of which must be answered with 200 within ANSWER_LIMIT;
  // returns the records they make, in the order consume() gives.
  static Records send_transactions(const Gateway& gateway) {
    Records records;
    for (int i = 0; i < SENT; ++i) {
      const std::string id = "outage-" + std::to_string(i);
      const std::string body = R"({"messageTypeId":"dead","orgId":1,"messageId":")" + id +
                               R"(","unixTimestampMs":1715930130123,)"
                               R"("timezoneId":"Europe/Moscow","payload":{}})";
      const auto start = std::chrono::steady_clock::now();
      const auto answer =
          test_support::http_request(gateway.port(), "POST", "/api/v3/message", body);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(answer.status, 200) << id << ": " << answer.body;
      EXPECT_LT(took, ANSWER_LIMIT) << id;
      // The record holds the transaction as it came, in the same compact form.
      records.push_back({"dead\x01\x00"s, body});
    }
    std::sort(records.begin(), records.end());
    return records;
  }

  Records stored() const { return test_support::consume(brokers, ALL); }

  test_support::Broker broker{{ALL, "success"}};
  std::string brokers = broker.address();
};

using ClosedOutput = KafkaOutage;

bool refuses(std::uint16_t port) {
  const int fd = test_support::connect_to(port);
  if (fd < 0) return true;
  close(fd);
  return false;
}

double metric(const Gateway& gateway, std::string_view name, const test_support::Labels& labels) {
  const auto scrape = test_support::http_request(gateway.port(), "GET", "/metrics").body;
  return test_support::series_value(scrape, name, labels);
}

TEST_F(KafkaOutage, RecordsWrittenWhileTheBrokerIsDownReachTheTopicWhenItReturns) {
  ASSERT_FALSE(brokers.empty());
  Gateway gateway(env());
  ASSERT_TRUE(gateway.serving()) << gateway.process().err();
  const auto deliveries = [&] {
    return metric(gateway, "tarn_proxy_kafka_writer_timeout_seconds_count", {{"topic", ALL}});
  };
  const auto failures = [&] {
    return metric(gateway, "tarn_proxy_errors_counter",
                  {{"type", "kafka_writer"}, {"mt_id", "dead"}});
  };

  ASSERT_TRUE(broker.take_down());
  const Records sent = send_transactions(gateway);
  // Waiting in the client, neither delivered nor failed.
  EXPECT_EQ(deliveries(), 0);
  EXPECT_EQ(failures(), 0);

  ASSERT_TRUE(broker.bring_up());
  EXPECT_TRUE(test_support::eventually([&] { return deliveries() == SENT; })) << deliveries();
  EXPECT_EQ(failures(), 0);
  EXPECT_EQ(stored(), sent);
  EXPECT_EQ(gateway.stop(), 0);
}

// SIGHUP stops the server at once, but the process stays until the final flush has delivered
// what the broker could not take yet, however long the broker stays away within the flush limit.
TEST_F(KafkaOutage, SighupWithTheBrokerDownExitsOnceTheRecordsAreDelivered) {
  ASSERT_FALSE(brokers.empty());
  Gateway gateway(env());
  ASSERT_TRUE(gateway.serving()) << gateway.process().err();

  ASSERT_TRUE(broker.take_down());
  const Records sent = send_transactions(gateway);
  gateway.process().signal(SIGHUP);
  ASSERT_TRUE(test_support::eventually([&] { return refuses(gateway.port()); }))
      << "the server did not stop";
  EXPECT_EQ(gateway.process().wait(2s), std::nullopt) << "ended before the records were delivered";

  ASSERT_TRUE(broker.bring_up());
  EXPECT_EQ(gateway.process().wait(20s), 0) << gateway.process().err();
  EXPECT_EQ(stored(), sent);
}

// A log reader that goes away costs the log lines only: the gateway goes on answering, and
// stops as usual.
TEST_F(ClosedOutput, NeitherEndsNorStallsTheGatewayNorCostsRecords) {
  ASSERT_FALSE(brokers.empty());
  Gateway gateway(env(), {}, test_support::Output::Pipe);
  ASSERT_TRUE(gateway.serving()) << gateway.process().err();

  gateway.process().close_output();
  const Records sent = send_transactions(gateway);
  EXPECT_EQ(gateway.stop(), 0) << gateway.process().err();
  EXPECT_EQ(stored(), sent);
}

}  // namespace
