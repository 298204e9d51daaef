// Start-up of the real binary: configuration failures end the process with status 1 and
// "Error: ..." on standard error; the records on standard output are exact JSON lines.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "gateway.hpp"

namespace {

using test_support::Env;
using test_support::gateway_env;

// Runs the binary with no arguments and exactly `env`, returning its status and both outputs once
// it has finished.
test_support::Finished start(const Env& env) { return test_support::run({GATEWAY_BINARY}, env); }

// Starts the gateway, waits until it answers, stops it with SIGTERM and returns what it
// wrote.
test_support::Finished serve_and_stop(Env env) {
  // The constructor returns once /live answers, the process ended or its time ran out.
  test_support::Gateway gateway(std::move(env));
  // stop gives no status when the process outlived its wait. -1 then makes the callers' check for
  // status 0 fail.
  const auto status = gateway.stop();
  return {status.value_or(-1), gateway.process().out(), gateway.process().err(),
          gateway.process().out_lines()};
}

// The line whose message starts with `prefix`, or "" when there is none.
std::string find_line(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& line : lines) {
    // The prefix must sit right after the opening `{"message":"`, so it matches only a message's
    // start. It must be written as it appears in JSON, with `\"` and `\n` escaped.
    if (line.starts_with(R"({"message":")" + prefix)) return line;
  }
  // Callers treat "" as not found, so an absent line fails their comparison.
  return "";
}

// The exit line names the variable unless the error's text already does; the configuration
// check stops with the same line.
TEST(Startup, ConfigurationFailuresEndTheProcess) {
  struct Case {
    std::string name;
    std::optional<std::string> value;  // nullopt: unset
    std::string error;
    // False for the Kafka errors, whose text already names the variable, so no ": NAME" suffix is
    // added.
    bool line_names_variable = true;
  };
  // E.g. WORKERS_COUNT "0" must exit with "Error: workers must be greater than 0:
  // WORKERS_COUNT\n".
  const Case cases[] = {
      {"ALL_MSG_KAFKA_WRITER_TOPIC", std::nullopt, "environment variable not found"},
      {"SUCCESS_MSG_KAFKA_WRITER_TOPIC", std::nullopt, "environment variable not found"},
      {"CUSTOMIZATION_CONFIG",
       R"([{"mtIds": ["7", "7"], "extServiceTimeoutMs": 1, "orgIdDefinition": {"constant": 1}}])",
       "Duplicated mt id"},
      {"CUSTOMIZATION_CONFIG", "[]", "Custom config is empty"},
      {"CUSTOMIZATION_CONFIG", "[", "EOF while parsing a value at line 1 column 1"},
      {"PREPROCESSING_CONFIG", std::nullopt, "environment variable not found"},
      {"PREPROCESSING_CONFIG",
       R"([{"mtIds": ["7"], "scripts": {"a": ""}}, {"mtIds": ["7"], "scripts": {"a": ""}}])",
       "Script a for 7 is already loaded"},
      {"KAFKA_KEY_PATH", std::nullopt,
       "Unable to init Kafka config. Environment variable KAFKA_KEY_PATH is missing", false},
      {"KAFKA_SOCKET_TIMEOUT_MS", "abc",
       "Unable to init Kafka config. Failed to parse environment variable KAFKA_SOCKET_TIMEOUT_MS",
       false},
      {"KAFKA_SOCKET_TIMEOUT_MS", "70000",
       "Unable to init Kafka config. Failed to parse environment variable KAFKA_SOCKET_TIMEOUT_MS",
       false},
      {"WORKERS_COUNT", "0", "workers must be greater than 0"},
  };
  for (const auto& c : cases) {
    // Each case starts from the full working environment, so exactly one variable is broken.
    Env env = gateway_env();
    if (c.value) {
      env[c.name] = *c.value;
    } else {
      // An unset variable yields the "environment variable not found" text of the first cases.
      env.erase(c.name);
    }
    // For KAFKA_KEY_PATH this is "Error: Unable to init Kafka config. Environment variable
    // KAFKA_KEY_PATH is missing\n", with no variable suffix.
    const std::string exit_line =
        "Error: " + c.error + (c.line_names_variable ? ": " + c.name : "") + "\n";
    const auto run = start(env);
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.err, exit_line) << c.name;
    // Kafka failures also leave a JSON record on standard output. Its "error" field equals the
    // exit text and is the record's last field.
    if (c.error.starts_with("Unable to init Kafka")) {
      const std::string line = find_line(run.out_lines, "Unable to initialise Kafka producer");
      EXPECT_TRUE(line.ends_with(R"(,"v":"1.45.0","error":")" + c.error + "\"}")) << line;
    }
    // --check-config must fail with the same status and the same standard-error line as a real
    // start.
    const auto check = test_support::run({GATEWAY_BINARY, "--check-config"}, env);
    EXPECT_EQ(check.status, 1) << c.name;
    EXPECT_EQ(check.err, exit_line) << c.name;
  }
}

