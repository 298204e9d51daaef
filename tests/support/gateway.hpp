#pragma once
// The gateway binary as integration tests run it: an environment that starts it with no back
// end reachable (Kafka over PLAINTEXT to a closed port, no TLS), and a process serving on a
// free loopback port.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"

namespace test_support {

using Env = std::map<std::string, std::string>;

// Every variable start-up needs; PROXY_HTTP_ADDR is left to the caller (or Gateway).
Env gateway_env();

// The customization entry {"mtIds": [`mt_id`], ...} with a TARN service on 127.0.0.1:`port`.
std::string tarn_entry(const std::string& mt_id, std::uint16_t port);

// The gateway started with `env` on a free port of 127.0.0.1; it is killed when it goes out of
// scope unless stop() ended it.
class Gateway {
 public:
  // Returns once the liveness path answers, or the process ended, or 20 s have passed;
  // serving() tells which. A `launcher` runs the binary, e.g. {"/usr/bin/prlimit",
  // "--nofile=64:64"}.
  explicit Gateway(Env env, std::vector<std::string> launcher = {}, Output output = Output::File);

  bool serving() const { return serving_; }
  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  Process& process() { return process_; }

  // SIGTERM, then the exit status; none when the process did not end within 20 s.
  std::optional<int> stop();

 private:
  std::uint16_t port_;
  Process process_;
  bool serving_ = false;
};

// `text` with every character that a regular expression treats specially escaped.
std::string regex_escaped(const std::string& text);

// The system error named by the "Unable bind web server to `addr`" record that `finished`
// wrote, checked as a whole line; none when there is no such line.
std::optional<std::string> bind_failure_error(const Finished& finished, const std::string& addr);

}  // namespace test_support
