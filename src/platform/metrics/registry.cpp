/*
 * Keeps the registered families in a vector under one mutex and joins their text expositions in
 * order.
 */
#include "platform/metrics/registry.hpp"

#include <algorithm>

#include "platform/text/debug.hpp"

namespace platform::metrics {

std::expected<void, std::string> Registry::register_family(std::shared_ptr<const Family> family) {
  const std::lock_guard lock(mutex_);
  const std::string& name = family->descriptor().name;
  // A linear scan by name under the lock; a duplicate name is refused and the earlier family is
  // kept.
  if (std::ranges::any_of(families_, [&](const auto& f) { return f->descriptor().name == name; })) {
    return std::unexpected("a metric family named " + text::debug_quoted(name) +
                           " is registered already");
  }
  families_.push_back(std::move(family));
  return {};
}

std::string Registry::text() const {
  const std::lock_guard lock(mutex_);
  std::string out;
  // The lock is held while families write, so sample callbacks run under it and registrations wait
  // for them.
  for (const auto& family : families_) family->write_text(out);
  return out;
}

}  // namespace platform::metrics
