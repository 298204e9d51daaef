/*
 * Buckets observations for each series of a histogram family and writes them out as cumulative
 * _bucket lines followed by _sum and _count. create() checks the descriptor and bounds, and the
 * family owns the bounds vector. with() finds or creates a Histogram through SeriesSet and gives
 * it a span over those bounds. observe() adds one to a single atomic bucket counter and adds the
 * value to the sum. A Timer points at its Histogram and passes it one elapsed time in seconds.
 */
#include "platform/metrics/histogram.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/metrics/text_format.hpp"

namespace platform::metrics {

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds), counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 1)) {}

void Histogram::observe(double value) {
  // The first bound at or above the value, as bounds are inclusive; NaN is at or above none
  // and counts in +Inf only.
  const auto bucket =
      std::ranges::partition_point(bounds_, [&](double b) { return !(value <= b); });
  // Example with bounds {1, 2, 5}: the value 2 makes the predicate true only for 1, so it lands at
  // index 1 (le 2). The value 7 passes every bound and lands at index 3, the +Inf slot. Relaxed
  // order is enough because each counter only needs its own increments to be atomic.
  counts_[bucket - bounds_.begin()].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

Timer Histogram::start_timer() { return Timer(*this); }

Histogram::Snapshot Histogram::snapshot() const {
  // There is one slot per bound plus a last slot for +Inf. The sum is read before any count.
  Snapshot snapshot{std::vector<std::uint64_t>(bounds_.size() + 1),
                    sum_.load(std::memory_order_relaxed)};
  std::uint64_t total = 0;
  // A running total turns the per-bucket counts into cumulative ones: {2, 0, 1, 4} becomes {2, 2,
  // 3, 7}, and the last value is the total count.
  for (std::size_t i = 0; i < snapshot.cumulative.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    snapshot.cumulative[i] = total;
  }
  return snapshot;
}

Timer::Timer(Histogram& histogram)
    : histogram_(&histogram), start_(std::chrono::steady_clock::now()) {}

Timer::Timer(Timer&& other) noexcept
    : histogram_(std::exchange(other.histogram_, nullptr)), start_(other.start_) {}

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    // Stopping first records the overwritten timer's observation instead of dropping it.
    stop();
    histogram_ = std::exchange(other.histogram_, nullptr);
    start_ = other.start_;
  }
  return *this;
}

Timer::~Timer() { stop(); }

void Timer::stop() {
  if (histogram_ == nullptr) return;
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
  // The pointer is cleared before observe() is called, so a later stop() or the destructor does
  // nothing and each timer records at most once.
  std::exchange(histogram_, nullptr)->observe(elapsed.count());
}

std::expected<std::shared_ptr<HistogramFamily>, std::string> HistogramFamily::create(
    Descriptor descriptor, std::vector<double> bounds, std::optional<LabelLimit> limit) {
  if (auto valid = validate(descriptor); !valid) return std::unexpected(std::move(valid.error()));
  // Bucket lines carry an le label, so a user label with that name would collide with it.
  if (std::ranges::find(descriptor.label_names, "le") != descriptor.label_names.end()) {
    return std::unexpected("label name \"le\" is reserved for histogram buckets");
  }
  // An empty bounds vector passes these checks and leaves only the +Inf bucket.
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (!std::isfinite(bounds[i])) {
      return std::unexpected("bucket bound " + text_format::format_double(bounds[i]) +
                             " is not finite");
    }
    if (i > 0 && bounds[i] <= bounds[i - 1]) {
      return std::unexpected(
          "bucket bounds are not strictly increasing: " + text_format::format_double(bounds[i]) +
          " after " + text_format::format_double(bounds[i - 1]));
    }
  }
  auto budget = LabelBudget::create(descriptor, std::move(limit));
  if (!budget) return std::unexpected(std::move(budget.error()));
  // Built with new because the constructor is private.
  return std::shared_ptr<HistogramFamily>(
      new HistogramFamily(std::move(descriptor), std::move(bounds), std::move(*budget)));
}

Histogram& HistogramFamily::with(std::initializer_list<std::string_view> label_values) {
  check_label_count(label_values.size());
  // The span covers bounds_, which is const and lives as long as the family and its series, so
  // each Histogram can keep it.
  return series_.get({label_values.begin(), label_values.size()}, std::span(bounds_));
}

void HistogramFamily::write_series(std::string& out) const {
  const Descriptor& d = descriptor();
  series_.for_each([&](const std::vector<std::string>& values, const Histogram& histogram) {
    const Histogram::Snapshot snapshot = histogram.snapshot();
    for (std::size_t i = 0; i < snapshot.cumulative.size(); ++i) {
      const std::string le = i < bounds_.size() ? text_format::format_double(bounds_[i]) : "+Inf";
      text_format::append_series(out, d.name, "_bucket", d.label_names, values, le);
      text_format::append_value(out, snapshot.cumulative[i]);
    }
    text_format::append_series(out, d.name, "_sum", d.label_names, values);
    text_format::append_value(out, snapshot.sum);
    text_format::append_series(out, d.name, "_count", d.label_names, values);
    // _count comes from the same snapshot's +Inf bucket, so the two always agree; only the sum can
    // differ from them.
    text_format::append_value(out, snapshot.cumulative.back());
  });
}

}  // namespace platform::metrics
