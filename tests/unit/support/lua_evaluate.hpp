#pragma once
// For the Lua tests: evaluates an expression on a state and shows its value as JSON text.

#include <lua.hpp>
#include <string>

#include "drel/lua/lua_json_converters.hpp"
#include "platform/json/writer.hpp"

// The compact JSON of `return <expression>`, or "error: " and the Lua error's text.
inline std::string evaluate(lua_State* L, const std::string& expression) {
  const std::string chunk = "local value = " + expression + "\nreturn value";
  if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "test") != 0 || lua_pcall(L, 0, 1, 0) != 0) {
    std::string error = std::string("error: ") + lua_tostring(L, -1);
    lua_pop(L, 1);
    return error;
  }
  const auto value = drel::lua::lua_json_converters::lua_to_json(L, -1);
  lua_pop(L, 1);
  return platform::json::to_string(value);
}
