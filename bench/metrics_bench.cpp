// The cost of an update on the request path: selecting an existing series by its label
// values, then a counter increment or a histogram observation. With 2 threads both update
// the same series, the worst case for the shared cache lines. And the cost of a caller's new
// value once its family's label limit is spent.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/metrics/counter.hpp"
#include "platform/metrics/histogram.hpp"

namespace platform::metrics {
namespace {

const std::shared_ptr<CounterFamily> COUNTERS =
    CounterFamily::create({"bench_total", "Bench", {"server", "mt_id", "endpoint"}}).value();
const std::shared_ptr<HistogramFamily> HISTOGRAMS =
    HistogramFamily::create({"bench_seconds", "Bench", {"server", "mt_id", "endpoint"}},
                            {0.01, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5,  0.6, 0.7, 0.8, 0.9,  0.95,
                             1.0,  1.1,  1.3, 1.5, 1.7, 1.9, 1.95, 2.0, 2.1, 2.5, 2.95, 3.5})
        .value();

// Other series in the family, so that the lookup probes a table of realistic size.
void add_neighbours() {
  for (int i = 0; i < 100; ++i) {
    const std::string mt_id = std::to_string(i);
    COUNTERS->with({"tarn", mt_id, "http://tarn:8080/check"});
    HISTOGRAMS->with({"tarn", mt_id, "http://tarn:8080/check"});
  }
}

void counter_select_and_increment(benchmark::State& state) {
  if (state.thread_index() == 0) add_neighbours();
  for (auto _ : state) COUNTERS->with({"dm", "7", "http://dm:8080/score"}).increment();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(counter_select_and_increment)->ThreadRange(1, 2)->UseRealTime();

void histogram_select_and_observe(benchmark::State& state) {
  if (state.thread_index() == 0) add_neighbours();
  for (auto _ : state) HISTOGRAMS->with({"dm", "7", "http://dm:8080/score"}).observe(0.42);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(histogram_select_and_observe)->ThreadRange(1, 2)->UseRealTime();

void histogram_observe(benchmark::State& state) {
  Histogram& series = HISTOGRAMS->with({"dm", "7", "http://dm:8080/score"});
  for (auto _ : state) series.observe(0.42);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(histogram_observe)->ThreadRange(1, 2)->UseRealTime();

// Every update brings a value never seen: it misses the series, is refused by the spent
// limit and selects the overflow series. Formatting the value is part of the cost.
void counter_select_refused_value(benchmark::State& state) {
  static const std::shared_ptr<CounterFamily> limited =
      CounterFamily::create({"bench_limited_total", "Bench", {"source", "mt_id"}},
                            LabelLimit{{{"mt_id", {"7"}}}, 0})
          .value();
  std::uint64_t i = static_cast<std::uint64_t>(state.thread_index()) << 32;
  for (auto _ : state) limited->with({"dm", std::to_string(++i)}).increment();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(counter_select_refused_value)->ThreadRange(1, 2)->UseRealTime();

}  // namespace
}  // namespace platform::metrics
