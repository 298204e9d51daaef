#include <gtest/gtest.h>

#include "config/config.hpp"
#include "drel/config.hpp"
#include "platform/log/capture.hpp"
#include "scoped_env.hpp"

namespace {

using platform::log::Capture;

// The line of a Warning or Error written through the root logger.
std::string line(std::string_view level, std::string_view message, std::string_view error = {}) {
  std::string out = R"({"message":")" + std::string(message) + R"(","level":")" +
                    std::string(level) + R"(","@timestamp":"1970-01-01T00:00:00Z")";
  if (!error.empty()) out += R"(,"error":")" + std::string(error) + '"';
  return out + "}";
}

TEST(EnvGet, NumbersFallBackToTheDefaultWithAWarning) {
  struct Case {
    std::optional<std::string> value;
    std::uint16_t expected;
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      {"+8080", 8080, ""},
      {"00080", 80, ""},
      {"65535", 65535, ""},
      {" 8080", 11000, "invalid digit found in string for `DM_PORT`, used default `11000`"},
      {"-1", 11000, "invalid digit found in string for `DM_PORT`, used default `11000`"},
      {"+", 11000, "invalid digit found in string for `DM_PORT`, used default `11000`"},
      {"65536", 11000,
       "number too large to fit in target type for `DM_PORT`, used default `11000`"},
      {"", 11000, "cannot parse integer from empty string for `DM_PORT`, used default `11000`"},
      {std::nullopt, 11000, "environment variable not found for `DM_PORT`, used default `11000`"},
      {"\xff"
       "80",
       11000,
       R"(environment variable was not valid unicode: \"\\xFF80\" for `DM_PORT`, used default `11000`)"},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"DM_PORT", c.value}};
    Capture capture;
    EXPECT_EQ(drel::config::env_get("DM_PORT", std::uint16_t{11000}), c.expected);
    const std::vector<std::string> expected_lines =
        c.warning.empty() ? std::vector<std::string>{} : std::vector{line("WARN", c.warning)};
    EXPECT_EQ(capture.lines(), expected_lines) << c.value.value_or("(unset)");
  }
}

TEST(EnvGet, NonZeroCountsRefuseZeroLikeAMalformedValueAndAreSilentWhenUnset) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t expected;
    std::string error;  // before " for `MAX`, used default `1024`"; empty: no warning
  };
  const Case cases[] = {
      {"1", 1, ""},
      {"18446744073709551615", 18446744073709551615u, ""},
      {"0", 1024, "number would be zero for non-zero type"},
      {"000", 1024, "number would be zero for non-zero type"},
      {"1k", 1024, "invalid digit found in string"},
      {"", 1024, "cannot parse integer from empty string"},
      {std::nullopt, 1024, ""},  // unset is the usual case, not worth a record
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"MAX", c.value}};
    Capture capture;
    EXPECT_EQ(drel::config::env_get_nonzero("MAX", 1024), c.expected);
    const std::vector<std::string> expected_lines =
        c.error.empty() ? std::vector<std::string>{}
                        : std::vector{line("WARN", c.error + " for `MAX`, used default `1024`")};
    EXPECT_EQ(capture.lines(), expected_lines) << c.value.value_or("(unset)");
  }
}

