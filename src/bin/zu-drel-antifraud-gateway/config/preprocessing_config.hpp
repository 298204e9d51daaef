#pragma once
// Which Lua scripts preprocess the transactions of which message type.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zu_drel_antifraud_gateway::config {

// Script name to Lua source, in byte-wise name order: the order in which they run.
using ScriptSet = std::map<std::string, std::string>;

// mtId to its scripts; an mtId is present only with at least one script.
using PreprocessingConfigs = std::unordered_map<std::string, ScriptSet>;

inline constexpr std::string_view PREPROCESSING_CONFIG_VARIABLE = "PREPROCESSING_CONFIG";

// Reads PREPROCESSING_CONFIG_VARIABLE, or the file that PREPROCESSING_CONFIG_VARIABLE with "_FILE"
// names; an error stops the start-up.
std::expected<PreprocessingConfigs, std::string> load_config();

}  // namespace zu_drel_antifraud_gateway::config
