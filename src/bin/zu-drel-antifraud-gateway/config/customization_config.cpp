/*
 * Turns the customization document, a JSON array of entries, into a map from mtId to its routing.
 * The Read specialisations parse each entry into schema records. load_customization_configs then
 * rejects any mtId listed twice, warns of mtIds with neither TARN nor DM, expands each entry into
 * one map item per mtId, refuses an empty result and logs how the mtIds divide. The duplicate
 * check must run before the expansion, because emplace there would keep the first entry's routing
 * and silently drop the later one.
 */
#include "config/customization_config.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "drel/config_document.hpp"
#include "platform/json/record.hpp"
#include "platform/text/debug.hpp"
#include "platform/text/integer.hpp"

namespace zu_drel_antifraud_gateway::config {
namespace {

constexpr std::string_view TARGET = "zu_drel_antifraud_gateway::customization_config";

namespace log = platform::log;
using platform::text::debug_list;

// One entry of the document: every mtId it lists gets a copy of the same record.
// {"0": "OK", "2": "BLOCK"}: status codes as decimal strings; a repeated code replaces the
// earlier verdict.
struct StatusToVerdictSchema {
  StatusToVerdict pairs;
};

struct TarnConfigSchema {
  std::string host;
  std::uint16_t port = 0;
  std::optional<StatusToVerdictSchema> status_to_verdict;
};

struct CustomizationConfigSchema {
  std::vector<std::string> mt_ids;
  std::uint64_t ext_service_timeout_ms = 0;
  std::optional<TarnConfigSchema> tarn;
  std::optional<TarnConfigSchema> mirroring_tarn;
  config::OrgIdDefinition org_id_definition;
  std::optional<DmConfigSchema> dm;
};

}  // namespace
}  // namespace zu_drel_antifraud_gateway::config

namespace platform::json {

using zu_drel_antifraud_gateway::config::CustomizationConfigSchema;
using zu_drel_antifraud_gateway::config::DmConfigSchema;
using zu_drel_antifraud_gateway::config::StatusToVerdictSchema;
using zu_drel_antifraud_gateway::config::TarnConfigSchema;

template <>
struct Read<StatusToVerdictSchema> {
  static std::expected<StatusToVerdictSchema, Error> from(Reader& r) {
    if (auto begun = detail::begin_object(r, "a map"); !begun)
      return std::unexpected(begun.error());
    // A std::map keyed by the parsed code keeps the result ascending by status, with each status
    // once, whatever order the keys have in the document: {"2": "BLOCK", "0": "OK"} comes out as
    // 0, then 2.
    std::map<std::uint8_t, drel::dm::TxVerdict> by_status;
    for (;;) {
      const auto key = detail::next_key(r);
      if (!key) return std::unexpected(key.error());
      // An empty key means no member remains in the object, which ends the loop.
      if (!*key) break;
      // The key is parsed before its value is read, so a bad code such as "256" or "-1" fails
      // before the verdict is looked at.
      const auto status = text::parse_unsigned<std::uint8_t>(**key);
      if (!status) {
        return std::unexpected(
            r.error("invalid status code `" + std::string(**key) +
                    "`, expected a decimal from 0 to 255: " + std::string(status.error())));
      }
      auto verdict = read<drel::dm::TxVerdict>(r);
      if (!verdict) return std::unexpected(verdict.error());
      by_status.insert_or_assign(*status, *verdict);
    }
    return StatusToVerdictSchema{{by_status.begin(), by_status.end()}};
  }
};

template <>
struct Read<TarnConfigSchema> {
  static std::expected<TarnConfigSchema, Error> from(Reader& r) {
    return read_record<TarnConfigSchema>(
        r, "TarnConfigSchema",
        {field<&TarnConfigSchema::host>("host"), field<&TarnConfigSchema::port>("port"),
         field<&TarnConfigSchema::status_to_verdict>("statusToVerdict")});
  }
};

template <>
struct Read<DmConfigSchema> {
  static std::expected<DmConfigSchema, Error> from(Reader& r) {
    return read_record<DmConfigSchema>(
        r, "DmConfigSchema", {field<&DmConfigSchema::verdict_to_status>("verdictToStatus")});
  }
};

template <>
struct Read<CustomizationConfigSchema> {
  static std::expected<CustomizationConfigSchema, Error> from(Reader& r) {
    return read_record<CustomizationConfigSchema>(
        r, "CustomizationConfigSchema",
        {field<&CustomizationConfigSchema::mt_ids>("mtIds"),
         field<&CustomizationConfigSchema::ext_service_timeout_ms>("extServiceTimeoutMs"),
         field<&CustomizationConfigSchema::tarn>("tarn"),
         field<&CustomizationConfigSchema::mirroring_tarn>("mirroringTarn"),
         field<&CustomizationConfigSchema::org_id_definition>("orgIdDefinition"),
         field<&CustomizationConfigSchema::dm>("dm")});
  }
};

}  // namespace platform::json

