#pragma once
// The "String" library: `split`, `isempty`, `nonempty`, `trim` and `start_with`, added to the
// global table `string` (which also makes them methods of string values: s:trim()).

#include <expected>

#include "drel/lua/error.hpp"

struct lua_State;

namespace drel::lua::string_lib {

// Stores the five functions into the global `string`, which must be a table; everything else
// in it stays.
std::expected<void, error::Error> load(lua_State* L);

}  // namespace drel::lua::string_lib
