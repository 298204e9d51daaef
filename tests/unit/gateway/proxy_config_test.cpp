/*
 * Tests `load_proxy_config` against a controlled environment. The fixture unsets every variable
 * the configuration reads, then sets the two Kafka topics and a two-entry customization list so
 * that loading can succeed. Captured log records are cut down to their messages. That lets tests
 * check which variables were read, in what order, which fell back to a default with a warning, and
 * where reading stopped. The cases cover defaults, verbatim URL assembly, numeric parsing with
 * fallback, an early stop on a missing topic, the backend response limit and a customization error
 * passed through as the result.
 */
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "platform/log/capture.hpp"
#include "scoped_env.hpp"

namespace zu_drel_antifraud_gateway::config {
namespace {

using platform::log::Capture;

// Every variable the configuration reads, unset, so that the host's environment does not
// leak into a test.
const char* const VARIABLES[] = {"PROXY_HTTP_ADDR",
                                 "PROXY_HTTPS_ADDR",
                                 "DM_HOST",
                                 "DM_PORT",
                                 "DM_HEALTHCHECK_PORT",
                                 "DM_HEALTHCHECK_PATH",
                                 "CONNECTION_TIMEOUT_MS",
                                 "ENDSERVICE_HEALTHCHECK_REQUEST_TIMEOUT_MS",
                                 "PROXY_LIVENESS_PATH",
                                 "PROXY_READINESS_PATH",
                                 "PROXY_METRICS_PATH",
                                 "WORKERS_COUNT",
                                 "KEEPALIVE_TIMEOUT_S",
                                 "METRICS_MAX_LABEL_VALUES",
                                 "TARN_RESP_LOGGING_MT_IDS",
                                 "SUCCESS_MSG_KAFKA_WRITER_MTIDS",
                                 "SUCCESS_MSG_KAFKA_WRITER_TOPIC",
                                 "ALL_MSG_KAFKA_WRITER_MTIDS",
                                 "ALL_MSG_KAFKA_WRITER_TOPIC",
                                 "MIRRORING_REQUEST_TIMEOUT_MS",
                                 "XML_MESSAGE_DEFAULT_TIMEZONE_ID",
                                 "BACKEND_RESPONSE_MAX_BYTES",
                                 "CUSTOMIZATION_CONFIG"};

class ProxyConfigTest : public ::testing::Test {
 protected:
  ProxyConfigTest() {
    // Clear everything first so the host's values cannot reach `load_proxy_config`; the later
    // `set` calls then give the minimum a load needs to succeed.
    for (const char* name : VARIABLES) env_.set(name, std::nullopt);
    // Both topics are required: `MissingTopicStopsTheReadingThere` shows that loading fails
    // without either one.
    env_.set("SUCCESS_MSG_KAFKA_WRITER_TOPIC", "success");
    env_.set("ALL_MSG_KAFKA_WRITER_TOPIC", "all");
    // Covers mt ids a, b and c with TARN entries only. The second entry's `mirroringTarn` (m:3)
    // does not reach `tarn_urls`, which holds only t1:1 and t2:2.
    env_.set("CUSTOMIZATION_CONFIG", R"([
      {"mtIds": ["a", "b"], "extServiceTimeoutMs": 5, "orgIdDefinition": {"constant": 1},
       "tarn": {"host": "t1", "port": 1}},
      {"mtIds": ["c"], "extServiceTimeoutMs": 5, "orgIdDefinition": {"constant": 1},
       "tarn": {"host": "t2", "port": 2}, "mirroringTarn": {"host": "m", "port": 3}}])");
  }

  // The messages of the records, in order.
  static std::vector<std::string> messages(const Capture& capture) {
    std::vector<std::string> out;
    for (const auto& line : capture.lines()) {
      // This assumes `message` is the record's first key: one past the first ':' skips the opening
      // quote. For `{"message":"abc","level":"warn"}` it yields `abc`. The text stays
      // JSON-escaped, which is why the expectations spell `\\\"` and `\\n`.
      const auto begin = line.find(':') + 2;
      out.push_back(line.substr(begin, line.find("\",\"level\"") - begin));
    }
    return out;
  }

