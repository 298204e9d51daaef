#include "drel/lua/lua_json_converters.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <lua.hpp>
#include <optional>
#include <string>
#include <vector>

#include "drel/lua/support.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

namespace drel::lua::lua_json_converters {
namespace {

constexpr std::string_view TARGET = "drel::lua::lua_json_converters";

using platform::json::Array;
using platform::json::Object;
using platform::json::Value;

void record(std::string message, const std::optional<std::string>& lua_error = std::nullopt) {
  if (lua_error) {
    platform::log::error(TARGET, std::move(message), {{"error", *lua_error}});
  } else {
    platform::log::error(TARGET, std::move(message));
  }
}

// ---- JSON to Lua ----
//
// A whole value is first converted in one protected call, without looking at each step. Only
// when that fails (the state is out of memory) is it converted again with every allocating
// step protected on its own, so that the records name what could not be converted and the
// rest still arrives. GUARDED selects that second, careful mode.

// Runs `op`, which pushes one value. On failure nothing is pushed and the error is returned.
template <bool GUARDED, class Op>
std::optional<std::string> create(lua_State* L, Op op) {
  if constexpr (GUARDED) {
    if (auto done = call_protected(L, 0, 1, op); !done) return std::move(done.error());
  } else {
    op(L);
  }
  return std::nullopt;
}

// With the stack [..., table, value], runs `op`, which stores the value into the table at -2
// and pops it; the value is gone afterwards also when that fails.
template <bool GUARDED, class Op>
std::optional<std::string> store(lua_State* L, Op op) {
  if constexpr (GUARDED) {
    lua_pushvalue(L, -2);  // the protected call gets the table and the value as its arguments
    lua_insert(L, -2);
    if (auto done = call_protected(L, 2, 0, op); !done) return std::move(done.error());
  } else {
    op(L);
  }
  return std::nullopt;
}

// Pushes a new table, or nil after the record when it cannot be created.
template <bool GUARDED>
bool push_table(lua_State* L, std::size_t array_size, std::size_t record_size) {
  // Room for the table, a key and a value at each level of nesting.
  std::optional<std::string> error;
  if (!lua_checkstack(L, 3)) {
    error = "stack overflow";
  } else {
    const auto op = [&](lua_State* l) {
      lua_createtable(l, static_cast<int>(std::min<std::size_t>(array_size, 1 << 26)),
                      static_cast<int>(std::min<std::size_t>(record_size, 1 << 26)));
    };
    error = create<GUARDED>(L, op);
  }
  if (!error) return true;
  record("Unable to create lua table using nil", error);
  lua_pushnil(L);
  return false;
}

template <bool GUARDED>
void push(lua_State* L, const Value& value);

template <bool GUARDED>
void push_string(lua_State* L, const std::string& text) {
  const auto op = [&](lua_State* l) { lua_pushlstring(l, text.data(), text.size()); };
  if (auto error = create<GUARDED>(L, op)) {
    record("Unable to convert JSON string `" + text + "` to Lua, using nil", error);
    lua_pushnil(L);
  }
}

template <bool GUARDED>
void push_array(lua_State* L, const Array& array) {
  if (!push_table<GUARDED>(L, array.size(), 0)) return;
  int length = 0;
  for (const Value& element : array) {
    push<GUARDED>(L, element);
    if (lua_isnil(L, -1)) {  // nil does not extend the table: the next element takes the index
      lua_pop(L, 1);
      continue;
    }
    const int index = length + 1;
    const auto op = [index](lua_State* l) { lua_rawseti(l, -2, index); };
    if (auto error = store<GUARDED>(L, op)) {
      record("Unable to push JSON value to Lua table, skipping", error);
    } else {
      length = index;
    }
  }
}

template <bool GUARDED>
void push_object(lua_State* L, const Object& object) {
  if (!push_table<GUARDED>(L, 0, object.size())) return;
  for (const auto& [name, member] : object) {
    push<GUARDED>(L, member);
    if (lua_isnil(L, -1)) {  // a null member leaves its key absent
      lua_pop(L, 1);
      continue;
    }
    const auto op = [&name](lua_State* l) {
      lua_pushlstring(l, name.data(), name.size());
      lua_insert(l, -2);
      lua_rawset(l, -3);
    };
    if (auto error = store<GUARDED>(L, op)) {
      record("Unable to add JSON key / value to Lua table, skipping", error);
    }
  }
}

template <bool GUARDED>
void push(lua_State* L, const Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          lua_pushnil(L);
        } else if constexpr (std::is_same_v<T, bool>) {
          lua_pushboolean(L, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          push_string<GUARDED>(L, v);
        } else if constexpr (std::is_same_v<T, Array>) {
          push_array<GUARDED>(L, v);
        } else if constexpr (std::is_same_v<T, Object>) {
          push_object<GUARDED>(L, v);
        } else {  // the integers and floats: LuaJIT numbers are doubles
          lua_pushnumber(L, static_cast<lua_Number>(v));
        }
      },
      value.storage());
}

