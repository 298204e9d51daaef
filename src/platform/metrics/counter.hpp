#pragma once
// Counter families: one monotonically growing integer per combination of label values.

#include <atomic>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/metrics/family.hpp"
#include "platform/metrics/label_limit.hpp"
#include "platform/metrics/series_set.hpp"

namespace platform::metrics {

class Counter {
 public:
  void increment() { value_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class CounterFamily final : public Family {
 public:
  // Fails with the reason when the descriptor is invalid (see validate()) or the limit does
  // not fit it (see LabelBudget::create()).
  static std::expected<std::shared_ptr<CounterFamily>, std::string> create(
      Descriptor descriptor, std::optional<LabelLimit> limit = std::nullopt);

  // The series of these label values, given in the order of the label names; created at 0
  // on first use, unless the limit counts them under OVERFLOW_LABEL_VALUE. Safe from any
  // thread; finding an existing series takes no lock.
  Counter& with(std::initializer_list<std::string_view> label_values);

 private:
  CounterFamily(Descriptor descriptor, std::unique_ptr<LabelBudget> budget)
      : Family(std::move(descriptor)), series_(std::move(budget)) {}

  std::string_view type() const override { return "counter"; }
  void write_series(std::string& out) const override;

  SeriesSet<Counter> series_;
};

}  // namespace platform::metrics
