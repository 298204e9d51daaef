#pragma once
// The shared services built at start-up and the app that every worker serves with them.

#include <memory>

#include "config/config.hpp"
#include "config/preprocessing_config.hpp"
#include "drel/lua/state.hpp"
#include "kafka/kafka_msg_sender.hpp"
#include "metrics/metrics.hpp"
#include "platform/http/client.hpp"
#include "platform/http/handler.hpp"

namespace boost::asio {
class io_context;
}

namespace zu_drel_antifraud_gateway::app {

// Owned here, created once on the main thread; they outlive the workers, which borrow them.
struct Services {
  std::shared_ptr<const config::ProxyConfig> config;
  std::shared_ptr<const config::PreprocessingConfigs> scripts;
  std::shared_ptr<const metrics::HttpMetrics> http_metrics;
  std::shared_ptr<const kafka::Producer> producer;
  std::shared_ptr<const metrics::AppMetrics> app_metrics;
};

// What belongs to one worker alone: its event loop, and what it keeps
// (platform::runtime::Worker::keep) before its app is built, so that it outlives the app and
// every task that borrows it.
struct WorkerState {
  boost::asio::io_context& loop;
  platform::http::Client& client;
  drel::lua::State& lua;
};

// The routes of the service behind the access log, behind the metrics middleware. Runs once
// per worker, with that worker's own state; the app owns the worker's decision context and
// back ends, which every message handler borrows.
platform::http::Handler make_app(const Services& services, const WorkerState& worker);

// The bounds on the metric labels that requests fill: the routed paths and the configured
// message types always get their own series.
metrics::CallerLabels caller_paths(const config::ProxyConfig& config);
metrics::CallerLabels caller_mt_ids(const config::ProxyConfig& config);

}  // namespace zu_drel_antifraud_gateway::app
