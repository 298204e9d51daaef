#pragma once
// Waiting, bounded, for what another process or thread does.

#include <chrono>
#include <thread>

namespace test_support {

inline constexpr std::chrono::milliseconds EVENTUALLY_LIMIT = std::chrono::seconds(20);

// Whether `condition` holds within `limit`, checked every 10 ms.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = EVENTUALLY_LIMIT) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace test_support
