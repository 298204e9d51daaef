#pragma once
// The families a process exposes to Prometheus, and their text exposition.

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/metrics/family.hpp"

namespace platform::metrics {

// The content type of the text exposition format 0.0.4.
inline constexpr std::string_view TEXT_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

class Registry {
 public:
  // Fails when a family of the same name is registered already.
  std::expected<void, std::string> register_family(std::shared_ptr<const Family> family);

  // Every registered family that has a series, in the order of registration, in the text
  // format 0.0.4. Safe while the families are updated.
  std::string text() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const Family>> families_;
};

}  // namespace platform::metrics
