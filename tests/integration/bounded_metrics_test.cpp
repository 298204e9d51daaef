// A caller sending ever new message types must not grow the gateway's memory or its scrape
// without end: past the label limit their series are shared, while the configured message
// types keep their own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "gateway.hpp"
#include "observation.hpp"

namespace {

using test_support::Gateway;
using test_support::Labels;
using test_support::series_value;

constexpr std::string_view V3 = "/api/v3/message";
constexpr std::size_t REQUESTS = 100'000;
constexpr std::size_t CONNECTIONS = 8;
constexpr std::size_t LIMIT = 500;

std::string v3(const std::string& mt_id, std::size_t i) {
  return R"({"messageTypeId":")" + mt_id + R"(","orgId":1,"messageId":"b-)" + std::to_string(i) +
         R"(","unixTimestampMs":1715930130123,"timezoneId":"Europe/Moscow","payload":{}})";
}

// Every request of the run gets its own unknown message type; unknown types are dead ends,
// answered without a back end.
std::map<int, std::size_t> post_distinct_unknown_types(std::uint16_t port) {
  std::vector<std::future<std::map<int, std::size_t>>> connections;
  for (std::size_t c = 0; c < CONNECTIONS; ++c) {
    connections.push_back(std::async(std::launch::async, [port, c] {
      return test_support::post_each_keeping_connection(
          port, V3, REQUESTS / CONNECTIONS, [c](std::size_t i) {
            return v3("unknown-" + std::to_string(c) + "-" + std::to_string(i), i);
          });
    }));
  }
  std::map<int, std::size_t> statuses;
  for (auto& connection : connections) {
    for (const auto& [status, count] : connection.get()) statuses[status] += count;
  }
  return statuses;
}

TEST(BoundedMetrics, DistinctUnknownMessageTypesKeepMemoryAndScrapeBounded) {
  test_support::Env env = test_support::gateway_env();
  env["WORKERS_COUNT"] = "2";
  // The dead ends' per-request records would only cost time here; the limit's Warning stays.
  env["LOG_FILTER"] = "platform::metrics=warn";
  env["METRICS_MAX_LABEL_VALUES"] = std::to_string(LIMIT);
  Gateway gateway(env);
  ASSERT_TRUE(gateway.serving());
  const long rss_before = gateway.process().resident_kib();
  ASSERT_GT(rss_before, 0);

  EXPECT_EQ(post_distinct_unknown_types(gateway.port()),
            (std::map<int, std::size_t>{{200, REQUESTS}}));
  // A configured message type sent after the limit is spent keeps a series of its own.
  EXPECT_EQ(test_support::http_request(gateway.port(), "POST", V3, v3("dead", 0)).status, 200);

  const long rss_after = gateway.process().resident_kib();
  const std::string scrape = test_support::http_request(gateway.port(), "GET", "/metrics").body;
  const double growth_mib = static_cast<double>(rss_after - rss_before) / 1024;
  std::printf(
      "%zu distinct unknown message types: RSS %+.1f MiB (%.1f to %.1f MiB), scrape %.1f KiB\n",
      REQUESTS, growth_mib, rss_before / 1024.0, rss_after / 1024.0,
      static_cast<double>(scrape.size()) / 1024);
  // Unbounded, the same run grew the process by 35 MiB and the scrape to 12.6 MiB.
  EXPECT_LT(growth_mib, 16.0);
  EXPECT_LT(scrape.size(), std::size_t{1} << 20);

  EXPECT_EQ(series_value(scrape, "aml_proxy_mt_ids_counter", Labels{{"mt_id", "__overflow__"}}),
            REQUESTS - LIMIT);
  EXPECT_EQ(series_value(scrape, "tarn_proxy_dead_end_requests_counter",
                         Labels{{"cause", "config"}, {"mt_id", "__overflow__"}}),
            REQUESTS - LIMIT);
  EXPECT_EQ(series_value(scrape, "aml_proxy_mt_ids_counter", Labels{{"mt_id", "dead"}}), 1);
  EXPECT_EQ(series_value(scrape, "tarn_proxy_dead_end_requests_counter",
                         Labels{{"cause", "config"}, {"mt_id", "dead"}}),
            1);

  ASSERT_EQ(gateway.stop(), 0);
  // One Warning per family whose limit was reached, however many values it refused.
  const auto lines = gateway.process().out_lines();
  for (const std::string family :
       {"aml_proxy_mt_ids_counter", "tarn_proxy_dead_end_requests_counter"}) {
    const std::string message = R"({"message":"Metric family )" + family + " takes at most " +
                                std::to_string(LIMIT) +
                                " distinct values of mt_id, each of at most 256 bytes; further "
                                "values are counted as __overflow__\"";
    EXPECT_EQ(std::ranges::count_if(
                  lines, [&](const std::string& line) { return line.starts_with(message); }),
              1)
        << family;
  }
}

}  // namespace
