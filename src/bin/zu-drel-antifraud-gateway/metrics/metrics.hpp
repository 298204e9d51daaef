#pragma once
// The gateway's metric families: those of the HTTP middleware, which creates the process's
// registry, the build and process series, and AppMetrics, the families the message handlers
// update.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/metrics/counter.hpp"
#include "platform/metrics/histogram.hpp"
#include "platform/metrics/registry.hpp"

namespace zu_drel_antifraud_gateway::metrics {

using platform::metrics::CounterFamily;
using platform::metrics::HistogramFamily;

// Distinct label values taken from requests that get series of their own, per family, unless
// METRICS_MAX_LABEL_VALUES says otherwise.
inline constexpr std::size_t DEFAULT_MAX_LABEL_VALUES = 1000;

// The bound on the series callers can create: per family, `max_values` distinct values of the
// labels that requests fill, besides the `known` ones, which always get their own series.
// Further values are counted under platform::metrics::OVERFLOW_LABEL_VALUE.
struct CallerLabels {
  std::size_t max_values = DEFAULT_MAX_LABEL_VALUES;
  std::vector<std::string> known;
};

// The registry and the middleware's two families registered in it, all labelled by
// endpoint, method and status.
struct HttpMetrics {
  std::shared_ptr<platform::metrics::Registry> registry;
  std::shared_ptr<CounterFamily> requests_total;               // api_http_requests_total
  std::shared_ptr<HistogramFamily> requests_duration_seconds;  // api_http_requests_duration_seconds
};

// Endpoint and method are the request's: `paths.known` are the routed paths; the methods of
// HTTP itself are always known.
std::expected<HttpMetrics, std::string> create_http_metrics(const CallerLabels& paths = {});

// Counts one request and observes its duration; `status` is the status code as finally sent.
void record_request(const HttpMetrics& metrics, std::string_view endpoint, std::string_view method,
                    unsigned status, double elapsed_seconds);

// build_info{version, commit} with the value 1, for telling which build each instance runs, and
// the standard process series (platform::metrics::register_process_families); fails with
// "Unable to register metrics".
std::expected<void, std::string> register_build_and_process_metrics(
    platform::metrics::Registry& registry);

// One handle per family, in the order of creation and registration.
struct AppMetrics {
  std::shared_ptr<CounterFamily> aml_proxy_service_errors;           // server, mt_id, endpoint
  std::shared_ptr<HistogramFamily> aml_proxy_timeouts;               // server, mt_id, endpoint
  std::shared_ptr<CounterFamily> aml_proxy_mt_ids;                   // mt_id
  std::shared_ptr<CounterFamily> aml_proxy_verdicts;                 // source, verdict, mt_id
  std::shared_ptr<HistogramFamily> tarn_proxy_lua_timeouts;          // mt_id
  std::shared_ptr<CounterFamily> tarn_proxy_dead_end_requests;       // cause, mt_id
  std::shared_ptr<CounterFamily> tarn_proxy_no_message_id;           // mt_id
  std::shared_ptr<CounterFamily> tarn_proxy_errors;                  // type, mt_id
  std::shared_ptr<HistogramFamily> tarn_proxy_kafka_writer_timeout;  // topic
};

// Creates and registers the families; fails with "Unable to create metrics counter",
// "Unable to create metrics histogram" or "Unable to register metrics". Every family with an
// mt_id label bounds it by `mt_ids`, whose `known` are the configured message types.
std::expected<std::shared_ptr<const AppMetrics>, std::string> create_app_metrics(
    platform::metrics::Registry& registry, const CallerLabels& mt_ids = {});

}  // namespace zu_drel_antifraud_gateway::metrics
