#include "simulator.hpp"

#include <chrono>

namespace test_support {
namespace {

std::vector<std::string> argv(const char* binary, std::vector<std::string> flags) {
  flags.insert(flags.begin(), {binary, "--listen", "127.0.0.1:0"});
  return flags;
}

}  // namespace

Simulator::Simulator(const char* binary, std::vector<std::string> flags)
    : process_(argv(binary, std::move(flags)), {}) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline &&
         !process_.wait(std::chrono::milliseconds(10))) {
    const std::string out = process_.out();
    if (const auto end = out.find('\n'); end != std::string::npos) {
      const std::string address = out.substr(0, end);
      port_ = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
      return;
    }
  }
}

}  // namespace test_support
