/*
 * Reads text arguments for the script functions. check_text accepts strings and numbers holding
 * valid UTF-8 and raises an argument error otherwise; optional_text also turns nil or absence into
 * no value.
 */
#include "drel/lua/text_argument.hpp"

#include <lua.hpp>

#include "platform/text/utf8.hpp"

namespace drel::lua {

std::string_view check_text(lua_State* L, int arg) {
  const int type = lua_type(L, arg);
  if (type != LUA_TSTRING && type != LUA_TNUMBER) {
    // LUA_TNONE means the position lies past the top of the stack, reported as "no value".
    const char* got = type == LUA_TNONE ? "no value" : lua_typename(L, type);
    luaL_argerror(L, arg, lua_pushfstring(L, "text expected, got %s", got));
  }
  std::size_t length = 0;
  const char* bytes = lua_tolstring(L, arg, &length);  // turns a number into its text in place
  const std::string_view text(bytes, length);
  if (!platform::text::is_valid_utf8(text)) luaL_argerror(L, arg, "text is not valid UTF-8");
  return text;
}

std::optional<std::string_view> optional_text(lua_State* L, int arg) {
  if (lua_isnoneornil(L, arg)) return std::nullopt;
  return check_text(L, arg);
}

}  // namespace drel::lua
