/*
 * Checks the Prometheus text that the gateway's metric families produce. Each test registers
 * families on a registry, records values, then compares the registry's text() with exact expected
 * lines. The fixture builds the HTTP families first and registers the app families on the same
 * registry, so one scrape shows both in registration order. Helpers split a scrape into lines
 * (optionally dropping bucket lines), read unlabelled sample values, and pipe a scrape through
 * promtool when it is on PATH. Separate tests cover label-value limits with the "__overflow__"
 * marker, duplicate registration, and the build and process series.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/metrics.hpp"

namespace zu_drel_antifraud_gateway::metrics {
namespace {

using Lines = std::vector<std::string>;

// Splits scrape text at newlines. With with_buckets false it drops every line containing
// "_bucket{", so histograms show only their _sum and _count lines and expectations stay short. A
// trailing newline adds no empty last line, because getline stops at end of input.
Lines lines_of(const std::string& text, bool with_buckets) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (with_buckets || line.find("_bucket{") == std::string::npos) lines.push_back(line);
  }
  return lines;
}

// Each test gets fresh families. SetUp ends the test through ASSERT, printing the error text, if
// either creation returns an error.
class MetricsApp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto http_created = create_http_metrics();
    ASSERT_TRUE(http_created.has_value()) << http_created.error();
    http = std::move(*http_created);
    // The app families go onto the HTTP registry, so that registry's text() holds both sets, with
    // the HTTP families first.
    auto app_created = create_app_metrics(*http.registry);
    ASSERT_TRUE(app_created.has_value()) << app_created.error();
    app = std::move(*app_created);
  }

  // One update of every family, with the label values the message handlers use.
  void use_every_family() {
    record_request(http, "/api/v1/message", "POST", 200, 0.5);
    app->aml_proxy_service_errors->with({"dm", "7", "http://dm:8080/score"}).increment();
    // Server "total" with empty mt_id and endpoint is the series the limits test expects to keep
    // even with no room for callers' values.
    app->aml_proxy_timeouts->with({"total", "", ""}).observe(0.5);
    app->aml_proxy_mt_ids->with({"7"}).increment();
    app->aml_proxy_verdicts->with({"merged", "2", "7"}).increment();
    app->tarn_proxy_lua_timeouts->with({"7"}).observe(0.5);
    app->tarn_proxy_dead_end_requests->with({"tx_parsing", "None"}).increment();
    app->tarn_proxy_no_message_id->with({""}).increment();
    app->tarn_proxy_errors->with({"msg_parsing", ""}).increment();
    app->tarn_proxy_kafka_writer_timeout->with({"transactions"}).observe(0.5);
  }

  // Holds the registry whose text() every fixture test scrapes.
  HttpMetrics http;
  std::shared_ptr<const AppMetrics> app;
};

// Records one GET taking 0.2 s and expects the whole exposition. The counter line comes first,
// then a histogram over eleven finite bounds from 0.005 to 10. 0.2 first counts at le="0.25", and
// counts stay cumulative up to +Inf. Last come sum 0.2 and count 1. Labels print as endpoint,
// method, status, with le appended last.
TEST_F(MetricsApp, HttpRequestFamiliesCountAndTimeARequest) {
  record_request(http, "/x/y", "GET", 404, 0.2);
  EXPECT_EQ(http.registry->text(), R"(# HELP api_http_requests_total Total number of HTTP requests
# TYPE api_http_requests_total counter
api_http_requests_total{endpoint="/x/y",method="GET",status="404"} 1
# HELP api_http_requests_duration_seconds HTTP request duration in seconds for all requests
# TYPE api_http_requests_duration_seconds histogram
api_http_requests_duration_seconds_bucket{endpoint="/x/y",method="GET",status="404",le="0.005"} 0
api_http_requests_duration_seconds_bucket{endpoint="/x/y",method="GET",status="404",le="0.01"} 0
api_http_requests_duration_seconds_bucket{endpoint="/x/y",method="GET",status="404",le="0.025"} 0
api_http_requests_duration_seconds_bucket{endpoint="/x/y",method="GET",status="404",le="0.05"} 0
api_http_requests_duration_seconds_bucket{endpoint="/x/y",method="GET",status="404",le="0.1"} 0
api_http_requests_duration_seconds_bucket{endpoint="/x/y",method="GET",status="404",le="0.25"} 1
api_http_requests_duration_seconds_bucket{endpoint="/x/y",method="GET",status="404",le="0.5"} 1
api_http_requests_duration_seconds_bucket{endpoint="/x/y",method="GET",status="404",le="1"} 1
api_http_requests_duration_seconds_bucket{endpoint="/x/y",method="GET",status="404",le="2.5"} 1
api_http_requests_duration_seconds_bucket{endpoint="/x/y",method="GET",status="404",le="5"} 1
api_http_requests_duration_seconds_bucket{endpoint="/x/y",method="GET",status="404",le="10"} 1
api_http_requests_duration_seconds_bucket{endpoint="/x/y",method="GET",status="404",le="+Inf"} 1
api_http_requests_duration_seconds_sum{endpoint="/x/y",method="GET",status="404"} 0.2
api_http_requests_duration_seconds_count{endpoint="/x/y",method="GET",status="404"} 1
)");
}

// Uses a bucket-free scrape so every family's HELP, TYPE and sample lines can be checked in
// registration order. Label names print in the order each family declares them, not sorted
// (server, mt_id, endpoint; source, verdict, mt_id). Empty label values print as "".
TEST_F(MetricsApp, EveryFamilyAppearsInOrderWithItsNameHelpAndLabels) {
  use_every_family();
  EXPECT_EQ(
      lines_of(http.registry->text(), false),
      (Lines{
          "# HELP api_http_requests_total Total number of HTTP requests",
          "# TYPE api_http_requests_total counter",
          R"(api_http_requests_total{endpoint="/api/v1/message",method="POST",status="200"} 1)",
          "# HELP api_http_requests_duration_seconds HTTP request duration in seconds for all "
          "requests",
          "# TYPE api_http_requests_duration_seconds histogram",
          R"(api_http_requests_duration_seconds_sum{endpoint="/api/v1/message",method="POST",status="200"} 0.5)",
          R"(api_http_requests_duration_seconds_count{endpoint="/api/v1/message",method="POST",status="200"} 1)",
          "# HELP aml_proxy_service_errors_counter Request errors",
          "# TYPE aml_proxy_service_errors_counter counter",
          R"(aml_proxy_service_errors_counter{server="dm",mt_id="7",endpoint="http://dm:8080/score"} 1)",
          "# HELP aml_proxy_timeouts_seconds Request timeouts",
          "# TYPE aml_proxy_timeouts_seconds histogram",
          R"(aml_proxy_timeouts_seconds_sum{server="total",mt_id="",endpoint=""} 0.5)",
          R"(aml_proxy_timeouts_seconds_count{server="total",mt_id="",endpoint=""} 1)",
          "# HELP aml_proxy_mt_ids_counter Message type Ids",
          "# TYPE aml_proxy_mt_ids_counter counter",
          R"(aml_proxy_mt_ids_counter{mt_id="7"} 1)",
          "# HELP aml_proxy_verdicts_counter Verdict value and source",
          "# TYPE aml_proxy_verdicts_counter counter",
          R"(aml_proxy_verdicts_counter{source="merged",verdict="2",mt_id="7"} 1)",
          "# HELP tarn_proxy_lua_timeouts_seconds Lua timeouts",
          "# TYPE tarn_proxy_lua_timeouts_seconds histogram",
          R"(tarn_proxy_lua_timeouts_seconds_sum{mt_id="7"} 0.5)",
          R"(tarn_proxy_lua_timeouts_seconds_count{mt_id="7"} 1)",
          "# HELP tarn_proxy_dead_end_requests_counter Dead end requests",
          "# TYPE tarn_proxy_dead_end_requests_counter counter",
          R"(tarn_proxy_dead_end_requests_counter{cause="tx_parsing",mt_id="None"} 1)",
          "# HELP tarn_proxy_no_message_id_counter No message Id",
          "# TYPE tarn_proxy_no_message_id_counter counter",
          R"(tarn_proxy_no_message_id_counter{mt_id=""} 1)",
          "# HELP tarn_proxy_errors_counter App errors",
          "# TYPE tarn_proxy_errors_counter counter",
          R"(tarn_proxy_errors_counter{type="msg_parsing",mt_id=""} 1)",
          "# HELP tarn_proxy_kafka_writer_timeout_seconds Kafka writer timeout",
          "# TYPE tarn_proxy_kafka_writer_timeout_seconds histogram",
          R"(tarn_proxy_kafka_writer_timeout_seconds_sum{topic="transactions"} 0.5)",
          R"(tarn_proxy_kafka_writer_timeout_seconds_count{topic="transactions"} 1)",
      }));
}

// The three histogram families share the bounds; 1.0 s counts in "1" (bounds are inclusive),
// 3.6 s only in "+Inf".
TEST_F(MetricsApp, AppHistogramBucketsAreInclusiveAndEndAtInf) {
  // All 24 finite bounds as the registry prints them; whole numbers print without a decimal point,
  // as "1" and "2".
  const std::string bounds[] = {"0.01", "0.05", "0.1",  "0.2",  "0.3", "0.4", "0.5",  "0.6",
                                "0.7",  "0.8",  "0.9",  "0.95", "1",   "1.1", "1.3",  "1.5",
                                "1.7",  "1.9",  "1.95", "2",    "2.1", "2.5", "2.95", "3.5"};
  // Each case pairs a family name with one of its series and the label text that precedes le,
  // trailing comma included, so each expected bucket line is built by concatenation.
  const struct {
    std::string name;
    platform::metrics::Histogram& series;
    std::string labels;
  } cases[] = {
      {"aml_proxy_timeouts_seconds", app->aml_proxy_timeouts->with({"dm", "7", "u"}),
       R"(server="dm",mt_id="7",endpoint="u",)"},
      {"tarn_proxy_lua_timeouts_seconds", app->tarn_proxy_lua_timeouts->with({"7"}),
       R"(mt_id="7",)"},
      {"tarn_proxy_kafka_writer_timeout_seconds", app->tarn_proxy_kafka_writer_timeout->with({"t"}),
       R"(topic="t",)"},
  };
  // Two observations per series: 1.0 lies exactly on a bound, and 3.6 lies above the largest
  // finite bound, 3.5.
  for (const auto& c : cases) {
    c.series.observe(1.0);
    c.series.observe(3.6);
  }
  // This scrape keeps the bucket lines, unlike the other checks.
  const Lines scrape = lines_of(http.registry->text(), true);
  for (const auto& c : cases) {
    Lines expected;
    for (const std::string& bound : bounds) {
      // Counts are cumulative. Bounds below 1 hold neither value, and bounds from "1" to "3.5"
      // hold only the 1.0. So le="0.95" gives 0 and le="1" gives 1.
      const bool below_one = std::stod(bound) < 1.0;
      expected.push_back(c.name + "_bucket{" + c.labels + "le=\"" + bound + "\"} " +
                         (below_one ? "0" : "1"));
    }
    // Only +Inf counts both observations, so its count is 2.
    expected.push_back(c.name + "_bucket{" + c.labels + "le=\"+Inf\"} 2");
    Lines buckets;
    // Filtering on the family's exact prefix keeps each histogram's buckets apart, although the
    // scrape lists all three.
    std::ranges::copy_if(scrape, std::back_inserter(buckets), [&](const std::string& line) {
      return line.starts_with(c.name + "_bucket{");
    });
    EXPECT_EQ(buckets, expected);
  }
}

// With no room for callers' values, only the configured ones and those the handlers use
// themselves keep their series: the totals series must survive a caller spending the limit.
TEST(MetricsAppLimits, KnownValuesKeepTheirSeriesWhenCallersSpentTheLimit) {
  // A limit of 0 with "/routed" as the only configured endpoint: "/unrouted" turns into
  // "__overflow__". GET is kept while PURGE is replaced, and both status codes are kept.
  auto http = create_http_metrics({0, {"/routed"}}).value();
  // mt_id "7" is configured, so it keeps its series while "8" turns into "__overflow__". The
  // handler values "None" and "total" with empty labels are kept as well.
  const auto app = create_app_metrics(*http.registry, {0, {"7"}}).value();
  record_request(http, "/routed", "GET", 200, 0.1);
  record_request(http, "/routed", "PURGE", 405, 0.1);
  record_request(http, "/unrouted", "DELETE", 404, 0.1);
  app->aml_proxy_timeouts->with({"total", "", ""}).observe(0.1);
  app->tarn_proxy_dead_end_requests->with({"tx_parsing", "None"}).increment();
  app->tarn_proxy_dead_end_requests->with({"config", "7"}).increment();
  app->tarn_proxy_dead_end_requests->with({"config", "8"}).increment();
  // The expectation keeps "any topic" as written, so the topic label is not cut by these limits.
  app->tarn_proxy_kafka_writer_timeout->with({"any topic"}).observe(0.1);
  Lines series;
  std::ranges::copy_if(lines_of(http.registry->text(), false), std::back_inserter(series),
                       [](const std::string& line) {
                         // Keeps only sample lines and drops _sum lines, leaving one counter or
                         // _count line per series so replaced values are easy to read.
                         return !line.starts_with("#") && line.find("_sum{") == std::string::npos;
                       });
  EXPECT_EQ(
      series,
      (Lines{
          R"(api_http_requests_total{endpoint="/routed",method="GET",status="200"} 1)",
          R"(api_http_requests_total{endpoint="/routed",method="__overflow__",status="405"} 1)",
          R"(api_http_requests_total{endpoint="__overflow__",method="DELETE",status="404"} 1)",
          R"(api_http_requests_duration_seconds_count{endpoint="/routed",method="GET",status="200"} 1)",
          R"(api_http_requests_duration_seconds_count{endpoint="/routed",method="__overflow__",status="405"} 1)",
          R"(api_http_requests_duration_seconds_count{endpoint="__overflow__",method="DELETE",status="404"} 1)",
          R"(aml_proxy_timeouts_seconds_count{server="total",mt_id="",endpoint=""} 1)",
          R"(tarn_proxy_dead_end_requests_counter{cause="tx_parsing",mt_id="None"} 1)",
          R"(tarn_proxy_dead_end_requests_counter{cause="config",mt_id="7"} 1)",
          R"(tarn_proxy_dead_end_requests_counter{cause="config",mt_id="__overflow__"} 1)",
          R"(tarn_proxy_kafka_writer_timeout_seconds_count{topic="any topic"} 1)",
      }));
}

// The fixture already registered the app families on this registry, so registering the same names
// again must fail with this exact text.
TEST_F(MetricsApp, CreatingTheAppFamiliesTwiceFailsToRegister) {
  const auto again = create_app_metrics(*http.registry);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Unable to register metrics");
}

// promtool's exit status and output for `scrape`; it exits 1 on a parse error and 3 on lint
// only, which the "_counter" names draw.
std::pair<int, std::string> promtool_check(const std::string& scrape) {
  // mkstemp fills in the XXXXXX in place and creates the file, so path names it afterwards. The
  // descriptor is closed and the file reopened as a stream to write the scrape.
  char path[] = "/tmp/metrics_scrape_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return {-1, "mkstemp failed"};
  ::close(fd);
  std::ofstream(path) << scrape;
  // The file is fed on standard input and stderr is merged into the pipe, so parse and lint
  // messages both land in output.
  const std::string command = std::string("promtool check metrics < ") + path + " 2>&1";
  FILE* promtool = ::popen(command.c_str(), "r");
  if (promtool == nullptr) return {-1, "popen failed"};
  std::string output;
  char buffer[4096];
  // Reads until fread returns 0, at end of output or on error.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, promtool)) > 0;) {
    output.append(buffer, n);
  }
  // pclose waits for the shell and returns its wait status. The file is removed only after
  // promtool has finished reading it.
  const int status = ::pclose(promtool);
  std::remove(path);
  // A status other than a normal exit, such as a signal, maps to -1, like the setup failures.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// command -v exits 0 only when promtool is found; its output is discarded.
bool has_promtool() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

// Adds a label value with a quote, a backslash, a newline and raw bytes, and a 12.5 s request
// above the HTTP histogram's largest bound of 10. Promtool then sees escaped label text and an
// observation counted only at +Inf. Exit 3 is accepted as lint only.
TEST_F(MetricsApp, PromtoolParsesAScrapeOfEveryFamily) {
  if (!has_promtool()) GTEST_SKIP() << "no promtool";
  use_every_family();
  app->aml_proxy_mt_ids->with({"quote \" backslash \\ newline \n bad \xFF end"}).increment();
  record_request(http, "/x/\xD0\x9F", "DELETE", 405, 12.5);
  const auto [status, output] = promtool_check(http.registry->text());
  EXPECT_TRUE(status == 0 || status == 3) << "exit status " << status << ":\n" << output;
}

// The value of each series without labels, by name.
std::map<std::string, double> unlabelled_values(const std::string& text) {
  std::map<std::string, double> values;
  for (const std::string& line : lines_of(text, true)) {
    const std::size_t blank = line.find(' ');
    if (line.starts_with('#') || blank == std::string::npos) continue;
    // Skips labelled samples: a brace before the first blank means labels, as in build_info{...}
    // 1. With no brace, find returns npos, which is not below blank.
    if (line.find('{') < blank) continue;
    // The name is everything before the first blank and the value is the rest, parsed by stod. A
    // repeated name overwrites the earlier value.
    values[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return values;
}

// Registers the build and process series on a bare registry. It checks their types and HELP, that
// the values are plausible, that they refresh at each scrape, and that a second registration
// fails.
TEST(BuildAndProcessMetrics, AreTheStandardSeriesWithPlausibleValues) {
  platform::metrics::Registry registry;
  ASSERT_TRUE(register_build_and_process_metrics(registry).has_value());
  const std::string text = registry.text();

  // build_info must be a gauge with value 1. Its version must be three dot-separated numbers and
  // its commit four or more hex digits or "unknown". The leading \n makes the TYPE line start a
  // line.
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"re(\n# TYPE build_info gauge\nbuild_info\{version="\d+\.\d+\.\d+",)re"
                       R"re(commit="([0-9a-f]{4,}|unknown)"\} 1\n)re")))
      << text;
  const std::pair<std::string, std::string> types[] = {{"process_cpu_seconds_total", "counter"},
                                                       {"process_open_fds", "gauge"},
                                                       {"process_max_fds", "gauge"},
                                                       {"process_virtual_memory_bytes", "gauge"},
                                                       {"process_resident_memory_bytes", "gauge"},
                                                       {"process_start_time_seconds", "gauge"}};
  for (const auto& [name, type] : types) {
    EXPECT_NE(text.find("\n# TYPE " + name + " " + type + "\n"), std::string::npos) << name;
  }
  EXPECT_NE(text.find("# HELP process_cpu_seconds_total Total user and system CPU time spent in "
                      "seconds.\n"),
            std::string::npos);

  auto values = unlabelled_values(text);
  // Every process series must appear without labels.
  for (const auto& [name, type] : types) EXPECT_TRUE(values.contains(name)) << name;
  EXPECT_GE(values["process_cpu_seconds_total"], 0);
  EXPECT_GT(values["process_open_fds"], 2);  // at least stdin, stdout and stderr
  EXPECT_LE(values["process_open_fds"], values["process_max_fds"]);
  // Resident memory must exceed 1 MiB (1 << 20 = 1048576 bytes) and must not exceed virtual
  // memory.
  EXPECT_GT(values["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GE(values["process_virtual_memory_bytes"], values["process_resident_memory_bytes"]);
  // This test binary started before the test, and not days ago.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Start time is in seconds since the epoch. It must be at most one second after now and within
  // the last hour.
  EXPECT_LE(values["process_start_time_seconds"], now + 1);
  EXPECT_GT(values["process_start_time_seconds"], now - 3600);

  // Values are read at each scrape: a new descriptor shows in the next one.
  const int fd = ::dup(0);
  ASSERT_GE(fd, 0);
  // dup opens exactly one more descriptor, so the fresh scrape must report one more than the
  // earlier one. This holds only if nothing else opens or closes descriptors in between.
  EXPECT_EQ(unlabelled_values(registry.text())["process_open_fds"], values["process_open_fds"] + 1);
  ::close(fd);

  const auto again = register_build_and_process_metrics(registry);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Unable to register metrics");

  if (!has_promtool()) GTEST_SKIP() << "no promtool";
  const auto [status, output] = promtool_check(text);
  // These standard names must draw no lint, so only exit status 0 passes.
  EXPECT_EQ(status, 0) << output;
}

}  // namespace
}  // namespace zu_drel_antifraud_gateway::metrics
