#pragma once
// The part of start-up that reads and checks the environment, shared by serving and by the
// configuration check: it binds nothing, contacts nothing and starts no thread.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "config/preprocessing_config.hpp"
#include "drel/lua/state.hpp"
#include "metrics/metrics.hpp"
#include "platform/http/client.hpp"
#include "startup_error.hpp"

namespace zu_drel_antifraud_gateway::app {

struct Settings {
  config::ProxyConfig config;
  config::PreprocessingConfigs scripts;
  metrics::HttpMetrics http_metrics;
  std::shared_ptr<const metrics::AppMetrics> app_metrics;  // in the registry of http_metrics
  platform::http::ClientSettings client_settings;          // of every worker's client
  drel::lua::StateOptions lua_options;                     // of every worker's Lua state
};

// Start-up's Kafka step, which comes between the outbound client's settings and AppMetrics:
// serving creates the producer, the configuration check only builds the client's configuration.
// A failure is the text of kafka::create_producer.
using KafkaStep = std::function<std::expected<void, std::string>()>;

// Reads the settings and runs `kafka` in start-up order, the configuration's records in the
// scope "config" and the Kafka step's in the scope "kafka"; the first failure ends the reading.
std::expected<Settings, StartupError> load_settings(const KafkaStep& kafka);

}  // namespace zu_drel_antifraud_gateway::app
