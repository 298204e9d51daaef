/*
 * Reads the preprocessing document, a JSON array of entries each giving mtIds and named Lua
 * scripts, into a map from mtId to its script set. Entries with no scripts are skipped with a
 * warning, so every mtId kept has at least one script. An mtId in several entries gets the union
 * of their scripts, and a script name repeated for one mtId stops the load. An empty result is
 * only a warning.
 */
#include "config/preprocessing_config.hpp"

#include <vector>

#include "drel/config_document.hpp"
#include "platform/json/record.hpp"
#include "platform/text/debug.hpp"

namespace zu_drel_antifraud_gateway::config {
namespace {

constexpr std::string_view TARGET = "zu_drel_antifraud_gateway::preprocessing_config";

struct PreprocessingConfigSchema {
  std::vector<std::string> mt_ids;
  ScriptSet scripts;  // a name given twice keeps the later text
};

}  // namespace
}  // namespace zu_drel_antifraud_gateway::config

template <>
struct platform::json::Read<zu_drel_antifraud_gateway::config::PreprocessingConfigSchema> {
  using Schema = zu_drel_antifraud_gateway::config::PreprocessingConfigSchema;
  static std::expected<Schema, Error> from(Reader& r) {
    return read_record<Schema>(
        r, "PreprocessingConfigSchema",
        {field<&Schema::mt_ids>("mtIds"), field<&Schema::scripts>("scripts")});
  }
};

namespace zu_drel_antifraud_gateway::config {
namespace {

// Adds `scripts` to the set of `mt_id`; a script name the set already has is an error.
std::expected<void, std::string> add_scripts(PreprocessingConfigs& configs,
                                             const std::string& mt_id, const ScriptSet& scripts) {
  // try_emplace copies `scripts` only when the mtId is new, and the first entry for an mtId needs
  // no checking.
  auto [entry, added] = configs.try_emplace(mt_id, scripts);
  if (added) return {};
  ScriptSet& existing = entry->second;
  // Both sets are in name order, so the first shared name found is the smallest.
  for (const auto& [name, source] : existing) {
    // Every shared name is looked for before anything is inserted, so a failure leaves the
    // existing set as it was.
    if (scripts.contains(name)) {
      return std::unexpected("Script " + name + " for " + mt_id + " is already loaded");
    }
  }
  existing.insert(scripts.begin(), scripts.end());
  return {};
}

}  // namespace

std::expected<PreprocessingConfigs, std::string> load_config() {
  auto entries = drel::config::env_get_json_document<std::vector<PreprocessingConfigSchema>>(
      PREPROCESSING_CONFIG_VARIABLE);
  if (!entries) return std::unexpected(std::move(entries.error()));

  PreprocessingConfigs configs;
  for (const auto& entry : *entries) {
    if (entry.scripts.empty()) {
      platform::log::warn(TARGET,
                          "Empty scripts list for " + platform::text::debug_list(entry.mt_ids));
      continue;
    }
    // An mtId listed twice in one entry collides with itself: mtIds ["X", "X"] with script "a"
    // fails as "Script a for X is already loaded".
    for (const auto& mt_id : entry.mt_ids) {
      if (auto added = add_scripts(configs, mt_id, entry.scripts); !added) {
        return std::unexpected(std::move(added.error()));
      }
    }
  }
  // Unlike the customization config, having no preprocessing at all is allowed and returns the
  // empty map.
  if (configs.empty()) {
    platform::log::warn(TARGET, "No preprocessing configs loaded.");
    return configs;
  }
  std::vector<std::string> mt_ids;
  for (const auto& [mt_id, scripts] : configs) mt_ids.push_back(mt_id);
  platform::log::info(TARGET, "Preprocessing configs loaded for message type ids: " +
                                  platform::text::debug_list(mt_ids));
  return configs;
}

}  // namespace zu_drel_antifraud_gateway::config
