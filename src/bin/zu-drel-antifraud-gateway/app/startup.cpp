/*
 * Loads start-up's settings in a fixed order. The order is: the two configuration documents, HTTP
 * metrics plus build and process metrics on their registry, HTTP client settings, the caller's
 * Kafka step, app metrics on the same registry, and finally the worker count. Each step returns on
 * its first failure, so the configuration check and start-up report the same first error. Scoped
 * loggers tag the records of the configuration and Kafka steps.
 */
#include "app/startup.hpp"

#include <string>

#include "app/app.hpp"
#include "platform/log/log.hpp"
#include "proxy/preprocessing.hpp"

namespace zu_drel_antifraud_gateway::app {
namespace {

// The records belong to the start-up of the process.
constexpr std::string_view TARGET = "zu_drel_antifraud_gateway";

// On success both documents are moved into Settings.
struct Documents {
  config::ProxyConfig config;
  config::PreprocessingConfigs scripts;
};

// The configuration's own steps, whose records carry "scope" = "config".
std::expected<Documents, StartupError> read_documents() {
  // The scope lasts until the function returns, so records from both loaders carry "scope" =
  // "config", and the metrics steps are outside it.
  platform::log::Scope scope(platform::log::current().child({{"scope", "config"}}));
  auto config = config::load_proxy_config();
  if (!config) return std::unexpected(std::move(config.error()));
  // load_config's error is a bare string, so it is paired here with the preprocessing variable.
  // load_proxy_config already returns a StartupError.
  auto scripts = config::load_config();
  if (!scripts) {
    return std::unexpected(StartupError{std::move(scripts.error()),
                                        std::string(config::PREPROCESSING_CONFIG_VARIABLE)});
  }
  return Documents{std::move(*config), std::move(*scripts)};
}

// The Kafka step's own records carry "scope" = "kafka"; its failure's record does not.
std::expected<void, std::string> in_kafka_scope(const KafkaStep& kafka) {
  // The scope ends when kafka returns, so the failure record that load_settings writes afterwards
  // is outside it.
  platform::log::Scope scope(platform::log::current().child({{"scope", "kafka"}}));
  return kafka();
}

}  // namespace

std::expected<Settings, StartupError> load_settings(const KafkaStep& kafka) {
  auto documents = read_documents();
  if (!documents) return std::unexpected(std::move(documents.error()));
  const config::ProxyConfig& config = documents->config;
  // caller_paths reads the configuration, which is why the documents must load first.
  auto http_metrics = metrics::create_http_metrics(caller_paths(config));
  if (!http_metrics) return std::unexpected(StartupError{std::move(http_metrics.error()), ""});
  // Build and process metrics go on the HTTP metrics' registry, which create_app_metrics also uses
  // below.
  if (auto registered = metrics::register_build_and_process_metrics(*http_metrics->registry);
      !registered) {
    return std::unexpected(StartupError{std::move(registered.error()), ""});
  }
  auto client_settings = platform::http::read_client_settings(config.connection_timeout);
  // The configured back-end limit replaces the max_body_bytes that read_client_settings produced.
  client_settings.max_body_bytes = config.backend_response_max_bytes;
  if (auto done = in_kafka_scope(kafka); !done) {
    platform::log::error(TARGET, "Unable to initialise Kafka producer", {{"error", done.error()}});
    return std::unexpected(StartupError{std::move(done.error()), ""});
  }
  auto app_metrics = metrics::create_app_metrics(*http_metrics->registry, caller_mt_ids(config));
  if (!app_metrics) return std::unexpected(StartupError{std::move(app_metrics.error()), ""});
  // The worker count is checked last. A zero count is therefore reported only after every earlier
  // step passes; with WORKERS_COUNT at 0 and a broken Kafka configuration, Kafka's error is the
  // one reported.
  if (config.workers_count == 0) {
    return std::unexpected(StartupError{"workers must be greater than 0", "WORKERS_COUNT"});
  }
  return Settings{std::move(documents->config), std::move(documents->scripts),
                  std::move(*http_metrics),     std::move(*app_metrics),
                  std::move(client_settings),   proxy::lua_state_options()};
}

}  // namespace zu_drel_antifraud_gateway::app
