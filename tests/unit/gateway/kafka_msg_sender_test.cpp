// The pure parts of the transaction log: the record's key and value, the routing of the
// client's diagnostics into the log, and the failures of creating the producer.

#include "kafka/kafka_msg_sender.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "drel/dm_protocol_v3.hpp"
#include "kafka/client_context.hpp"
#include "kafka/record.hpp"
#include "platform/log/capture.hpp"
#include "platform/log/log.hpp"
#include "scoped_env.hpp"

namespace zu_drel_antifraud_gateway::kafka {
namespace {

using namespace std::string_literals;
using drel::message::InnerMessage;
using platform::json::Array;
using platform::json::Object;
using platform::log::Capture;
using Lines = std::vector<std::string>;

std::string line(std::string_view message, std::string_view level, std::string_view keys) {
  return R"({"message":")" + std::string(message) + R"(","level":")" + std::string(level) +
         R"(","@timestamp":")" + std::string(Capture::TIMESTAMP) + "\"" + std::string(keys) + "}";
}

TEST(KafkaRecord, KeyIsTheMtIdThenTheOrgIdLeastSignificantByteFirst) {
  struct Case {
    std::string mt_id;
    std::uint16_t org_id;
    std::string key;
  };
  const Case cases[] = {
      {"A1", 1, "\x41\x31\x01\x00"s},
      {"A1", 258, "\x41\x31\x02\x01"s},
      {"A1", 0, "\x41\x31\x00\x00"s},
      {"A1", 65535, "\x41\x31\xff\xff"s},
      {"", 256, "\x00\x01"s},
      {"\xd0\x96", 7, "\xd0\x96\x07\x00"s},  // UTF-8 bytes as they are
  };
  for (const Case& c : cases) {
    InnerMessage message;
    message.message_type_id = c.mt_id;
    message.org_id = c.org_id;
    EXPECT_EQ(kafka_key(message), c.key) << c.mt_id << "/" << c.org_id;
  }
}

TEST(KafkaRecord, ValueIsTheDmMessageV3DocumentWithoutTheAttributes) {
  InnerMessage message{"7",
                       "tx-\xd0\x96",
                       258,
                       -1715930130123,
                       "Europe/Moscow",
                       {{"src", "tarn"}, {"channel", "web"}},
                       Object{{"b", Object{{"z", 1}, {"a", 2}}},
                              {"a", 1.0},
                              {"s", "q\"\n/\x01"},
                              {"n", nullptr},
                              {"l", Array{true, -5, std::uint64_t{18446744073709551615u}}}}};
  EXPECT_EQ(drel::dm_protocol_v3::to_json(message),
            R"({"messageTypeId":"7","orgId":258,"messageId":"tx-)"
            "\xd0\x96"
            R"(","unixTimestampMs":-1715930130123,"timezoneId":"Europe/Moscow","payload":)"
            R"({"a":1.0,"b":{"a":2,"z":1},"l":[true,-5,18446744073709551615],"n":null,)"
            R"("s":"q\"\n/\u0001"}})");

  message.payload = {};
  EXPECT_EQ(drel::dm_protocol_v3::to_json(message),
            R"({"messageTypeId":"7","orgId":258,"messageId":"tx-)"
            "\xd0\x96"
            R"(","unixTimestampMs":-1715930130123,"timezoneId":"Europe/Moscow","payload":{}})");
}

