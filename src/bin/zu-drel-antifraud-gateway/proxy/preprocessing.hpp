#pragma once
// Lua preprocessing of a transaction: the scripts of its message type read the payload and
// record new fields, which are then added to the payload; existing fields never change.

#include <expected>
#include <string>

#include "config/preprocessing_config.hpp"
#include "drel/lua/base_lib.hpp"
#include "drel/lua/error.hpp"
#include "drel/lua/state.hpp"
#include "drel/message.hpp"
#include "platform/json/value.hpp"

namespace zu_drel_antifraud_gateway::proxy {

// The options of the workers' Lua states. LUA_SCRIPT_INSTRUCTION_LIMIT, read here, may bound
// the instructions of each script (a positive count; unset or 0 for no bound); a value that
// does not parse is ignored after a Warning.
drel::lua::StateOptions lua_state_options();

// A worker's Lua state; start-up reads the options once for all workers.
std::expected<drel::lua::State, std::string> create_lua_state(
    const drel::lua::StateOptions& options = lua_state_options());

struct Outcome {
  bool failed = false;  // a script failed, or a recorded field was already in the payload
};

// Runs `scripts` in name order over the message on `lua` and adds the fields they record to
// its payload. When a library cannot be installed, writes the Error record and returns the
// failure; the message is then unchanged and no script has run.
std::expected<Outcome, drel::lua::error::Error> preprocess_message(
    drel::message::InnerMessage& message, const config::ScriptSet& scripts, drel::lua::State& lua);

// The inner step of preprocess_message: installs getpayload and setresult for the duration of
// the call and runs the scripts, each failure written as an Error record. The Base library's
// failure is returned without a record.
std::expected<Outcome, drel::lua::error::Error> run_preprocessing_scripts(
    drel::lua::State& lua, const config::ScriptSet& scripts, const platform::json::Object& payload,
    drel::lua::base_lib::ResultMap& results);

}  // namespace zu_drel_antifraud_gateway::proxy
