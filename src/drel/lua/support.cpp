#include "drel/lua/support.hpp"

#include <lua.hpp>

namespace drel::lua {
namespace {

char RUNNER_KEY;  // its address keys the runner in the registry

// Arguments: the caller's arguments, then the Call as a light userdata.
int runner(lua_State* L) {
  const auto call = *static_cast<const detail::Call*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  call.invoke(call.body, L);
  return lua_gettop(L);
}

}  // namespace

namespace detail {

std::expected<void, std::string> call_protected(lua_State* L, int nargs, int nresults, Call call) {
  lua_pushlightuserdata(L, &RUNNER_KEY);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_isnil(L, -1)) {
    // First use on this state: creating the runner allocates, so that is protected too.
    lua_pop(L, 1);
    const auto create = [](lua_State* state) -> int {
      lua_pushlightuserdata(state, &RUNNER_KEY);
      lua_pushcfunction(state, runner);
      lua_rawset(state, LUA_REGISTRYINDEX);
      return 0;
    };
    if (lua_cpcall(L, create, nullptr) != 0) {
      std::string text = pop_error_text(L);
      lua_pop(L, nargs);
      return std::unexpected(std::move(text));
    }
    lua_pushlightuserdata(L, &RUNNER_KEY);
    lua_rawget(L, LUA_REGISTRYINDEX);
  }
  lua_insert(L, -(nargs + 1));
  lua_pushlightuserdata(L, &call);
  if (lua_pcall(L, nargs + 1, nresults, 0) != 0) return std::unexpected(pop_error_text(L));
  return {};
}

}  // namespace detail

std::string pop_error_text(lua_State* L) {
  std::string text;
  std::size_t length = 0;
  if (const char* message = lua_tolstring(L, -1, &length)) {
    text.assign(message, length);
  } else {
    text = std::string("(error object is a ") + luaL_typename(L, -1) + " value)";
  }
  lua_pop(L, 1);
  return text;
}

void set_global(lua_State* L, const char* name) {
  lua_pushstring(L, name);
  lua_insert(L, -2);
  lua_rawset(L, LUA_GLOBALSINDEX);
}

}  // namespace drel::lua
