#pragma once
// The "Hash" library: the global table `hash` with `md5(text)`, the digest as 32 lowercase
// hexadecimal digits.

#include <expected>

#include "drel/lua/error.hpp"

struct lua_State;

namespace drel::lua::hash_lib {

// Installs a new `hash` table, replacing the one of an earlier run.
std::expected<void, error::Error> load(lua_State* L);

}  // namespace drel::lua::hash_lib
