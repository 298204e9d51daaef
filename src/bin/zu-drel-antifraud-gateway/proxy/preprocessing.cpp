/*
 * Builds the workers' Lua states and runs a message type's preprocessing scripts over a
 * transaction's payload. preprocess_message installs the hash, rx and string libraries on the
 * given state, and then run_preprocessing_scripts opens a base-library scope that gives the
 * scripts the payload and a result map to record into. After the scripts have run, the recorded
 * fields are merged into the payload, and no existing member is replaced. A failing script or a
 * clashing field only sets Outcome::failed; a library that cannot be installed ends the call with
 * an error.
 */
#include "proxy/preprocessing.hpp"

#include <cstdint>
#include <limits>

#include "drel/config.hpp"
#include "drel/lua/hash_lib.hpp"
#include "drel/lua/rx_lib.hpp"
#include "drel/lua/string_lib.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/text/integer.hpp"

namespace zu_drel_antifraud_gateway::proxy {
namespace {

constexpr std::string_view TARGET = "zu_drel_antifraud_gateway::preprocessing";
constexpr std::string_view INSTRUCTION_LIMIT_VARIABLE = "LUA_SCRIPT_INSTRUCTION_LIMIT";

// The environment is read on each call. An unset variable, or one that is not UTF-8, gives no
// limit and no Warning. A text that does not parse, or a value above 2147483647 (for example
// "2147483648"), gives no limit after a Warning.
std::optional<std::int32_t> instruction_limit() {
  auto raw = drel::config::try_env_get(INSTRUCTION_LIMIT_VARIABLE);
  if (!raw) return std::nullopt;
  std::string error;
  if (auto parsed = platform::text::parse_unsigned<std::uint64_t>(*raw); !parsed) {
    error = parsed.error();
  } else if (*parsed > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    error = "number too large to fit in target type";
  } else if (*parsed > 0) {
    return static_cast<std::int32_t>(*parsed);
  } else {
    return std::nullopt;
  }
  // Only the two failing branches reach this point, since every other branch has returned.
  platform::log::warn(TARGET, error + " for `" + std::string(INSTRUCTION_LIMIT_VARIABLE) +
                                  "`, scripts run without an instruction limit");
  return std::nullopt;
}

void record_failure(const drel::lua::error::Error& error) {
  platform::log::error(TARGET, error.text(), {{"error", error.lua_error}});
}

}  // namespace

drel::lua::StateOptions lua_state_options() { return {.instruction_limit = instruction_limit()}; }

std::expected<drel::lua::State, std::string> create_lua_state(
    const drel::lua::StateOptions& options) {
  return drel::lua::State::create(options);
}

std::expected<Outcome, drel::lua::error::Error> preprocess_message(
    drel::message::InnerMessage& message, const config::ScriptSet& scripts, drel::lua::State& lua) {
  // All three libraries are installed on every call, in this order. The first failure stops the
  // loop, so later libraries and all scripts are skipped and the payload stays untouched.
  for (const auto load :
       {&drel::lua::hash_lib::load, &drel::lua::rx_lib::load, &drel::lua::string_lib::load}) {
    if (auto loaded = load(lua.get()); !loaded) {
      record_failure(loaded.error());
      return std::unexpected(std::move(loaded.error()));
    }
  }
  drel::lua::base_lib::ResultMap results;
  auto& payload = message.payload.members();
  // The scripts see the payload only through a const reference and write into a separate map, so
  // the payload does not change while they run.
  auto outcome = run_preprocessing_scripts(lua, scripts, payload, results);
  if (!outcome) {
    record_failure(outcome.error());
    // This is the base library's error. record_failure writes here the record that
    // run_preprocessing_scripts leaves out.
    return outcome;
  }
  for (auto& [name, value] : results) {
    // try_emplace leaves an existing member as it is and does not move from value in that case, so
    // the log line below can still print it. After a clash, the remaining results are still
    // merged.
    const auto [field, added] = payload.try_emplace(name, std::move(value));
    if (!added) {
      platform::log::error(TARGET, "Postprocessing property `" + name + "` with value `" +
                                       platform::json::to_string(value) +
                                       "` already exists in a payload");
      outcome->failed = true;
    }
  }
  return outcome;
}

std::expected<Outcome, drel::lua::error::Error> run_preprocessing_scripts(
    drel::lua::State& lua, const config::ScriptSet& scripts, const platform::json::Object& payload,
    drel::lua::base_lib::ResultMap& results) {
  // The scope is declared first so that it spans the loading of the base library and every script
  // run.
  drel::lua::base_lib::Scope scope(lua.get());
  if (auto loaded = drel::lua::base_lib::load(scope, payload, results); !loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  Outcome outcome;
  for (const auto& [name, code] : scripts) {
    // A failing script does not stop the loop. Later scripts still run, and the results they
    // record are still merged by the caller.
    if (auto ran = lua.run(name, code); !ran) {
      platform::log::error(TARGET, "Script: `" + name + "`; Execution error " + ran.error());
      outcome.failed = true;
    }
  }
  return outcome;
}

}  // namespace zu_drel_antifraud_gateway::proxy