TEST(EnvGet, StringsAndWideNumbers) {
  ScopedEnv env{{"DM_HOST", std::nullopt}, {"BIG", "18446744073709551615"}, {"EMPTY", ""}};
  Capture capture;
  EXPECT_EQ(drel::config::env_get("DM_HOST", "127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(drel::config::env_get("EMPTY", "x"), "");  // present, not absent
  EXPECT_EQ(drel::config::env_get("BIG", std::uint64_t{1}), 18446744073709551615u);
  EXPECT_EQ(capture.lines(),
            std::vector{line(
                "WARN", "environment variable not found for `DM_HOST`, used default `127.0.0.1`")});
}

TEST(EnvGetJson, WarnsAndReturnsTheReadersText) {
  ScopedEnv env{{"DOC", "[1, 2"}, {"ABSENT", std::nullopt}};
  Capture capture;
  const auto missing = drel::config::env_get_json<std::vector<int>>("ABSENT");
  EXPECT_EQ(missing.error(), "environment variable not found");
  const auto broken = drel::config::env_get_json<std::vector<std::uint8_t>>("DOC");
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().find(" at line 1 column "), std::string::npos) << broken.error();
  EXPECT_EQ(
      capture.lines(),
      (std::vector{line("WARN", "Unable to find env ABSENT", "environment variable not found"),
                   line("WARN", "Unable to parse config json from DOC", broken.error())}));
}

TEST(LoadMtIdsJson, SetOrErrorWithRecords) {
  using zu_drel_antifraud_gateway::config::load_mt_ids_json;
  using zu_drel_antifraud_gateway::config::MtIds;
  {
    ScopedEnv env{{"IDS", R"(["1","1","2"])"}};
    Capture capture;
    EXPECT_EQ(load_mt_ids_json("IDS"), (MtIds{"1", "2"}));
    EXPECT_TRUE(capture.lines().empty());
  }
  {
    ScopedEnv env{{"IDS", "[]"}};
    Capture capture;
    EXPECT_EQ(load_mt_ids_json("IDS"), MtIds{});
    EXPECT_TRUE(capture.lines().empty());
  }
  {
    ScopedEnv env{{"IDS", "[1,2]"}};
    Capture capture;
    const auto ids = load_mt_ids_json("IDS");
    ASSERT_FALSE(ids.has_value());
    EXPECT_EQ(capture.lines(),
              (std::vector{line("WARN", "Unable to parse config json from IDS", ids.error()),
                           line("ERRO", "Unable to parse JSON from env IDS", ids.error())}));
  }
  {
    ScopedEnv env{{"IDS", std::nullopt}};
    Capture capture;
    EXPECT_FALSE(load_mt_ids_json("IDS").has_value());
    EXPECT_EQ(capture.lines(), std::vector{line("ERRO", "Unable to load env IDS",
                                                "environment variable not found")});
  }
}

TEST(StrictReader, RequiredAndDefaultedVariables) {
  using drel::config::env_number_or_default;
  using drel::config::env_required;
  ScopedEnv env{{"T", std::nullopt}};
  EXPECT_EQ(env_required("T").error(), "Environment variable T is missing");
  EXPECT_EQ(env_number_or_default<std::uint16_t>("T", "30000"), 30000);
  for (const char* bad : {"abc", "70000", "", "-1"}) {
    ScopedEnv set{{"T", bad}};
    EXPECT_EQ(env_number_or_default<std::uint16_t>("T", "30000").error(),
              "Failed to parse environment variable T")
        << bad;
  }
  ScopedEnv set{{"T", "+42"}};
  EXPECT_EQ(env_number_or_default<std::uint32_t>("T", "6000000"), 42u);
  EXPECT_EQ(env_required("T"), "+42");
}

TEST(StrictReader, KafkaGroupStopsAtTheFirstFailure) {
  using zu_drel_antifraud_gateway::config::load_kafka_config;
  ScopedEnv env{{"KAFKA_BROKERS", "b:9092"},
                {"KAFKA_CA_ROOT_PATH", "ca"},
                {"KAFKA_CERTIFICATE_PATH", std::nullopt},
                {"KAFKA_KEY_PATH", "key"},
                {"KAFKA_SECURITY_PROTOCOL", std::nullopt},
                {"KAFKA_MESSAGE_TIMEOUT_MS", std::nullopt},
                {"KAFKA_SOCKET_TIMEOUT_MS", "abc"}};
  EXPECT_EQ(load_kafka_config().error(), "Environment variable KAFKA_CERTIFICATE_PATH is missing");
  env.set("KAFKA_CERTIFICATE_PATH", "cert");
  EXPECT_EQ(load_kafka_config().error(),
            "Failed to parse environment variable KAFKA_SOCKET_TIMEOUT_MS");
  env.set("KAFKA_SOCKET_TIMEOUT_MS", std::nullopt);
  const auto kafka = load_kafka_config();
  ASSERT_TRUE(kafka.has_value());
  EXPECT_EQ(kafka->security_protocol, "SSL");
  EXPECT_EQ(kafka->message_timeout_ms, 6000000u);
  EXPECT_EQ(kafka->socket_timeout_ms, 30000);
}

}  // namespace
