/*
 * Creates the gateway's metric families and registers them in one Registry. create_http_metrics
 * makes that registry, with the request counter and the duration histogram.
 * register_build_and_process_metrics adds build_info and the process series to it.
 * create_app_metrics fills AppMetrics from a table of member-pointer slots. Every family passes
 * through registered(), which turns a failure to create or to register into a fixed message. Label
 * limits bound the series that requests can add: endpoints by the routed paths, methods by HTTP's
 * own, and mt_id by the configured message types plus the handlers' own values.
 */
#include "metrics/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <variant>
#include <vector>

#include "platform/build_info/build_info.hpp"
#include "platform/metrics/process_families.hpp"
#include "platform/metrics/sampled.hpp"

namespace zu_drel_antifraud_gateway::metrics {
namespace {

using platform::metrics::Descriptor;
using platform::metrics::LabelLimit;
using platform::metrics::Registry;
using platform::metrics::SampledFamily;

// These texts are the only errors returned here; registered() drops the cause that creation
// reported.
constexpr std::string_view CREATE_COUNTER_FAILED = "Unable to create metrics counter";
constexpr std::string_view CREATE_HISTOGRAM_FAILED = "Unable to create metrics histogram";
constexpr std::string_view REGISTER_FAILED = "Unable to register metrics";

// Seconds; uneven on purpose: just below the whole seconds, and 2.1 just above 2.0.
const std::vector<double> APP_BUCKETS = {0.01, 0.05, 0.1,  0.2,  0.3, 0.4, 0.5,  0.6,
                                         0.7,  0.8,  0.9,  0.95, 1.0, 1.1, 1.3,  1.5,
                                         1.7,  1.9,  1.95, 2.0,  2.1, 2.5, 2.95, 3.5};
// Upper bounds in seconds for request durations, from 5 ms to 10 s.
const std::vector<double> HTTP_BUCKETS = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// The methods HTTP defines (RFC 9110 section 9, and PATCH of RFC 5789); a client may send any
// other token as a method, and each counts against the limit.
const std::vector<std::string> HTTP_METHODS = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                               "CONNECT", "OPTIONS", "TRACE", "PATCH"};

// The mt_id values the handlers themselves use: "" for the totals and a message without a
// type, "None" for a transaction that did not parse.
const std::vector<std::string> OWN_MT_IDS = {"", "None"};

// Joins the two parts with an underscore, so ("api", "http_requests_total") gives
// api_http_requests_total.
Descriptor descriptor(std::string_view name_space, std::string_view name, std::string_view help,
                      std::vector<std::string> label_names) {
  return {std::string(name_space) + "_" + std::string(name), std::string(help),
          std::move(label_names)};
}

// Hands back the family only when it was created and the registry accepted it. Each failure yields
// its fixed message and drops the family.
template <typename F>
std::expected<std::shared_ptr<F>, std::string> registered(
    Registry& registry, std::expected<std::shared_ptr<F>, std::string> created,
    std::string_view create_failed) {
  if (!created) return std::unexpected(std::string(create_failed));
  if (!registry.register_family(*created)) return std::unexpected(std::string(REGISTER_FAILED));
  return created;
}

std::expected<std::shared_ptr<CounterFamily>, std::string> add_counter(
    Registry& registry, Descriptor d, std::optional<LabelLimit> limit) {
  return registered(registry, CounterFamily::create(std::move(d), std::move(limit)),
                    CREATE_COUNTER_FAILED);
}

// Unlike add_counter, this also takes the bucket bounds, which are passed to
// HistogramFamily::create.
std::expected<std::shared_ptr<HistogramFamily>, std::string> add_histogram(
    Registry& registry, Descriptor d, const std::vector<double>& bounds,
    std::optional<LabelLimit> limit) {
  return registered(registry, HistogramFamily::create(std::move(d), bounds, std::move(limit)),
                    CREATE_HISTOGRAM_FAILED);
}

// The limit of an application family: on its mt_id label, when it has one.
std::optional<LabelLimit> mt_id_limit(const std::vector<std::string>& label_names,
                                      const CallerLabels& mt_ids) {
  // Families without an mt_id label get no limit, for example tarn_proxy_kafka_writer_timeout,
  // which is labelled only by topic.
  if (std::ranges::find(label_names, "mt_id") == label_names.end()) return std::nullopt;
  // A copy, because the same mt_ids serves every family in create_app_metrics.
  std::vector<std::string> known = mt_ids.known;
  // Adds "" and "None" to the known values, so they always get their own series and never use up
  // max_values.
  known.insert(known.end(), OWN_MT_IDS.begin(), OWN_MT_IDS.end());
  // The limit names only mt_id: beyond the known values, at most max_values further distinct
  // values get series.
  return LabelLimit{{{"mt_id", std::move(known)}}, mt_ids.max_values};
}

using CounterSlot = std::shared_ptr<CounterFamily> AppMetrics::*;
using HistogramSlot = std::shared_ptr<HistogramFamily> AppMetrics::*;

// One row of create_app_metrics' table. The type of the member pointer held in slot decides
// between a counter and a histogram; the other fields make up its descriptor.
struct AppFamily {
  std::variant<CounterSlot, HistogramSlot> slot;
  std::string_view name_space;
  std::string_view name;
  std::string_view help;
  std::vector<std::string> label_names;
};

}  // namespace