TEST(ScopeLoggingClientContext, ClientLogLinesGoThroughTheCurrentLoggerByLevel) {
  Capture capture;
  {
    platform::log::Scope scope(platform::log::Logger().child({{"scope", "kafka"}}));
    for (int level = 0; level <= 7; ++level) {
      ScopeLoggingClientContext::log(level, "FAC", "[thrd:app]: line " + std::to_string(level));
    }
  }
  struct Written {
    int level;
    std::string_view name;
    std::string_view key;
  };
  const Written written[] = {{0, "ERRO", "error"},  {1, "ERRO", "error"}, {2, "ERRO", "error"},
                             {3, "ERRO", "error"},  {4, "WARN", "error"}, {5, "INFO", "details"},
                             {6, "INFO", "details"}};  // 7, debug: nothing
  Lines expected;
  for (const Written& w : written) {
    expected.push_back(line("librdkafka: FAC: [thrd:app]: line " + std::to_string(w.level), w.name,
                            R"(,"scope":"kafka","stack_trace":"disabled backtrace",")" +
                                std::string(w.key) + R"(":"FAC","scope":"librdkafka")"));
  }
  EXPECT_EQ(capture.lines(), expected);
}

TEST(ScopeLoggingClientContext, ErrorEventsAndStatisticsAreRecords) {
  Capture capture;
  ScopeLoggingClientContext::error("Local: All broker connections are down",
                                   "1/1 brokers are down");
  ScopeLoggingClientContext::stats(R"({"name":"rdkafka#producer-1"})");
  EXPECT_EQ(capture.lines(),
            (Lines{line("librdkafka: Local: All broker connections are down: 1/1 brokers are down",
                        "ERRO",
                        R"(,"stack_trace":"disabled backtrace",)"
                        R"("error":"Local: All broker connections are down","scope":"librdkafka")"),
                   line(R"(librdkafka client stats: {\"name\":\"rdkafka#producer-1\"})", "INFO",
                        R"(,"stack_trace":"disabled backtrace","scope":"librdkafka")")}));
}

// A self-signed certificate, its own authority, and its key.
constexpr std::string_view CERTIFICATE = R"(-----BEGIN CERTIFICATE-----
MIIBfjCCASWgAwIBAgIURc9RviRbd+bW3eFSWrcEGUOZPVkwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJbG9jYWxob3N0MCAXDTI2MTIxMjE2MTMyNFoYDzIxMjYxMTE4
MTYxMzI0WjAUMRIwEAYDVQQDDAlsb2NhbGhvc3QwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAARRGkPH37ReGZngGbQ7CsFR2m0yJyxyGnDwIdAhYkIXPZhLWknKnYZx
UuH4GEcIXRTTYoUkYSKbiJGTftiaTe0Fo1MwUTAdBgNVHQ4EFgQU5CD0W8DQk/A3
knQnyIDdqi6x2uYwHwYDVR0jBBgwFoAU5CD0W8DQk/A3knQnyIDdqi6x2uYwDwYD
VR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNHADBEAiA8jQlbn7fOBEao/72MkSyc
UPFR05Q3bfNjEnZLoVDFLQIgZMvARR2Gy6EtCydBjdNuB8P2/wEPxXODGg9WN1GW
TPE=
-----END CERTIFICATE-----
)";
constexpr std::string_view KEY = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgPfdMcCa+UnlKkdkC
owsJAZytc/1Z+FJHzVrbFH9wjGahRANCAARRGkPH37ReGZngGbQ7CsFR2m0yJyxy
GnDwIdAhYkIXPZhLWknKnYZxUuH4GEcIXRTTYoUkYSKbiJGTftiaTe0F
-----END PRIVATE KEY-----
)";

