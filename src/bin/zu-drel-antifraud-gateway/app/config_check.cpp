/*
 * Runs start-up's settings loading with a Kafka step that only builds the client configuration. It
 * then compiles every preprocessing script in its own Lua state and, when either TLS variable is
 * set, loads the TLS context. The first failure comes back as start-up's StartupError; otherwise
 * the result is a one-line summary. Nothing binds a port or connects anywhere.
 */
#include "app/config_check.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <vector>

#include "app/https_listener.hpp"
#include "app/startup.hpp"
#include "kafka/producer.hpp"
#include "proxy/preprocessing.hpp"

namespace zu_drel_antifraud_gateway::app {
namespace {

// "1 worker", "2 workers".
std::string count(std::size_t n, const std::string& noun) {
  // Only 1 is singular: count(0, "worker") gives "0 workers".
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// Compiles each mtId's scripts, the mtIds in byte-wise order so that the first failure reported
// does not depend on hashing.
std::expected<void, StartupError> compile_scripts(const config::PreprocessingConfigs& scripts,
                                                  const drel::lua::StateOptions& options) {
  // A single Lua state serves every compile, and it is dropped on return.
  auto lua = proxy::create_lua_state(options);
  if (!lua) return std::unexpected(StartupError{"Unable to create Lua state " + lua.error(), ""});
  // Pointers to the map's keys avoid copying them; they stay valid because scripts is not modified
  // during the loop.
  std::vector<const std::string*> mt_ids;
  for (const auto& [mt_id, set] : scripts) mt_ids.push_back(&mt_id);
  // std::string's < compares bytes, so mtIds "b", "A" and "a" compile in the order "A", "a", "b".
  std::ranges::sort(mt_ids, [](const auto* a, const auto* b) { return *a < *b; });
  for (const std::string* mt_id : mt_ids) {
    for (const auto& [name, code] : scripts.at(*mt_id)) {
      // The first script that fails to compile stops the check. The error names the script and its
      // mtId and points at the preprocessing variable.
      if (auto compiled = lua->compile(name, code); !compiled) {
        return std::unexpected(StartupError{
            "Script `" + name + "` for mtId `" + *mt_id + "` does not compile: " + compiled.error(),
            std::string(config::PREPROCESSING_CONFIG_VARIABLE)});
      }
    }
  }
  return {};
}

std::size_t distinct_scripts(const config::PreprocessingConfigs& scripts) {
  // A script name used under several mtIds counts once. For example, "a" under two mtIds and "b"
  // under one give 2 scripts for 2 message types.
  std::set<std::string_view> names;
  for (const auto& [mt_id, set] : scripts) {
    for (const auto& [name, code] : set) names.insert(name);
  }
  return names.size();
}

}  // namespace

std::expected<std::string, StartupError> check_config() {
  // The Kafka step given to load_settings only builds the client configuration and passes its
  // error on as a string; no producer is created.
  auto settings = app::load_settings([]() -> std::expected<void, std::string> {
    auto built = kafka::client_config();
    if (!built) return std::unexpected(std::move(built.error()));
    return {};
  });
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (auto compiled = compile_scripts(settings->scripts, settings->lua_options); !compiled) {
    return std::unexpected(std::move(compiled.error()));
  }
  // Only presence is tested, so a variable set to an empty value still turns the TLS check on.
  const bool https =
      std::getenv("SSL_KEY_PATH") != nullptr || std::getenv("SSL_CERTIFICATE_PATH") != nullptr;
  if (https) {
    if (auto tls = load_tls_context(); !tls) return std::unexpected(std::move(tls.error()));
  }
  // For example, 3 customisation entries, 2 script names over 1 mtId, 4 workers and no TLS
  // variables give "Configuration OK: 3 message types, 2 preprocessing scripts for 1 message type,
  // 4 workers, HTTPS off".
  return "Configuration OK: " +
         count(settings->config.customization_configs.size(), "message type") + ", " +
         count(distinct_scripts(settings->scripts), "preprocessing script") + " for " +
         count(settings->scripts.size(), "message type") + ", " +
         count(settings->config.workers_count, "worker") + ", HTTPS " + (https ? "on" : "off");
}

}  // namespace zu_drel_antifraud_gateway::app