template <class Json>
void push_any(lua_State* L, const Json& json) {
  const auto convert = [&](lua_State* l) {
    if constexpr (std::is_same_v<Json, Object>) {
      push_object<false>(l, json);
    } else {
      push<false>(l, json);
    }
  };
  if (call_protected(L, 0, 1, convert)) return;
  if constexpr (std::is_same_v<Json, Object>) {
    push_object<true>(L, json);
  } else {
    push<true>(L, json);
  }
}

// ---- Lua to JSON ----

// Lua's own text of a number: the C format %.14g.
std::string number_text(lua_Number number) {
  char buffer[32];
  const auto end =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::general, 14).ptr;
  return std::string(buffer, end);
}

std::string_view type_name(int type) {
  switch (type) {
    case LUA_TFUNCTION:
      return "function";
    case LUA_TTHREAD:
      return "thread";
    case LUA_TUSERDATA:
      return "userdata";
    case LUA_TLIGHTUSERDATA:
      return "lightuserdata";
    default:
      return "cdata";  // LuaJIT's FFI values: the only other kind
  }
}

class ToJson {
 public:
  explicit ToJson(lua_State* L) : L_(L) {}

  Value convert(int index) {
    switch (lua_type(L_, index)) {
      case LUA_TNONE:
      case LUA_TNIL:
        return nullptr;
      case LUA_TBOOLEAN:
        return lua_toboolean(L_, index) != 0;
      case LUA_TNUMBER:
        return number(lua_tonumber(L_, index));
      case LUA_TSTRING: {
        std::size_t length = 0;
        const char* bytes = lua_tolstring(L_, index, &length);
        const std::string_view text(bytes, length);
        if (platform::text::is_valid_utf8(text)) return text;
        record("Unable to extract String from Lua String, using null");
        return nullptr;
      }
      case LUA_TTABLE:
        return table(index);
      default:
        record("Lua type " + std::string(type_name(lua_type(L_, index))) +
               " conversion to JSON is not supported, using null");
        return nullptr;
    }
  }

 private:
  static Value number(lua_Number n) {
    if (!std::isfinite(n)) return nullptr;
    if (is_integral(n)) return static_cast<std::int64_t>(std::trunc(n));
    return n;
  }

  // The key's text: strings as they are, numbers in Lua's number format.
  std::optional<std::string> key_text(int index) {
    if (lua_type(L_, index) == LUA_TNUMBER) return number_text(lua_tonumber(L_, index));
    if (lua_type(L_, index) != LUA_TSTRING) return std::nullopt;  // lua_tolstring would convert
    std::size_t length = 0;
    const char* bytes = lua_tolstring(L_, index, &length);
    std::string text(bytes, length);
    if (!platform::text::is_valid_utf8(text)) return std::nullopt;
    return text;
  }

  Value table(int index) {
    if (index < 0) index = lua_gettop(L_) + index + 1;
    const void* identity = lua_topointer(L_, index);
    if (std::find(path_.begin(), path_.end(), identity) != path_.end()) {
      record("Lua table contains itself, using null");
      return nullptr;
    }
    if (path_.size() >= MAX_DEPTH || !lua_checkstack(L_, 3)) {
      record("Lua tables nested deeper than " + std::to_string(MAX_DEPTH) + " levels, using null");
      return nullptr;
    }
    path_.push_back(identity);
    std::vector<Object::value_type> members;
    lua_pushnil(L_);
    while (lua_next(L_, index) != 0) {
      if (auto key = key_text(-2)) {
        members.emplace_back(std::move(*key), convert(lua_gettop(L_)));
      } else {
        record("Unable to get pair from lua table");
      }
      lua_pop(L_, 1);
    }
    path_.pop_back();
    // Keys with the same text (1 and "1"): the pair met last wins.
    return Object(std::move(members));
  }

  lua_State* L_;
  std::vector<const void*> path_;  // the tables being converted, outermost first
};

}  // namespace

bool is_integral(double number) {
  return number >= -0x1p63 && number < 0x1p63 && std::fabs(number - std::trunc(number)) < 0x1p-52;
}

void json_to_lua(lua_State* L, const Value& value) { push_any(L, value); }

void json_to_lua(lua_State* L, const Object& object) { push_any(L, object); }

Value lua_to_json(lua_State* L, int index) { return ToJson(L).convert(index); }

}  // namespace drel::lua::lua_json_converters
