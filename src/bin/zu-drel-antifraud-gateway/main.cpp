// The gateway process: start-up in a fixed order, then serving until a signal stops it.

#include <cstdio>
#include <expected>
#include <memory>
#include <string>

#include "config.hpp"
#include "platform/log/log.hpp"
#include "preprocessing_config.hpp"

namespace zu_drel_antifraud_gateway {
namespace {

constexpr std::string_view TARGET = "zu_drel_antifraud_gateway";

namespace log = platform::log;

// Runs `step` with a logger whose records carry "scope" = `scope`.
template <class Step>
auto in_scope(std::string_view scope, Step step) {
  log::Scope guard(log::current().child({{"scope", scope}}));
  return step();
}

std::expected<void, std::string> start() {
  auto config = in_scope("config", config::load_proxy_config);
  if (!config) return std::unexpected(std::move(config.error()));
  const auto proxy_config = std::make_shared<const config::ProxyConfig>(std::move(*config));

  auto scripts = in_scope("config", preprocessing_config::load_config);
  if (!scripts) return std::unexpected(std::move(scripts.error()));
  const auto preprocessing_configs =
      std::make_shared<const preprocessing_config::PreprocessingConfigs>(std::move(*scripts));

  // The server does not exist yet: a successful start-up ends here.
  log::info(TARGET, "Configuration loaded; no server to start yet, stopping");
  return {};
}

}  // namespace
}  // namespace zu_drel_antifraud_gateway

int main() {
  auto logging = platform::log::init_logger();
  if (!logging) {
    std::fprintf(stderr, "Error: %s\n", logging.error().c_str());
    return 1;
  }
  if (auto started = zu_drel_antifraud_gateway::start(); !started) {
    std::fprintf(stderr, "Error: %s\n", started.error().c_str());
    return 1;
  }
  return 0;
}
