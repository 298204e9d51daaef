#include "drel/lua/base_lib.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <lua.hpp>

#include "drel/lua/lua_json_converters.hpp"
#include "drel/lua/support.hpp"
#include "drel/lua/text_argument.hpp"
#include "platform/json/writer.hpp"
#include "platform/text/debug.hpp"

namespace drel::lua::base_lib {

// Both null once the scope has ended.
struct Binding {
  const platform::json::Object* payload;
  ResultMap* results;
};

namespace {

using lua_json_converters::is_integral;

Binding& live_binding(lua_State* L, const char* function) {
  auto& binding = *static_cast<Binding*>(lua_touserdata(L, lua_upvalueindex(1)));
  if (binding.payload == nullptr) {
    luaL_error(L, "%s called after the end of its preprocessing run", function);
  }
  return binding;
}

// Arguments are ignored.
int getpayload(lua_State* L) {
  lua_json_converters::json_to_lua(L, *live_binding(L, "getpayload").payload);
  return 1;
}

// The shortest digits that read back as `number`, in plain decimal notation (no exponent).
std::string plain_decimal(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "inf" : "-inf";
  char buffer[32];
  const char* end =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific).ptr;
  const std::string_view scientific(buffer, end);  // -d.ddde-XX
  const std::size_t e = scientific.find('e');
  int exponent = 0;
  std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1), end, exponent);
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  std::string out(number < 0 ? "-" : "");
  const int before_point = exponent + 1;  // how many digits come before the decimal point
  const int count = static_cast<int>(digits.size());
  if (before_point <= 0) {
    out.append("0.").append(-before_point, '0').append(digits);
  } else if (before_point >= count) {
    out.append(digits).append(before_point - count, '0');
  } else {
    out.append(digits, 0, before_point).append(".").append(digits, before_point);
  }
  return out;
}

// How the rejected value of a repeated setresult is named: Nil, Boolean(true), Integer(3),
// Number(0.5), String("text"), Table(0x...).
std::string debug_form(lua_State* L, int index) {
  const auto with_reference = [&](const char* kind) {
    char text[64];
    std::snprintf(text, sizeof text, "%s(%p)", kind, lua_topointer(L, index));
    return std::string(text);
  };
  switch (lua_type(L, index)) {
    case LUA_TNONE:
    case LUA_TNIL:
      return "Nil";
    case LUA_TBOOLEAN:
      return lua_toboolean(L, index) ? "Boolean(true)" : "Boolean(false)";
    case LUA_TNUMBER: {
      const lua_Number number = lua_tonumber(L, index);
      if (is_integral(number)) {
        return "Integer(" + std::to_string(static_cast<std::int64_t>(std::trunc(number))) + ")";
      }
      return "Number(" + plain_decimal(number) + ")";
    }
    case LUA_TSTRING: {
      std::size_t length = 0;
      const char* bytes = lua_tolstring(L, index, &length);
      return "String(" + platform::text::debug_quoted({bytes, length}) + ")";
    }
    case LUA_TTABLE:
      return with_reference("Table");
    case LUA_TFUNCTION:
      return with_reference("Function");
    case LUA_TTHREAD:
      return with_reference("Thread");
    case LUA_TUSERDATA:
      return with_reference("UserData");
    case LUA_TLIGHTUSERDATA:
      return with_reference("LightUserData");
    default:
      return with_reference("CData");
  }
}

// setresult(name, value): records the field; a name recorded before in this run is an error
// and keeps its first value.
int setresult(lua_State* L) {
  Binding& binding = live_binding(L, "setresult");
  std::string name(check_text(L, 1));
  if (const auto found = binding.results->find(name); found != binding.results->end()) {
    const std::string text = "Preprocessing field " + name + ", already added with value " +
                             platform::json::to_string(found->second) + ". New value " +
                             debug_form(L, 2) + " discarded";
    lua_pushlstring(L, text.data(), text.size());
    return lua_error(L);
  }
  auto value = lua_json_converters::lua_to_json(L, 2);
  binding.results->emplace(std::move(name), std::move(value));
  return 0;
}

}  // namespace

Scope::~Scope() { close(); }

void Scope::close() {
  if (binding_ == nullptr) return;
  *binding_ = {};
  // Releasing the anchor overwrites an existing registry entry: that allocates nothing.
  lua_pushlightuserdata(L_, this);
  lua_pushnil(L_);
  lua_rawset(L_, LUA_REGISTRYINDEX);
  binding_ = nullptr;
}

std::expected<void, error::Error> load(Scope& scope, const platform::json::Object& payload,
                                       ResultMap& results) {
  scope.close();
  const auto install = [&](lua_State* l) {
    auto* binding = static_cast<Binding*>(lua_newuserdata(l, sizeof(Binding)));
    *binding = {&payload, &results};
    // Anchored in the registry while the scope lasts, so that the scope can mark it dead
    // even when scripts have dropped every function that refers to it.
    lua_pushlightuserdata(l, &scope);
    lua_pushvalue(l, -2);
    lua_rawset(l, LUA_REGISTRYINDEX);
    scope.binding_ = binding;
    lua_pushvalue(l, -1);
    lua_pushcclosure(l, getpayload, 1);
    set_global(l, "getpayload");
    lua_pushcclosure(l, setresult, 1);
    set_global(l, "setresult");
  };
  return install_library(scope.L_, "Base", install);
}

}  // namespace drel::lua::base_lib
