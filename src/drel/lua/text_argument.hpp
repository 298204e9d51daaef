#pragma once
// Text arguments of the functions offered to scripts: a Lua string or a number (in Lua's own
// number format), holding valid UTF-8. Anything else raises a Lua error naming the argument.

#include <optional>
#include <string_view>

struct lua_State;

namespace drel::lua {

// The text of argument `arg`; the view lives as long as the argument stays on the stack.
std::string_view check_text(lua_State* L, int arg);

// Like check_text, but nil or a missing argument give no value.
std::optional<std::string_view> optional_text(lua_State* L, int arg);

}  // namespace drel::lua
