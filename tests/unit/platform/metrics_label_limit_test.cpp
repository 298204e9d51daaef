/*
 * Tests LabelLimit on counter and histogram families. A limited label accepts its always-allowed
 * values plus a set number of other distinct values, or combinations of values, and each later new
 * value is recorded as __overflow__. Limited builds a registered family, and series_lines gives
 * the registry's series as lines in the order they were first created. A Capture counts the single
 * warning a family logs the first time it replaces a value. Further tests check that limits naming
 * absent or repeated labels are refused, and that racing threads admit exactly the limit.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/capture.hpp"
#include "platform/metrics/counter.hpp"
#include "platform/metrics/histogram.hpp"
#include "platform/metrics/registry.hpp"
#include "series_lines.hpp"

namespace platform::metrics {
namespace {

using Lines = std::vector<std::string>;

// A family of two labels, mt_id limited to 2 values besides "known".
struct Limited {
  Registry registry;
  // mt_id always allows known and at most 2 other values; source has no limit.
  std::shared_ptr<CounterFamily> family =
      CounterFamily::create({"calls_total", "Calls", {"source", "mt_id"}},
                            LabelLimit{{{"mt_id", {"known"}}}, 2})
          .value();
  // Registered in the constructor, so series_lines sees the family.
  Limited() { EXPECT_TRUE(registry.register_family(family).has_value()); }
};

TEST(MetricsLabelLimit, CallerValuesGetSeriesUpToTheLimitThenShareTheOverflowSeries) {
  // One byte past MAX_LABEL_VALUE_BYTES is too long, while a value of exactly the maximum is kept.
  const std::string long_value(MAX_LABEL_VALUE_BYTES + 1, 'x');
  const std::string longest_value(MAX_LABEL_VALUE_BYTES, 'y');
  // In "past the limit", a and b take both places, so c, d and c again all go to __overflow__ with
  // a count of 3; a repeated c is still not admitted. Every case after the first two expects one
  // warning.
  const struct {
    std::string name;
    std::vector<std::string> mt_ids;  // sent in this order
    Lines series;
    bool warned = true;
  } cases[] = {
      {"below the limit", {"a"}, {R"(calls_total{source="s",mt_id="a"} 1)"}, false},
      {"at the limit",
       {"a", "b", "a"},
       {R"(calls_total{source="s",mt_id="a"} 2)", R"(calls_total{source="s",mt_id="b"} 1)"},
       false},
      {"past the limit",
       {"a", "b", "c", "d", "c"},
       {R"(calls_total{source="s",mt_id="a"} 1)", R"(calls_total{source="s",mt_id="b"} 1)",
        R"(calls_total{source="s",mt_id="__overflow__"} 3)"}},
      {"admitted values keep their series past the limit",
       {"a", "b", "c", "a"},
       {R"(calls_total{source="s",mt_id="a"} 2)", R"(calls_total{source="s",mt_id="b"} 1)",
        R"(calls_total{source="s",mt_id="__overflow__"} 1)"}},
      {"always allowed values past the limit",
       {"a", "b", "c", "known", "known"},
       {R"(calls_total{source="s",mt_id="a"} 1)", R"(calls_total{source="s",mt_id="b"} 1)",
        R"(calls_total{source="s",mt_id="__overflow__"} 1)",
        R"(calls_total{source="s",mt_id="known"} 2)"}},
      {"a value too long overflows below the limit",
       {long_value, longest_value},
       {R"(calls_total{source="s",mt_id="__overflow__"} 1)",
        R"(calls_total{source="s",mt_id=")" + longest_value + R"("} 1)"}},
  };
  // Each case gets a fresh family and capture, so counts and the once-per-family warning do not
  // carry over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Limited limited;
    log::Capture capture;
    for (const std::string& mt_id : c.mt_ids) limited.family->with({"s", mt_id}).increment();
    EXPECT_EQ(series_lines(limited.registry), c.series);
    EXPECT_EQ(capture.lines().size(), c.warned ? 1u : 0u);
  }
}

TEST(MetricsLabelLimit, OneWarningPerFamilyNamesTheFamilyAndTheLimit) {
  Limited limited;
  log::Capture capture;
  // with only selects a series here. Three values past the limit, and then a new source with a new
  // mt_id, still give a single warning; the 256 in its text is the byte limit.
  for (const char* mt_id : {"a", "b", "c", "d", "e"}) limited.family->with({"s", mt_id});
  limited.family->with({"other source", "f"});
  EXPECT_EQ(capture.lines(),
            Lines{R"({"message":"Metric family calls_total takes at most 2 distinct values of )"
                  R"(mt_id, each of at most 256 bytes; further values are counted as )"
                  R"(__overflow__","level":"WARN","@timestamp":"1970-01-01T00:00:00Z",)"
                  R"("family":"calls_total","limit":2})"});
}

// Two limited labels count their combinations; past the limit only the values that are not
// always allowed are replaced, and a label without limit keeps its value.
TEST(MetricsLabelLimit, LimitedLabelsCountTheirCombinations) {
  Registry registry;
  // A limit of 1 counts path and method combinations, while code is never limited. /r and GET are
  // always allowed.
  auto family = HistogramFamily::create({"latency_seconds", "Latency", {"path", "method", "code"}},
                                        {1}, LabelLimit{{{"path", {"/r"}}, {"method", {"GET"}}}, 1})
                    .value();
  ASSERT_TRUE(registry.register_family(family).has_value());
  log::Capture capture;
  const std::vector<std::vector<std::string_view>> requests = {
      {"/r", "GET", "200"},  // always allowed
      {"/r", "FOO", "200"},  // admitted: the one combination the limit leaves room for
      {"/x", "GET", "404"}, {"/x", "BAR", "404"},
      {"/r", "BAZ", "405"}, {"/r", "FOO", "500"},  // admitted before: a new series of its own
  };
  // Traced: /r GET uses no place. /r FOO takes the one place. /x GET finds no place, so /x is
  // replaced and GET kept. /x BAR has both replaced. /r BAZ has only BAZ replaced. /r FOO 500 is
  // the admitted combination, so its new code gets a new series.
  for (const auto& r : requests) family->with({r[0], r[1], r[2]}).observe(0.5);
  EXPECT_EQ(series_lines(registry),
            (Lines{
                R"(latency_seconds_count{path="/r",method="GET",code="200"} 1)",
                R"(latency_seconds_count{path="/r",method="FOO",code="200"} 1)",
                R"(latency_seconds_count{path="__overflow__",method="GET",code="404"} 1)",
                R"(latency_seconds_count{path="__overflow__",method="__overflow__",code="404"} 1)",
                R"(latency_seconds_count{path="/r",method="__overflow__",code="405"} 1)",
                R"(latency_seconds_count{path="/r",method="FOO",code="500"} 1)",
            }));
  // All the replacements share one warning.
  EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(MetricsLabelLimit, LimitsThatDoNotFitTheLabelsAreRefused) {
  const struct {
    LabelLimit limit;
    std::string error;
  } cases[] = {
      {{{{"path", {}}}, 1}, R"(limited label "path" is not a label of x_total)"},
      {{{{"mt_id", {}}, {"mt_id", {"7"}}}, 1}, R"(label "mt_id" is limited twice)"},
  };
  // A limit on a label the family lacks, or on one label twice, is refused by both family kinds
  // with the same message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const Descriptor descriptor{"x_total", "X", {"mt_id"}};
    const auto counter = CounterFamily::create(descriptor, c.limit);
    EXPECT_EQ(counter ? "" : counter.error(), c.error);
    const auto histogram = HistogramFamily::create(descriptor, {1}, c.limit);
    EXPECT_EQ(histogram ? "" : histogram.error(), c.error);
  }
}

// Threads racing with distinct values admit exactly the limit and lose no update.
TEST(MetricsLabelLimit, ConcurrentNewValuesAdmitExactlyTheLimit) {
  constexpr int THREADS = 4;
  constexpr int VALUES = 2000;
  constexpr std::size_t LIMIT = 100;
  Registry registry;
  auto family =
      CounterFamily::create({"hits_total", "Hits", {"key"}}, LabelLimit{{{"key", {}}}, LIMIT})
          .value();
  ASSERT_TRUE(registry.register_family(family).has_value());
  log::Capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      // Values i*THREADS+t never repeat across threads, so 8000 distinct keys, each incremented
      // once, compete for 100 places.
      for (int i = 0; i < VALUES; ++i) family->with({std::to_string(i * THREADS + t)}).increment();
    });
  }
  for (auto& thread : threads) thread.join();

  const Lines lines = series_lines(registry);
  // LIMIT admitted series plus the one overflow series.
  ASSERT_EQ(lines.size(), LIMIT + 1);
  std::uint64_t total = 0;
  // Each line ends in its count after the last space, and the sum must equal every increment made.
  for (const std::string& line : lines) total += std::stoull(line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(total, std::uint64_t{THREADS} * VALUES);
  // Selecting __overflow__ reads the shared series: 8000 increments minus the 100 admitted ones
  // gives 7900.
  EXPECT_EQ(family->with({"__overflow__"}).value(), THREADS * VALUES - LIMIT);
  EXPECT_EQ(capture.lines().size(), 1u);
}

}  // namespace
}  // namespace platform::metrics
