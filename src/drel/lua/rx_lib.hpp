#pragma once
// The "Rx" library: the global table `rx` with `is_match(pattern, subject)`,
// `find(pattern, subject)` and `find_all(pattern, subject)`. A match is a table with the whole
// match at index 1 and group k at index k + 1; a group that took no part leaves a hole.
// Compiled patterns are kept in a cache of the state (see PatternCache).

#include <cstddef>
#include <expected>
#include <string>

#include "drel/lua/error.hpp"

struct lua_State;

namespace drel::lua::rx_lib {

// Installs a new `rx` table, replacing the one of an earlier run; creates the state's pattern
// cache at the first call.
std::expected<void, error::Error> load(lua_State* L);

inline constexpr std::size_t DEFAULT_PATTERN_CACHE_CAPACITY = 64;

// How many compiled patterns the state keeps (0: none, every call compiles its pattern).
std::expected<void, std::string> set_pattern_cache_capacity(lua_State* L, std::size_t capacity);

}  // namespace drel::lua::rx_lib