// Every Kafka variable set to a usable value, with readable TLS files.
class CreateProducer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kafka-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ / "cert.pem") << CERTIFICATE;
    std::ofstream(dir_ / "key.pem") << KEY;
    // No broker listens there; creating the producer never contacts one.
    env_.set("KAFKA_BROKERS", "127.0.0.1:1");
    env_.set("KAFKA_CA_ROOT_PATH", path("cert.pem"));
    env_.set("KAFKA_CERTIFICATE_PATH", path("cert.pem"));
    env_.set("KAFKA_KEY_PATH", path("key.pem"));
    for (const char* name :
         {"KAFKA_SECURITY_PROTOCOL", "KAFKA_MESSAGE_TIMEOUT_MS", "KAFKA_SOCKET_TIMEOUT_MS"}) {
      env_.set(name, std::nullopt);
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(std::string_view name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
  ScopedEnv env_;
};

TEST_F(CreateProducer, FailuresNameTheStepThatFailed) {
  struct Case {
    std::string name;
    std::optional<std::string> value;
    std::string error;
    bool prefix = false;  // the rest is the client's or the TLS library's own text
  };
  const Case cases[] = {
      {"KAFKA_BROKERS", std::nullopt,
       "Unable to init Kafka config. Environment variable KAFKA_BROKERS is missing"},
      {"KAFKA_KEY_PATH", std::nullopt,
       "Unable to init Kafka config. Environment variable KAFKA_KEY_PATH is missing"},
      {"KAFKA_SOCKET_TIMEOUT_MS", "abc",
       "Unable to init Kafka config. Failed to parse environment variable "
       "KAFKA_SOCKET_TIMEOUT_MS"},
      {"KAFKA_SOCKET_TIMEOUT_MS", "5",
       R"(Unable to init Kafka Producer. Configuration property "socket.timeout.ms" value 5 )"
       "is outside allowed range 10..300000"},
      // Beyond the client's limit of 2147483647 although the variable is read as 32 bits.
      {"KAFKA_MESSAGE_TIMEOUT_MS", "4294967295",
       R"(Unable to init Kafka Producer. Configuration property "message.timeout.ms" value )",
       true},
      {"KAFKA_SECURITY_PROTOCOL", "TLS",
       R"(Unable to init Kafka Producer. Invalid value "TLS" for configuration property )"
       R"("security.protocol")"},
      {"KAFKA_CA_ROOT_PATH", path("none.pem"),
       "Unable to init Kafka Producer. ssl.ca.location failed: ", true},
      {"KAFKA_CERTIFICATE_PATH", path("none.pem"),
       "Unable to init Kafka Producer. ssl.certificate.location failed: ", true},
      {"KAFKA_KEY_PATH", path("none.pem"),
       "Unable to init Kafka Producer. ssl.key.location failed: ", true},
  };
  for (const Case& c : cases) {
    ScopedEnv changed{{c.name, c.value}};
    const auto producer = create_producer();
    ASSERT_FALSE(producer.has_value()) << c.name;
    if (c.prefix) {
      EXPECT_TRUE(producer.error().starts_with(c.error)) << producer.error();
    } else {
      EXPECT_EQ(producer.error(), c.error);
    }
  }
}

// With PLAINTEXT the TLS files are never read, though the three variables must be set.
TEST_F(CreateProducer, SucceedsWithReadableTlsFilesOrWithPlaintext) {
  ASSERT_TRUE(create_producer().has_value());
  ScopedEnv plaintext{{"KAFKA_SECURITY_PROTOCOL", "PLAINTEXT"},
                      {"KAFKA_CA_ROOT_PATH", path("none")},
                      {"KAFKA_CERTIFICATE_PATH", path("none")},
                      {"KAFKA_KEY_PATH", path("none")}};
  const auto producer = create_producer();
  EXPECT_TRUE(producer.has_value()) << producer.error();
}

// The client reports the unreadable file on the creating thread, in the caller's scope.
TEST_F(CreateProducer, ClientLinesWhileCreatingCarryTheCallersKeys) {
  Capture capture;
  ScopedEnv missing{{"KAFKA_KEY_PATH", path("none.pem")}};
  {
    platform::log::Scope scope(platform::log::Logger().child({{"scope", "kafka"}}));
    ASSERT_FALSE(create_producer().has_value());
  }
  const std::string start = R"({"message":"librdkafka: SSL: [thrd:app]: )";
  const std::string end = R"(,"scope":"kafka","stack_trace":"disabled backtrace","error":"SSL",)"
                          R"("scope":"librdkafka"})";
  const Lines lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  for (const std::string& l : lines) {
    EXPECT_TRUE(l.starts_with(start) && l.ends_with(end)) << l;
  }
}

}  // namespace
}  // namespace zu_drel_antifraud_gateway::kafka