  ScopedEnv env_;
};

TEST_F(ProxyConfigTest, DefaultsAreReadInOrderWithAWarningEach) {
  // Set so that `WORKERS_COUNT` leaves no warning and its parsed value can be checked.
  env_.set("WORKERS_COUNT", "3");
  Capture capture;
  const auto config = load_proxy_config();
  ASSERT_TRUE(config.has_value()) << config.error().text;
  const auto not_found = [](std::string name, std::string default_value) {
    return "environment variable not found for `" + name + "`, used default `" + default_value +
           "`";
  };
  // The list order is the reading order. `WORKERS_COUNT` was set and `BACKEND_RESPONSE_MAX_BYTES`
  // defaults without a record, so neither appears. The three mt-id lists log "Unable to load env"
  // instead of a default, and the customization summary comes last.
  EXPECT_EQ(messages(capture),
            (std::vector<std::string>{
                not_found("PROXY_HTTP_ADDR", "0.0.0.0:11080"),
                not_found("PROXY_HTTPS_ADDR", "0.0.0.0:11443"),
                not_found("DM_HOST", "127.0.0.1"),
                not_found("DM_PORT", "11000"),
                not_found("DM_HEALTHCHECK_PORT", "33000"),
                not_found("DM_HEALTHCHECK_PATH", "readiness"),
                not_found("CONNECTION_TIMEOUT_MS", "600"),
                not_found("ENDSERVICE_HEALTHCHECK_REQUEST_TIMEOUT_MS", "950"),
                not_found("PROXY_LIVENESS_PATH", "/live"),
                not_found("PROXY_READINESS_PATH", "/health"),
                not_found("PROXY_METRICS_PATH", "/metrics"),
                not_found("KEEPALIVE_TIMEOUT_S", "300"),
                not_found("METRICS_MAX_LABEL_VALUES", "1000"),
                "Unable to load env TARN_RESP_LOGGING_MT_IDS",
                "Unable to load env SUCCESS_MSG_KAFKA_WRITER_MTIDS",
                "Unable to load env ALL_MSG_KAFKA_WRITER_MTIDS",
                not_found("MIRRORING_REQUEST_TIMEOUT_MS", "5000"),
                not_found("XML_MESSAGE_DEFAULT_TIMEZONE_ID", "Europe/Moscow"),
                "Customization configs loaded for message type ids: [\\\"a\\\", \\\"b\\\", "
                "\\\"c\\\"]\\nDM and TARN mtids: []\\nTARN only mtids: [\\\"a\\\", \\\"b\\\", "
                "\\\"c\\\"]\\nDM only mtids: []\\nIgnore DM verdict mtids: []\\nIgnore TARN "
                "verdict mtids: [\\\"a\\\", \\\"b\\\", \\\"c\\\"]\\n",
            }));
  EXPECT_EQ(config->http_addr, "0.0.0.0:11080");
  EXPECT_EQ(config->dm_url, "http://127.0.0.1:11000");
  EXPECT_EQ(config->dm_healthcheck_url, "http://127.0.0.1:33000/readiness");
  EXPECT_EQ(config->connection_timeout, std::chrono::milliseconds(600));
  EXPECT_EQ(config->workers_count, 3u);
  EXPECT_EQ(config->keepalive_timeout, std::chrono::seconds(300));
  EXPECT_EQ(config->metrics_max_label_values, 1000u);
  EXPECT_EQ(config->success_msg_kafka_writer.topic, "success");
  EXPECT_TRUE(config->success_msg_kafka_writer.mt_ids.empty());
  EXPECT_EQ(config->all_msg_kafka_writer.topic, "all");
  EXPECT_EQ(config->mirroring_request_timeout, std::chrono::milliseconds(5000));
  EXPECT_EQ(config->xml_message_default_timezone_id, "Europe/Moscow");
  EXPECT_EQ(config->backend_response_max_bytes, 1048576u);
  // Only the `tarn` entries of the customization list feed this set; the mirroring target is left
  // out.
  EXPECT_EQ(config->tarn_urls, (std::unordered_set<std::string>{"http://t1:1", "http://t2:2"}));
}

TEST_F(ProxyConfigTest, UrlsAreBuiltVerbatim) {
  env_.set("DM_HOST", "dm.local");
  // The leading '+' is accepted, and the URL carries the parsed number (8080), not the text.
  env_.set("DM_PORT", "+8080");
  env_.set("DM_HEALTHCHECK_PATH", "/ready");
  env_.set("SUCCESS_MSG_KAFKA_WRITER_MTIDS", R"(["1","1","2"])");
  Capture capture;
  const auto config = load_proxy_config();
  ASSERT_TRUE(config.has_value()) << config.error().text;
  EXPECT_EQ(config->dm_url, "http://dm.local:8080");
  // The path is appended after a '/' of its own, so "/ready" becomes "//ready".
  EXPECT_EQ(config->dm_healthcheck_url, "http://dm.local:33000//ready");
  // Duplicate ids in the JSON list collapse: "1","1","2" gives {"1","2"}.
  EXPECT_EQ(config->success_msg_kafka_writer.mt_ids, (MtIds{"1", "2"}));
}

TEST_F(ProxyConfigTest, MetricsLabelLimitIsReadOrDefaulted) {
  const struct {
    std::string text;
    std::size_t limit;
    std::string warning;  // "" when none names the variable
  } cases[] = {
      {"0", 0, ""},
      {"250", 250, ""},
      {"many", 1000,
       "invalid digit found in string for `METRICS_MAX_LABEL_VALUES`, used default "
       "`1000`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    env_.set("METRICS_MAX_LABEL_VALUES", c.text);
    Capture capture;
    const auto config = load_proxy_config();
    ASSERT_TRUE(config.has_value()) << config.error().text;
    EXPECT_EQ(config->metrics_max_label_values, c.limit);
    std::vector<std::string> warnings;
    // Keep only the records that name this variable, so the other defaults' warnings do not count.
    std::ranges::copy_if(messages(capture), std::back_inserter(warnings), [](const auto& m) {
      return m.find("METRICS_MAX_LABEL_VALUES") != std::string::npos;
    });
    EXPECT_EQ(warnings,
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
}

TEST_F(ProxyConfigTest, MissingTopicStopsTheReadingThere) {
  for (const char* topic : {"SUCCESS_MSG_KAFKA_WRITER_TOPIC", "ALL_MSG_KAFKA_WRITER_TOPIC"}) {
    // Unset for this iteration only, so the next iteration starts again with both of the fixture's
    // topics.
    ScopedEnv unset{{topic, std::nullopt}};
    Capture capture;
    const auto config = load_proxy_config();
    ASSERT_FALSE(config.has_value()) << topic;
    EXPECT_EQ(config.error().text, "environment variable not found");
    EXPECT_EQ(config.error().variable, topic);
    const auto read = messages(capture);
    // `MIRRORING_REQUEST_TIMEOUT_MS` is read after both topics, so it never being logged shows
    // that loading returned at the missing topic.
    EXPECT_EQ(std::count_if(read.begin(), read.end(),
                            [](const std::string& m) {
                              return m.find("MIRRORING_REQUEST_TIMEOUT_MS") != std::string::npos;
                            }),
              0);
    // The success topic is read before the `ALL` mt ids. That record therefore appears only when
    // the missing topic is the `ALL` one.
    const bool read_all_ids =
        std::find(read.begin(), read.end(), "Unable to load env ALL_MSG_KAFKA_WRITER_MTIDS") !=
        read.end();
    EXPECT_EQ(read_all_ids, std::string_view(topic) == "ALL_MSG_KAFKA_WRITER_TOPIC") << topic;
  }
}

TEST_F(ProxyConfigTest, BackendResponseLimitIsAPositiveCount) {
  // Zero is not taken as a limit: it falls back to the 1048576 default, the same value as when the
  // variable is unset.
  const std::pair<std::string, std::size_t> cases[] = {{"2048", 2048}, {"0", 1048576}};
  for (const auto& [value, expected] : cases) {
    env_.set("BACKEND_RESPONSE_MAX_BYTES", value);
    Capture capture;
    const auto config = load_proxy_config();
    ASSERT_TRUE(config.has_value()) << config.error().text;
    EXPECT_EQ(config->backend_response_max_bytes, expected) << value;
  }
}

TEST_F(ProxyConfigTest, CustomizationErrorIsTheResult) {
  // An empty customization list is an error that names `CUSTOMIZATION_CONFIG` and becomes the
  // load's result.
  env_.set("CUSTOMIZATION_CONFIG", "[]");
  Capture capture;
  const auto config = load_proxy_config();
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().text, "Custom config is empty");
  EXPECT_EQ(config.error().variable, "CUSTOMIZATION_CONFIG");
}

}  // namespace
}  // namespace zu_drel_antifraud_gateway::config
