#pragma once
// Helpers of the script library modules: protected execution of C++ code that uses the Lua API,
// for places where a Lua error must not unwind into the caller (an allocation failure, or any
// other Lua error, comes back as its text), and raw global assignment.
//
// LuaJIT on x86-64 raises its errors as exceptions that unwind C++ frames, so C++ objects that
// are alive when a Lua error is raised are destroyed as usual.

#include <expected>
#include <string>
#include <string_view>

#include "drel/lua/error.hpp"

struct lua_State;

namespace drel::lua {

namespace detail {
struct Call {
  void (*invoke)(const void* body, lua_State* L);
  const void* body;
};
std::expected<void, std::string> call_protected(lua_State* L, int nargs, int nresults, Call call);
}  // namespace detail

// Calls `body(L)` in protected mode. The `nargs` values on top of the stack are its arguments:
// inside body they are at indices 1 to nargs. On success the first `nresults` values that
// body leaves on its stack replace the arguments; on failure the arguments are gone and
// nothing is pushed. Costs a table lookup and a protected call; allocates nothing once the
// state has its runner function.
template <class Body>
std::expected<void, std::string> call_protected(lua_State* L, int nargs, int nresults, Body& body) {
  return detail::call_protected(
      L, nargs, nresults,
      {[](const void* b, lua_State* state) { (*static_cast<const Body*>(b))(state); }, &body});
}

// Runs a library's installation in protected mode; a failure names the library.
template <class Install>
std::expected<void, error::Error> install_library(lua_State* L, std::string_view library,
                                                  Install& install) {
  if (auto done = call_protected(L, 0, 0, install); !done) {
    return std::unexpected(error::Error{std::string(library), std::move(done.error())});
  }
  return {};
}

// The text of the error value on top of the stack, which is popped.
std::string pop_error_text(lua_State* L);

// Pops the value on top of the stack into the global `name`, without metamethods, so that a
// metatable that a script put on the globals cannot get in the way.
void set_global(lua_State* L, const char* name);

}  // namespace drel::lua
