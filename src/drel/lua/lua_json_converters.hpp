#pragma once
// Conversion between payload JSON values and Lua values. Neither direction fails: what has no
// form on the other side becomes nil or null (or is skipped) after an Error record under the
// target "drel::lua::lua_json_converters".

#include "platform/json/value.hpp"

struct lua_State;

namespace drel::lua::lua_json_converters {

// Pushes the Lua form of `value` onto the stack of L: null gives nil, integers and floats
// numbers, arrays new tables filled from index 1 (a null element takes no index), objects new
// tables keyed by the member names (a null member is left out).
void json_to_lua(lua_State* L, const platform::json::Value& value);
// The object form, without wrapping the object into a Value first.
void json_to_lua(lua_State* L, const platform::json::Object& object);

// The JSON form of the Lua value at `index`, read without metamethods: numbers with an
// integral value become integers, tables objects keyed by their keys' text (never arrays),
// strings that are not UTF-8 and values without a JSON form null. A table that contains
// itself, or tables nested deeper than MAX_DEPTH, end the descent with null at that point.
platform::json::Value lua_to_json(lua_State* L, int index);

inline constexpr int MAX_DEPTH = 128;

// Whether `number` counts as an integer: within [-2^63, 2^63) and closer than 2^-52 to its
// value truncated toward zero, which is then the integer.
bool is_integral(double number);

}  // namespace drel::lua::lua_json_converters