std::expected<HttpMetrics, std::string> create_http_metrics(const CallerLabels& paths) {
  const std::vector<std::string> labels = {"endpoint", "method", "status"};
  const LabelLimit limit{{{"endpoint", paths.known}, {"method", HTTP_METHODS}}, paths.max_values};
  // Both family handles stay null until both families are created, so a failure never hands out
  // half-filled metrics.
  HttpMetrics metrics{std::make_shared<Registry>(), nullptr, nullptr};
  auto total = add_counter(
      *metrics.registry,
      descriptor("api", "http_requests_total", "Total number of HTTP requests", labels), limit);
  if (!total) return std::unexpected(std::move(total.error()));
  auto duration =
      add_histogram(*metrics.registry,
                    descriptor("api", "http_requests_duration_seconds",
                               "HTTP request duration in seconds for all requests", labels),
                    HTTP_BUCKETS, limit);
  // If the counter registered but the histogram failed, the error is returned and the registry
  // holding the counter goes with the discarded metrics.
  if (!duration) return std::unexpected(std::move(duration.error()));
  metrics.requests_total = std::move(*total);
  metrics.requests_duration_seconds = std::move(*duration);
  return metrics;
}

void record_request(const HttpMetrics& metrics, std::string_view endpoint, std::string_view method,
                    unsigned status, double elapsed_seconds) {
  // The status is written as decimal digits into a stack buffer, and the view covers only the
  // digits written: 200 gives "200".
  char digits[8];
  const std::string_view code(digits, std::to_chars(digits, digits + sizeof digits, status).ptr);
  // Both families get the same label triple, so each count series matches a duration series.
  metrics.requests_total->with({endpoint, method, code}).increment();
  metrics.requests_duration_seconds->with({endpoint, method, code}).observe(elapsed_seconds);
}

std::expected<void, std::string> register_build_and_process_metrics(Registry& registry) {
  // A sampled gauge: its value comes from the callback, here always 1.0, and version and commit
  // are fixed as its label values.
  auto build_info = SampledFamily::create(
      {"build_info",
       "The running build: always 1, labelled by its version and git commit",
       {"version", "commit"}},
      SampledFamily::Type::Gauge,
      {std::string(platform::build_info::version()), std::string(platform::build_info::commit())},
      [] { return 1.0; });
  // Short-circuits: a failed create skips registration, and a failed build_info registration skips
  // the process families. Every failure gives the same message.
  if (!build_info || !registry.register_family(std::move(*build_info)) ||
      !platform::metrics::register_process_families(registry)) {
    return std::unexpected(std::string(REGISTER_FAILED));
  }
  return {};
}

std::expected<std::shared_ptr<const AppMetrics>, std::string> create_app_metrics(
    Registry& registry, const CallerLabels& mt_ids) {
  // clang-format off
  const AppFamily families[] = {
      {&AppMetrics::aml_proxy_service_errors, "aml_proxy_service_errors", "counter",
       "Request errors", {"server", "mt_id", "endpoint"}},
      {&AppMetrics::aml_proxy_timeouts, "aml_proxy_timeouts", "seconds",
       "Request timeouts", {"server", "mt_id", "endpoint"}},
      {&AppMetrics::aml_proxy_mt_ids, "aml_proxy_mt_ids", "counter",
       "Message type Ids", {"mt_id"}},
      {&AppMetrics::aml_proxy_verdicts, "aml_proxy_verdicts", "counter",
       "Verdict value and source", {"source", "verdict", "mt_id"}},
      {&AppMetrics::tarn_proxy_lua_timeouts, "tarn_proxy_lua_timeouts", "seconds",
       "Lua timeouts", {"mt_id"}},
      {&AppMetrics::tarn_proxy_dead_end_requests, "tarn_proxy_dead_end_requests", "counter",
       "Dead end requests", {"cause", "mt_id"}},
      {&AppMetrics::tarn_proxy_no_message_id, "tarn_proxy_no_message_id", "counter",
       "No message Id", {"mt_id"}},
      {&AppMetrics::tarn_proxy_errors, "tarn_proxy_errors", "counter",
       "App errors", {"type", "mt_id"}},
      {&AppMetrics::tarn_proxy_kafka_writer_timeout, "tarn_proxy_kafka_writer_timeout", "seconds",
       "Kafka writer timeout", {"topic"}},
  };
  // clang-format on
  auto metrics = std::make_shared<AppMetrics>();
  // Rows are handled in table order. std::visit then instantiates the lambda for the
  // member-pointer type held in the variant.
  for (const AppFamily& f : families) {
    // The row's name_space and name are joined: "aml_proxy_timeouts" and "seconds" give
    // aml_proxy_timeouts_seconds.
    Descriptor d = descriptor(f.name_space, f.name, f.help, f.label_names);
    std::optional<LabelLimit> limit = mt_id_limit(f.label_names, mt_ids);
    const auto added = std::visit(
        [&](auto slot) -> std::expected<void, std::string> {
          auto family = [&] {
            // Chosen at compile time for each alternative, so a counter slot calls only
            // add_counter. Every application histogram uses APP_BUCKETS.
            if constexpr (std::is_same_v<decltype(slot), CounterSlot>) {
              return add_counter(registry, std::move(d), std::move(limit));
            } else {
              return add_histogram(registry, std::move(d), APP_BUCKETS, std::move(limit));
            }
          }();
          // On success, the family is stored through the member pointer:
          // &AppMetrics::aml_proxy_mt_ids sets metrics->aml_proxy_mt_ids.
          if (!family) return std::unexpected(std::move(family.error()));
          (*metrics).*slot = std::move(*family);
          return {};
        },
        f.slot);
    // Stops at the first failure. Families already registered stay in the registry, while the
    // partly filled AppMetrics is discarded.
    if (!added) return std::unexpected(added.error());
  }
  // Returned as a pointer to const, so holders can use the handles but cannot reseat them.
  return metrics;
}

}  // namespace zu_drel_antifraud_gateway::metrics
