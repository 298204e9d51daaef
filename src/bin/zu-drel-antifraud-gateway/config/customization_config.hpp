#pragma once
// The per-mtId routing: which back ends score a message type, within what time limit,
// where its mirror copy goes, and how verdicts and TARN statuses translate.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/org_id_definition.hpp"
#include "drel/dm.hpp"
#include "drel/tarn/merge.hpp"

namespace zu_drel_antifraud_gateway::config {

inline constexpr std::string_view DEFAULT_URL_SCHEMA = "http";

// TARN status to verdict, ascending by status, each status once.
using StatusToVerdict = drel::tarn::StatusToVerdict;

struct TarnConfig {
  std::string url;  // "http://host:port", no path
  std::optional<StatusToVerdict> status_to_verdict;
  bool operator==(const TarnConfig&) const = default;
};

struct DmConfigSchema {
  std::optional<drel::dm::VerdictsMapping> verdict_to_status;
  bool operator==(const DmConfigSchema&) const = default;
};

struct CustomizationConfig {
  std::optional<TarnConfig> tarn;
  std::optional<TarnConfig> mirroring_tarn;
  config::OrgIdDefinition org_id_definition;
  std::chrono::milliseconds ext_service_timeout{0};
  std::optional<DmConfigSchema> dm;
  bool operator==(const CustomizationConfig&) const = default;
};

using CustomizationConfigs = std::unordered_map<std::string, CustomizationConfig>;

inline constexpr std::string_view CUSTOMIZATION_CONFIG_VARIABLE = "CUSTOMIZATION_CONFIG";

// Reads CUSTOMIZATION_CONFIG_VARIABLE, or the file that CUSTOMIZATION_CONFIG_VARIABLE with "_FILE"
// names; an error stops the start-up.
std::expected<CustomizationConfigs, std::string> load_customization_configs();

}  // namespace zu_drel_antifraud_gateway::config
