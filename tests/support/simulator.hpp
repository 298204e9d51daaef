#pragma once
// The DM and TARN simulators of the local stack (tools/) as child processes of a test.

#include <cstdint>
#include <string>
#include <vector>

#include "process.hpp"

namespace test_support {

// A simulator serving on a free loopback port, which it reports on its first output line;
// `binary` is DM_SIMULATOR_BINARY or TARN_SIMULATOR_BINARY, `flags` its scripted answer.
class Simulator {
 public:
  Simulator(const char* binary, std::vector<std::string> flags);

  // 0 when the simulator reported no address within 20 s.
  std::uint16_t port() const { return port_; }
  std::string out() const { return process_.out(); }
  std::string err() const { return process_.err(); }

 private:
  Process process_;
  std::uint16_t port_ = 0;
};

}  // namespace test_support