// Start-up stops at the missing topic. The later MIRRORING_REQUEST_TIMEOUT_MS never shows up in
// the output, while the earlier ALL_MSG_KAFKA_WRITER_MTIDS failure was logged.
TEST(Startup, MissingTopicStopsBeforeLaterVariables) {
  Env env = gateway_env();
  env.erase("ALL_MSG_KAFKA_WRITER_TOPIC");
  const auto run = start(env);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.find("MIRRORING_REQUEST_TIMEOUT_MS"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Unable to load env ALL_MSG_KAFKA_WRITER_MTIDS"), std::string::npos);
}

TEST(Startup, RecordsHaveTheExactLineFormat) {
  Env env = gateway_env();
  // One entry with an empty scripts map produces the "Empty scripts list" warning checked below.
  env["PREPROCESSING_CONFIG"] = R"([{"mtIds": ["7"], "scripts": {}}])";
  const auto run = serve_and_stop(env);
  ASSERT_EQ(run.status, 0) << run.err;
  // The timestamp may carry no fraction or 3, 6 or 9 fractional digits, and always ends in Z.
  const std::string stamp =
      R"("@timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z")";
  // find_line takes `prefix` literally. The regex then requires the whole line: a message without
  // raw newlines, `level`, the timestamp, and `rest` up to the final brace.
  const auto expect_line = [&](const std::string& prefix, const std::string& level,
                               const std::string& rest) {
    const std::string line = find_line(run.out_lines, prefix);
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\{"message":"[^\n]*","level":")" + level + "\"," + stamp + rest)))
        << prefix << "\n"
        << line;
  };
  expect_line("environment variable not found for `KEEPALIVE_TIMEOUT_S`, used default `300`",
              "WARN", R"(,"scope":"config","v":"1\.45\.0"\})");
  expect_line("Unable to load env TARN_RESP_LOGGING_MT_IDS", "ERRO",
              R"(,"scope":"config","v":"1\.45\.0","error":"environment variable not found"\})");
  // "dead" is the gateway_env entry with neither DM nor TARN.
  expect_line("Dead end mtids [\\\"dead\\\"] in customization config", "WARN",
              R"(,"scope":"config","v":"1\.45\.0"\})");
  expect_line("Empty scripts list for [\\\"7\\\"]", "WARN",
              R"(,"scope":"config","v":"1\.45\.0"\})");
  expect_line("No preprocessing configs loaded.", "WARN", R"(,"scope":"config","v":"1\.45\.0"\})");
  // The closing `",` plus INFO level pins the full multi-line message. Its newlines appear in the
  // output as the two characters `\n`.
  EXPECT_NE(
      find_line(
          run.out_lines,
          R"(Customization configs loaded for message type ids: [\"both\", \"dead\"]\nDM and TARN mtids: [\"both\"]\nTARN only mtids: []\nDM only mtids: []\nIgnore DM verdict mtids: []\nIgnore TARN verdict mtids: []\n",)"
          R"("level":"INFO")"),
      "");
  // Every line is one JSON object; nothing else reaches standard output.
  for (const auto& line : run.out_lines) {
    // Nothing but JSON records may reach standard output.
    EXPECT_TRUE(line.starts_with(R"({"message":")") && line.ends_with("}")) << line;
  }
}

TEST(Startup, DefaultFilterWritesOnlyErrors) {
  Env env = gateway_env();
  // Without LOG_FILTER the default filter applies.
  env.erase("LOG_FILTER");
  const auto run = serve_and_stop(env);
  ASSERT_EQ(run.status, 0) << run.err;
  // Asserting at least one line keeps the loop below from passing on empty output.
  ASSERT_FALSE(run.out_lines.empty());
  for (const auto& line : run.out_lines) {
    EXPECT_NE(line.find(R"("level":"ERRO")"), std::string::npos) << line;
  }
}

}  // namespace
