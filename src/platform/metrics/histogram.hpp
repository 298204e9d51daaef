#pragma once
// Histogram families: per combination of label values, counts of observations by bucket
// (upper bounds inclusive, plus the implicit +Inf), their sum and their count; and timers
// that observe elapsed seconds.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/metrics/family.hpp"
#include "platform/metrics/label_limit.hpp"
#include "platform/metrics/series_set.hpp"

namespace platform::metrics {

class Timer;

class Histogram {
 public:
  // `bounds` (strictly increasing, finite) must outlive the histogram.
  explicit Histogram(std::span<const double> bounds);

  void observe(double value);

  // Measures from now until the timer is stopped or destroyed; the histogram must outlive
  // the timer.
  [[nodiscard]] Timer start_timer();

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // per bound, then +Inf, which is the count
    double sum;
  };
  // Read while observations go on: the cumulative counts agree with each other, the sum
  // may already hold an observation they do not show yet, or the other way round.
  Snapshot snapshot() const;

 private:
  std::span<const double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // per bucket, +Inf last
  std::atomic<double> sum_{0.0};
};

// Observes the seconds elapsed on a monotonic clock since it was started, once: when
// stopped, else when destroyed, so that an abandoned operation is still measured.
class Timer {
 public:
  explicit Timer(Histogram& histogram);
  Timer(Timer&& other) noexcept;
  Timer& operator=(Timer&& other) noexcept;  // the timer overwritten is stopped first
  ~Timer();

  void stop();  // again: nothing

 private:
  Histogram* histogram_;  // null once stopped or moved from
  std::chrono::steady_clock::time_point start_;
};

class HistogramFamily final : public Family {
 public:
  // Fails with the reason when the descriptor is invalid (see validate()), a label is
  // named "le", the bounds are not finite and strictly increasing, or the limit does not fit
  // the descriptor (see LabelBudget::create()).
  static std::expected<std::shared_ptr<HistogramFamily>, std::string> create(
      Descriptor descriptor, std::vector<double> bounds,
      std::optional<LabelLimit> limit = std::nullopt);

  // The series of these label values, given in the order of the label names; created empty
  // on first use, unless the limit counts them under OVERFLOW_LABEL_VALUE. Safe from any
  // thread; finding an existing series takes no lock.
  Histogram& with(std::initializer_list<std::string_view> label_values);

 private:
  HistogramFamily(Descriptor descriptor, std::vector<double> bounds,
                  std::unique_ptr<LabelBudget> budget)
      : Family(std::move(descriptor)), bounds_(std::move(bounds)), series_(std::move(budget)) {}

  std::string_view type() const override { return "histogram"; }
  void write_series(std::string& out) const override;

  const std::vector<double> bounds_;
  SeriesSet<Histogram> series_;
};

}  // namespace platform::metrics