namespace zu_drel_antifraud_gateway::config {
namespace {

// Fails on the first mtId met a second time, whether it repeats within one entry or across
// entries, and logs it. The set holds views into `entries`, which outlives it.
std::expected<void, std::string> check_dup_mtid(
    const std::vector<CustomizationConfigSchema>& entries) {
  std::unordered_set<std::string_view> seen;
  for (const auto& entry : entries) {
    for (const auto& mt_id : entry.mt_ids) {
      if (!seen.insert(mt_id).second) {
        log::error(TARGET, "Duplicated mt id " + mt_id + " in customization config");
        return std::unexpected("Duplicated mt id");
      }
    }
  }
  return {};
}

// Only tarn and dm count here, so an entry with just mirroringTarn is still a dead end. This warns
// once with every such mtId and never fails.
void check_dead_ends(const std::vector<CustomizationConfigSchema>& entries) {
  std::vector<std::string> dead_ends;
  for (const auto& entry : entries) {
    if (!entry.tarn && !entry.dm) {
      dead_ends.insert(dead_ends.end(), entry.mt_ids.begin(), entry.mt_ids.end());
    }
  }
  if (!dead_ends.empty()) {
    log::warn(TARGET, "Dead end mtids " + debug_list(dead_ends) + " in customization config");
  }
}

std::optional<TarnConfig> build_tarn(const std::optional<TarnConfigSchema>& schema) {
  if (!schema) return std::nullopt;
  return TarnConfig{
      std::string(DEFAULT_URL_SCHEMA) + "://" + schema->host + ":" + std::to_string(schema->port),
      schema->status_to_verdict ? std::optional<StatusToVerdict>(schema->status_to_verdict->pairs)
                                : std::nullopt};
}

// Takes the entries by value so that each mtId string can be moved into the map, and every mtId of
// an entry gets a copy of the same config. emplace leaves an existing key untouched, which is why
// check_dup_mtid must have passed first.
CustomizationConfigs build_configs(std::vector<CustomizationConfigSchema> entries) {
  CustomizationConfigs configs;
  for (auto& entry : entries) {
    const CustomizationConfig config{
        build_tarn(entry.tarn), build_tarn(entry.mirroring_tarn), entry.org_id_definition,
        drel::config::duration_from<std::chrono::milliseconds>(entry.ext_service_timeout_ms),
        entry.dm};
    for (auto& mt_id : entry.mt_ids) configs.emplace(std::move(mt_id), config);
  }
  return configs;
}

// The mtIds of the map that satisfy `in_class`, sorted byte-wise, in list form.
template <class Predicate>
std::string sorted_list(const CustomizationConfigs& configs, Predicate in_class) {
  std::vector<std::string> mt_ids;
  for (const auto& [mt_id, config] : configs) {
    if (in_class(config)) mt_ids.push_back(mt_id);
  }
  std::sort(mt_ids.begin(), mt_ids.end());
  return debug_list(mt_ids);
}

void log_summary(const CustomizationConfigs& configs) {
  const auto all = [](const CustomizationConfig&) { return true; };
  const auto both = [](const CustomizationConfig& c) { return c.tarn && c.dm; };
  const auto tarn_only = [](const CustomizationConfig& c) { return c.tarn && !c.dm; };
  const auto dm_only = [](const CustomizationConfig& c) { return !c.tarn && c.dm; };
  // A DM block with no verdictToStatus, or a TARN block with no statusToVerdict, is listed as
  // ignoring that verdict. The same mtId also appears in its routing class above.
  const auto ignore_dm = [](const CustomizationConfig& c) {
    return c.dm && !c.dm->verdict_to_status;
  };
  const auto ignore_tarn = [](const CustomizationConfig& c) {
    return c.tarn && !c.tarn->status_to_verdict;
  };
  log::info(TARGET,
            "Customization configs loaded for message type ids: " + sorted_list(configs, all) +
                "\nDM and TARN mtids: " + sorted_list(configs, both) +
                "\nTARN only mtids: " + sorted_list(configs, tarn_only) +
                "\nDM only mtids: " + sorted_list(configs, dm_only) +
                "\nIgnore DM verdict mtids: " + sorted_list(configs, ignore_dm) +
                "\nIgnore TARN verdict mtids: " + sorted_list(configs, ignore_tarn) + "\n");
}

}  // namespace

std::expected<CustomizationConfigs, std::string> load_customization_configs() {
  auto entries = drel::config::env_get_json_document<std::vector<CustomizationConfigSchema>>(
      CUSTOMIZATION_CONFIG_VARIABLE);
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (auto unique = check_dup_mtid(*entries); !unique) return std::unexpected(unique.error());
  check_dead_ends(*entries);
  CustomizationConfigs configs = build_configs(std::move(*entries));
  // The map is empty when the array is empty or when every entry lists no mtIds. This is an error
  // rather than a warning because every transaction would then be a dead end.
  if (configs.empty()) {
    log::error(TARGET,
               "No customization configs loaded. All transactions will be errored as a dead end");
    return std::unexpected("Custom config is empty");
  }
  log_summary(configs);
  return configs;
}

}  // namespace zu_drel_antifraud_gateway::config
