// The command line of the real binary: the flags that answer and exit, and the configuration
// check, which reads the environment as start-up does but binds and contacts nothing.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gateway.hpp"
#include "http.hpp"
#include "tls.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::Env;

std::string sample(const std::string& name) {
  std::ifstream file(std::string(SAMPLE_CONFIG_DIR) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The environment scripts/run gives the gateway, with every address it could reach or bind
// pointing at `held`, the TLS files of the tests and a Kafka client that reads no TLS file.
Env sample_env(const test_support::HeldPort& held) {
  const auto& tls = test_support::tls_files();
  const std::string port = std::to_string(held.port());
  return {{"LOG_FILTER", "info"},
          {"WORKERS_COUNT", "2"},
          {"PROXY_HTTP_ADDR", held.address()},
          {"PROXY_HTTPS_ADDR", held.address()},
          {"PROXY_READINESS_PATH", "/ready"},
          {"DM_HOST", "127.0.0.1"},
          {"DM_PORT", port},
          {"DM_HEALTHCHECK_PORT", port},
          {"SUCCESS_MSG_KAFKA_WRITER_TOPIC", "antifraud-success"},
          {"ALL_MSG_KAFKA_WRITER_TOPIC", "antifraud-all"},
          {"SUCCESS_MSG_KAFKA_WRITER_MTIDS", R"(["dm-only", "both"])"},
          {"ALL_MSG_KAFKA_WRITER_MTIDS", R"(["dm-only", "tarn-only", "both", "mirrored"])"},
          {"TARN_RESP_LOGGING_MT_IDS", R"(["tarn-only"])"},
          {"CUSTOMIZATION_CONFIG", sample("customization.json")},
          {"PREPROCESSING_CONFIG", sample("preprocessing.json")},
          {"KAFKA_BROKERS", held.address()},
          {"KAFKA_SECURITY_PROTOCOL", "PLAINTEXT"},
          {"KAFKA_CA_ROOT_PATH", "/dev/null"},
          {"KAFKA_CERTIFICATE_PATH", "/dev/null"},
          {"KAFKA_KEY_PATH", "/dev/null"},
          {"SSL_KEY_PATH", tls.path("key.pem")},
          {"SSL_CERTIFICATE_PATH", tls.path("cert.pem")}};
}

test_support::Finished run(const std::vector<std::string>& arguments, const Env& env) {
  std::vector<std::string> argv{GATEWAY_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return test_support::run(argv, env, 10s);
}

// A flag answers without serving, though the environment would let the gateway start.
TEST(CommandLine, FlagsAnswerAndExit) {
  const std::string usage_start = "Usage: zu-drel-antifraud-gateway [--help | --version";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out_pattern;  // a regular expression for the whole of standard output
    std::string err_start;
  };
  const Case cases[] = {
      {{"--help"},
       0,
       R"(Usage: zu-drel-antifraud-gateway \[--help \| --version \| --check-config\]\n[^]*)"
       R"(  --check-config [^]*Configuration section of README\.md\.\n)",
       ""},
      {{"--version"},
       0,
       R"(zu-drel-antifraud-gateway 1\.45\.0 \(commit ([0-9a-f]{7,}|unknown), \w+\)\n)"
       R"(Boost 1_\d+\nOpenSSL 3\.[^\n]+\nlibcurl \d+\.\d+\.\d+\nnghttp2 \d+\.\d+\.\d+\n)"
       R"(librdkafka \d+\.\d+\.\d+\nLuaJIT 2\.[^\n]+\n)",
       ""},
      {{"--serve"}, 2, "", usage_start},
      {{"--help", "--version"}, 2, "", usage_start},
      {{""}, 2, "", usage_start},
  };
  const test_support::HeldPort held(true);
  for (const auto& c : cases) {
    const auto finished = run(c.arguments, sample_env(held));
    const std::string what = c.arguments.front();
    EXPECT_EQ(finished.status, c.status) << what;
    EXPECT_TRUE(std::regex_match(finished.out, std::regex(c.out_pattern))) << finished.out;
    EXPECT_TRUE(finished.err.starts_with(c.err_start)) << what << ": " << finished.err;
    EXPECT_EQ(finished.err.empty(), c.err_start.empty()) << what << ": " << finished.err;
  }
  EXPECT_FALSE(held.connected());
}

// The check returns at once, though the ports it names are held (a bind would fail) and the
// broker and DM it names would never answer.
TEST(CommandLine, CheckConfigPassesOnTheSampleWithoutReachingAnything) {
  const test_support::HeldPort held(true);
  const auto finished = run({"--check-config"}, sample_env(held));
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(finished.err, "");
  ASSERT_FALSE(finished.out_lines.empty());
  EXPECT_EQ(finished.out_lines.back(),
            "Configuration OK: 4 message types, 1 preprocessing script for 3 message types, "
            "2 workers, HTTPS on");
  EXPECT_FALSE(held.connected());

  Env plain = sample_env(held);
  plain.erase("SSL_KEY_PATH");
  plain.erase("SSL_CERTIFICATE_PATH");
  plain["WORKERS_COUNT"] = "1";
  plain["PREPROCESSING_CONFIG"] = "[]";
  const auto without_tls = run({"--check-config"}, plain);
  EXPECT_EQ(without_tls.status, 0) << without_tls.err;
  ASSERT_FALSE(without_tls.out_lines.empty());
  EXPECT_EQ(without_tls.out_lines.back(),
            "Configuration OK: 4 message types, 0 preprocessing scripts for 0 message types, "
            "1 worker, HTTPS off");
}

// What the check finds beyond start-up (start-up's own failures are checked with it in
// startup_test.cpp), and the exit line of an environment that holds almost nothing.
TEST(CommandLine, CheckConfigFailsWithTheErrorStartupWouldGive) {
  struct Case {
    std::string what;
    Env changes;                     // "-" as a value unsets the variable
    std::vector<std::string> parts;  // of the whole standard error, in order, anything between
  };
  const auto& tls = test_support::tls_files();
  const Case cases[] = {
      {"a script that does not compile",
       {{"PREPROCESSING_CONFIG",
         R"([{"mtIds": ["both", "dm-only"], "scripts": {"a": "x = 1", "b-hash": "local = 1"}}])"}},
       {"Error: Script `b-hash` for mtId `both` does not compile: [string \"b-hash\"]:1: "
        "'<name>' expected near '=': PREPROCESSING_CONFIG\n"}},
      {"an unreadable key",
       {{"SSL_KEY_PATH", tls.path("not_pem.txt")}},
       {"Error: Unable to set SSL Key file. ", ": SSL_KEY_PATH\n"}},
      {"a key without its certificate",
       {{"SSL_CERTIFICATE_PATH", "-"}},
       {"Error: Unable to init SSL config. Environment variable SSL_CERTIFICATE_PATH is "
        "missing\n"}},
      {"a client property the Kafka client refuses",
       {{"KAFKA_SECURITY_PROTOCOL", "TLS"}},
       {"Error: Unable to init Kafka Producer. ", "\"security.protocol\"", "\n"}},
      {"a broken customization document",
       {{"CUSTOMIZATION_CONFIG", R"([{"mtIds": ["7"]}])"}},
       {"Error: missing field `extServiceTimeoutMs` at line 1 column 17: CUSTOMIZATION_CONFIG\n"}},
  };
  const test_support::HeldPort held(true);
  for (const auto& c : cases) {
    Env env = sample_env(held);
    for (const auto& [name, value] : c.changes) {
      if (value == "-") {
        env.erase(name);
      } else {
        env[name] = value;
      }
    }
    const auto finished = run({"--check-config"}, env);
    EXPECT_EQ(finished.status, 1) << c.what;
    std::size_t at = 0;
    for (const auto& part : c.parts) {
      at = finished.err.find(part, at);
      ASSERT_NE(at, std::string::npos) << c.what << ": " << part << "\n" << finished.err;
      at += part.size();
    }
    EXPECT_EQ(at, finished.err.size()) << c.what << ": " << finished.err;
    EXPECT_TRUE(finished.err.starts_with(c.parts.front())) << c.what << ": " << finished.err;
  }
  EXPECT_FALSE(held.connected());

  const std::string nearly_empty =
      "Error: environment variable not found: "
      "SUCCESS_MSG_KAFKA_WRITER_TOPIC\n";
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"--check-config"}}) {
    const auto finished = run(arguments, {{"LOG_FILTER", "info"}});
    EXPECT_EQ(finished.status, 1);
    EXPECT_EQ(finished.err, nearly_empty);
  }
}

}  // namespace
