/*
 * Tests the registry's text exposition and the families it holds. The counter and histogram
 * helpers create a family, register it and return it, so updates made through with() appear in
 * Registry::text in registration order. The tests fix the exact format and escaping, UTF-8 repair
 * that merges series, and sampled gauges read at each scrape. They also cover name and bound
 * validation, duplicate registration, a process stop on a wrong label count, Timer's record-once
 * rules, and exact sums under concurrent updates and scrapes. A series appears once with() selects
 * it, even with no update, and a family without series writes nothing at all.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/metrics/counter.hpp"
#include "platform/metrics/histogram.hpp"
#include "platform/metrics/registry.hpp"
#include "platform/metrics/sampled.hpp"

namespace platform::metrics {
namespace {

// Creates and registers in one step, failing the test on either error. Callers keep the returned
// pointer to update series.
std::shared_ptr<CounterFamily> counter(Registry& registry, Descriptor descriptor) {
  auto family = CounterFamily::create(std::move(descriptor));
  EXPECT_TRUE(family.has_value()) << family.error();
  EXPECT_TRUE(registry.register_family(*family).has_value());
  return *family;
}

std::shared_ptr<HistogramFamily> histogram(Registry& registry, Descriptor descriptor,
                                           std::vector<double> bounds) {
  auto family = HistogramFamily::create(std::move(descriptor), std::move(bounds));
  EXPECT_TRUE(family.has_value()) << family.error();
  EXPECT_TRUE(registry.register_family(*family).has_value());
  return *family;
}

TEST(MetricsExposition, FamiliesInRegistrationOrderWithCumulativeInclusiveBuckets) {
  Registry registry;
  auto requests = counter(registry, {"requests_total", "Requests served", {"method", "status"}});
  // idle never has a series selected, so even its HELP and TYPE lines are left out.
  auto idle = counter(registry, {"idle_total", "Never selected", {"x"}});
  auto latency = histogram(registry, {"latency_seconds", "Latency", {"route"}}, {0.005, 1, 2.5});
  // A colon is valid in a metric name, and a family without labels writes no braces.
  auto plain = counter(registry, {"app:plain_total", "No labels", {}});

  // Selecting the same values again reaches the same series, so GET 200 counts 2.
  requests->with({"GET", "200"}).increment();
  requests->with({"POST", "404"}).increment();
  requests->with({"GET", "200"}).increment();
  Histogram& a = latency->with({"/a"});
  // Buckets are inclusive upper bounds and cumulative. 0.005 lands in le=0.005; 0.25 and 1.0 add
  // to le=1, giving 3; 3.75 lies past 2.5, so only +Inf reaches 4. The sum is 1 + 3.75 + 0.005 +
  // 0.25 = 5.005.
  for (const double seconds : {1.0, 3.75, 0.005, 0.25}) a.observe(seconds);
  latency->with({"/b"});  // selected only: shown with zeros
  plain->with({}).increment();

  EXPECT_EQ(registry.text(), R"(# HELP requests_total Requests served
# TYPE requests_total counter
requests_total{method="GET",status="200"} 2
requests_total{method="POST",status="404"} 1
# HELP latency_seconds Latency
# TYPE latency_seconds histogram
latency_seconds_bucket{route="/a",le="0.005"} 1
latency_seconds_bucket{route="/a",le="1"} 3
latency_seconds_bucket{route="/a",le="2.5"} 3
latency_seconds_bucket{route="/a",le="+Inf"} 4
latency_seconds_sum{route="/a"} 5.005
latency_seconds_count{route="/a"} 4
latency_seconds_bucket{route="/b",le="0.005"} 0
latency_seconds_bucket{route="/b",le="1"} 0
latency_seconds_bucket{route="/b",le="2.5"} 0
latency_seconds_bucket{route="/b",le="+Inf"} 0
latency_seconds_sum{route="/b"} 0
latency_seconds_count{route="/b"} 0
# HELP app:plain_total No labels
# TYPE app:plain_total counter
app:plain_total 1
)");
}

TEST(MetricsExposition, EmptyRegistryAndUnusedFamiliesWriteNothing) {
  Registry registry;
  EXPECT_EQ(registry.text(), "");
  counter(registry, {"a_total", "A", {"x"}});
  histogram(registry, {"b_seconds", "B", {}}, {1});
  // Registering families without selecting any series adds nothing.
  EXPECT_EQ(registry.text(), "");
}

TEST(MetricsExposition, EscapesHelpAndLabelValuesAndRepairsUtf8) {
  Registry registry;
  // HELP text escapes backslash and newline but keeps quotes, while label values escape all three.
  auto family = counter(registry, {"esc_total", "Say \"hi\" \\ then\nbye", {"v"}});
  family->with({"q\"b\\s\nn"}).increment();
  // An empty value is a series of its own, written as an empty quoted string.
  family->with({""}).increment();
  // Both become U+FFFD, so they are one series: the exposition must be UTF-8 and must not
  // hold the same series twice.
  family->with({"\xFF"}).increment();
  family->with({"\xFE"}).increment();
  EXPECT_EQ(registry.text(),
            "# HELP esc_total Say \"hi\" \\\\ then\\nbye\n"
            "# TYPE esc_total counter\n"
            "esc_total{v=\"q\\\"b\\\\s\\nn\"} 1\n"
            "esc_total{v=\"\"} 1\n"
            "esc_total{v=\"\xEF\xBF\xBD\"} 2\n");
}

// A sampled family reads its value at each scrape and leaves the scrape when it has none.
TEST(MetricsExposition, SampledFamiliesWriteTheValueOfEachScrape) {
  Registry registry;
  std::optional<double> value = 2.5;
  // The callback reads value by reference, so each text() call sees its current value. The fourth
  // argument gives the label values.
  auto family = SampledFamily::create({"queue_depth", "Items waiting", {"queue"}},
                                      SampledFamily::Type::Gauge, {"in"}, [&] { return value; });
  ASSERT_TRUE(family.has_value()) << family.error();
  ASSERT_TRUE(registry.register_family(*family).has_value());
  const std::string header = "# HELP queue_depth Items waiting\n# TYPE queue_depth gauge\n";
  EXPECT_EQ(registry.text(), header + "queue_depth{queue=\"in\"} 2.5\n");
  value = 7;
  EXPECT_EQ(registry.text(), header + "queue_depth{queue=\"in\"} 7\n");
  value = std::nullopt;
  // With no value, the whole family is left out, header included.
  EXPECT_EQ(registry.text(), "");

  // Label values must match the label names in count, and this is checked at creation.
  const auto mismatched =
      SampledFamily::create({"queue_depth", "Items waiting", {"queue"}},
                            SampledFamily::Type::Counter, {}, [] { return 1.0; });
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_EQ(mismatched.error(), "queue_depth has 1 label names but 0 values");
}

TEST(MetricsValidation, InvalidDescriptorsAndBoundsAreRefused) {
  struct Case {
    Descriptor descriptor;
    std::vector<double> bounds;  // for the histogram; the counter takes the descriptor only
    std::string counter_error;   // empty when valid
    std::string histogram_error;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Counters accept le and take no bounds; only histograms reserve le and require finite, strictly
  // increasing bounds. Empty help and empty bounds are valid, a colon is allowed in metric names
  // but not in label names, and a leading __ marks a label name as invalid.
  const Case cases[] = {
      {{"ok_name:sub_1", "", {"_a", "b2"}}, {}, "", ""},
      {{"", "h", {}}, {1}, R"(invalid metric name "")", R"(invalid metric name "")"},
      {{"1abc", "h", {}}, {1}, R"(invalid metric name "1abc")", R"(invalid metric name "1abc")"},
      {{"a-b", "h", {}}, {1}, R"(invalid metric name "a-b")", R"(invalid metric name "a-b")"},
      {{"a", "h", {"__x"}}, {1}, R"(invalid label name "__x")", R"(invalid label name "__x")"},
      {{"a", "h", {"9x"}}, {1}, R"(invalid label name "9x")", R"(invalid label name "9x")"},
      {{"a", "h", {"a:b"}}, {1}, R"(invalid label name "a:b")", R"(invalid label name "a:b")"},
      {{"a", "h", {""}}, {1}, R"(invalid label name "")", R"(invalid label name "")"},
      {{"a", "h", {"x", "y", "x"}},
       {1},
       R"(duplicate label name "x")",
       R"(duplicate label name "x")"},
      {{"a", "bad \xFF", {}}, {1}, "help text of a is not UTF-8", "help text of a is not UTF-8"},
      {{"a", "h", {"le"}}, {1}, "", R"(label name "le" is reserved for histogram buckets)"},
      {{"a", "h", {}}, {1, 1}, "", "bucket bounds are not strictly increasing: 1 after 1"},
      {{"a", "h", {}}, {0.5, 2, 1.5}, "", "bucket bounds are not strictly increasing: 1.5 after 2"},
      {{"a", "h", {}}, {0.1, nan}, "", "bucket bound NaN is not finite"},
      {{"a", "h", {}}, {1, inf}, "", "bucket bound +Inf is not finite"},
  };
  // Each descriptor goes to both family kinds, so their shared checks must give the same text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptor.name);
    const auto counter = CounterFamily::create(c.descriptor);
    EXPECT_EQ(counter ? "" : counter.error(), c.counter_error);
    const auto histogram = HistogramFamily::create(c.descriptor, c.bounds);
    EXPECT_EQ(histogram ? "" : histogram.error(), c.histogram_error);
  }
}

TEST(MetricsValidation, ANameRegistersOnce) {
  Registry registry;
  auto first = CounterFamily::create({"x_total", "X", {}}).value();
  auto same_name = HistogramFamily::create({"x_total", "Y", {}}, {1}).value();
  ASSERT_TRUE(registry.register_family(first).has_value());
  // The check goes by name alone: the already registered object and a histogram of the same name
  // are both refused.
  for (const std::shared_ptr<const Family>& family :
       {std::shared_ptr<const Family>(first), std::shared_ptr<const Family>(same_name)}) {
    const auto registered = registry.register_family(family);
    ASSERT_FALSE(registered.has_value());
    EXPECT_EQ(registered.error(), R"(a metric family named "x_total" is registered already)");
  }
}

TEST(MetricsFamilyDeathTest, WrongNumberOfLabelValuesStopsTheProcess) {
  auto family = CounterFamily::create({"two_total", "Two", {"a", "b"}}).value();
  // with stops the process with this message when the number of values differs from the number of
  // label names.
  EXPECT_DEATH(family->with({"only one"}), "metric family two_total takes 2 label values, not 1");
}

class MetricsTimer : public ::testing::Test {
 protected:
  std::shared_ptr<HistogramFamily> family =
      HistogramFamily::create({"timer_seconds", "Timer", {"id"}}, {1}).value();
  Histogram& first = family->with({"first"});
  Histogram& second = family->with({"second"});
  // begin is taken after both series exist and before any timer starts, so every recorded duration
  // is at most the time from begin to the check.
  std::chrono::steady_clock::time_point begin = std::chrono::steady_clock::now();

  // The one observation recorded must lie between 0 and the time since the test began.
  void expect_one_observation(const Histogram& histogram) {
    const std::chrono::duration<double> bound = std::chrono::steady_clock::now() - begin;
    const Histogram::Snapshot snapshot = histogram.snapshot();
    // The last cumulative bucket is +Inf, so it equals the number of observations.
    EXPECT_EQ(snapshot.cumulative.back(), 1u);
    EXPECT_GE(snapshot.sum, 0.0);
    EXPECT_LE(snapshot.sum, bound.count());
  }
};

// A timer that is neither stopped nor moved records once when it goes out of scope.
TEST_F(MetricsTimer, RecordsOnceWhenDestroyed) {
  { Timer timer = first.start_timer(); }
  expect_one_observation(first);
}

TEST_F(MetricsTimer, RecordsOnceWhenStoppedAndNotAgain) {
  {
    Timer timer = first.start_timer();
    // stop records at once; the second stop and the destructor add nothing, as the check after the
    // block confirms.
    timer.stop();
    EXPECT_EQ(first.snapshot().cumulative.back(), 1u);
    timer.stop();
  }
  expect_one_observation(first);
}

TEST_F(MetricsTimer, MovedTimerRecordsOnceAndOverwrittenTimerRecordsItsOwn) {
  {
    Timer timer = first.start_timer();
    Timer moved = std::move(timer);
    timer = second.start_timer();  // a moved-from timer is assigned: records nothing
    moved = std::move(timer);      // the "first" timer is overwritten: records into first
    // The overwrite has already recorded into first before the block ends.
    expect_one_observation(first);
    // second's timer now lives in moved and has not recorded yet.
    EXPECT_EQ(second.snapshot().cumulative.back(), 0u);
  }
  // At the block's end, moved records into second, while timer, moved from, records nothing, so
  // first stays at one.
  expect_one_observation(first);
  expect_one_observation(second);
}

// Threads select existing series and create new ones (which grows the lookup table under
// readers) while a scrape runs; no update is lost.
TEST(MetricsConcurrency, UpdatesFromSeveralThreadsSumExactly) {
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 20000;
  constexpr int SERIES = 500;
  Registry registry;
  auto hits = counter(registry, {"hits_total", "Hits", {"key"}});
  auto shared = histogram(registry, {"shared_seconds", "Shared", {}}, {0.25, 1});
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < ROUNDS; ++i) {
        // Since 7 and 500 share no factor, (i*7+t) mod 500 reaches every key. New series keep
        // being added while the occasional text() calls run.
        const std::string key = std::to_string((i * 7 + t) % SERIES);
        hits->with({key}).increment();
        shared->with({}).observe(0.5);
        if (i % 5000 == 0) registry.text();
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::uint64_t total = 0;
  // Selecting each key again reads its counter; all 500 exist, because every key was reached.
  for (int key = 0; key < SERIES; ++key) total += hits->with({std::to_string(key)}).value();
  EXPECT_EQ(total, std::uint64_t{THREADS} * ROUNDS);
  const std::string text = registry.text();
  // hits writes 2 header lines and 500 series. shared writes 2 header lines, 3 bucket lines for
  // 0.25, 1 and +Inf, and then sum and count.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + SERIES + 2 + 3 + 2);
  const Histogram::Snapshot snapshot = shared->with({}).snapshot();
  // Every observation of 0.5 lies above 0.25 and within 1, so the first bucket stays 0 and the
  // other two hold all 80000.
  EXPECT_EQ(snapshot.cumulative,
            (std::vector<std::uint64_t>{0, THREADS * ROUNDS, THREADS * ROUNDS}));
  // Halves add exactly in double at this size, so the sum of 80000 halves equals 40000 exactly.
  EXPECT_EQ(snapshot.sum, 0.5 * THREADS * ROUNDS);
}

}  // namespace
}  // namespace platform::metrics
