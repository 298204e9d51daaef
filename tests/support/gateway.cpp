/*
 * Builds what the integration tests start the gateway with. gateway_env gives a complete
 * configuration whose back ends cannot be reached. Gateway sets PROXY_HTTP_ADDR to a free loopback
 * port, runs the binary, then polls /live until it answers, the process ends or 20 s pass. stop()
 * sends SIGTERM and waits for the exit status. regex_escaped and bind_failure_error let tests
 * match the JSON records on standard output literally and as whole lines.
 */
#include "gateway.hpp"

#include <algorithm>
#include <csignal>
#include <regex>

#include "http.hpp"

namespace test_support {
namespace {

constexpr auto LIMIT = std::chrono::seconds(20);

Env with_addr(Env env, std::uint16_t port) {
  env["PROXY_HTTP_ADDR"] = "127.0.0.1:" + std::to_string(port);
  return env;
}

// The launcher's arguments come first and the binary last, so a wrapper such as prlimit execs the
// gateway.
std::vector<std::string> with_binary(std::vector<std::string> launcher) {
  launcher.push_back(GATEWAY_BINARY);
  return launcher;
}

}  // namespace

Env gateway_env() {
  // "both" gets DM and TARN sections, with TARN on port 1. "dead" gets neither, which start-up
  // reports as a dead end mtid.
  std::string customization = "[";
  customization += tarn_entry("both", 1);
  customization += R"(,
  {"mtIds": ["dead"], "extServiceTimeoutMs": 100, "orgIdDefinition": {"constant": 1}}])";
  return {{"LOG_FILTER", "info"},
          {"WORKERS_COUNT", "1"},
          {"PROXY_HTTP_ADDR", "127.0.0.1:0"},
          {"KAFKA_BROKERS", "127.0.0.1:1"},
          {"KAFKA_SECURITY_PROTOCOL", "PLAINTEXT"},
          {"KAFKA_CA_ROOT_PATH", "/dev/null"},
          {"KAFKA_CERTIFICATE_PATH", "/dev/null"},
          {"KAFKA_KEY_PATH", "/dev/null"},
          {"SUCCESS_MSG_KAFKA_WRITER_TOPIC", "success"},
          {"ALL_MSG_KAFKA_WRITER_TOPIC", "all"},
          {"CUSTOMIZATION_CONFIG", customization},
          {"PREPROCESSING_CONFIG", "[]"}};
}

std::string tarn_entry(const std::string& mt_id, std::uint16_t port) {
  return R"({"mtIds": [")" + mt_id +
         R"("], "extServiceTimeoutMs": 100, "orgIdDefinition": {"constant": 1},
   "dm": {"verdictToStatus": {"HOLD": 2}}, "tarn": {"host": "127.0.0.1", "port": )" +
         std::to_string(port) + R"(, "statusToVerdict": {"0": "OK"}}})";
}

// port_ must be initialised before process_ uses it. That holds because port_ is declared first in
// the class, so reordering the members would break it.
Gateway::Gateway(Env env, std::vector<std::string> launcher, Output output)
    : port_(free_port()),
      process_(with_binary(std::move(launcher)), with_addr(std::move(env), port_), output) {
  const auto deadline = std::chrono::steady_clock::now() + LIMIT;
  // wait returns a value once the process has ended, which stops the loop with serving_ still
  // false. Otherwise each pass waits at most 20 ms before probing again.
  while (!process_.wait(std::chrono::milliseconds(20)) &&
         std::chrono::steady_clock::now() < deadline) {
    if (http_request(port_, "GET", "/live").status == 200) {
      serving_ = true;
      return;
    }
  }
}

std::optional<int> Gateway::stop() {
  process_.signal(SIGTERM);
  return process_.wait(LIMIT);
}

std::string regex_escaped(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

std::optional<std::string> bind_failure_error(const Finished& finished, const std::string& addr) {
  const std::string escaped = regex_escaped(addr);
  // The raw-string delimiter `x` is needed because the pattern's capture group contains `)"`,
  // which would end an ordinary raw string.
  const std::regex record(R"(\{"message":"Unable bind web server to )" + escaped +
                          R"(","level":"ERRO","@timestamp":"[^"]+","v":"1\.45\.0","addr":")" +
                          escaped + R"x(","error":"([^"]+)"\})x");
  std::smatch match;
  for (const std::string& line : finished.out_lines) {
    // regex_match checks the entire line, and the first matching line's captured error text is
    // returned.
    if (std::regex_match(line, match, record)) return match[1].str();
  }
  return std::nullopt;
}

}  // namespace test_support
