#include "drel/lua/rx_lib.hpp"

#include <lua.hpp>
#include <new>
#include <vector>

#include "drel/lua/pattern_cache.hpp"
#include "drel/lua/support.hpp"
#include "drel/lua/text_argument.hpp"
#include "platform/text/utf8.hpp"

namespace drel::lua::rx_lib {
namespace {

char CACHE_KEY;  // its address keys the state's cache in the registry
constexpr const char* CACHE_METATABLE = "drel::lua::rx_lib::PatternCache";

// Pushes the state's cache (a userdata that owns a PatternCache), creating it at first use.
PatternCache& push_cache(lua_State* L) {
  lua_pushlightuserdata(L, &CACHE_KEY);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_isnil(L, -1)) return *static_cast<PatternCache*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  void* memory = lua_newuserdata(L, sizeof(PatternCache));
  auto* cache = new (memory) PatternCache(DEFAULT_PATTERN_CACHE_CAPACITY);
  if (luaL_newmetatable(L, CACHE_METATABLE)) {
    lua_pushcfunction(L, [](lua_State* l) -> int {
      static_cast<PatternCache*>(lua_touserdata(l, 1))->~PatternCache();
      return 0;
    });
    lua_setfield(L, -2, "__gc");
  }
  lua_setmetatable(L, -2);
  lua_pushlightuserdata(L, &CACHE_KEY);
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return *cache;
}

// The arguments of every Rx function: the pattern and the subject. Between compiling the
// pattern and the last use of its results no Lua code may run (a finalizer that a memory
// allocation triggers could use the cache), so the offsets of the matches are copied out
// before any table is built.
struct Matches {
  std::string_view subject;
  std::uint32_t pairs = 0;          // the whole match and each group
  std::vector<PCRE2_SIZE> offsets;  // `pairs` start and end pairs per match
};

// Finds the first match, or every successive one, of argument 1 in argument 2.
Matches find_matches(lua_State* L, bool all) {
  const std::string_view pattern = check_text(L, 1);
  Matches matches;
  matches.subject = check_text(L, 2);
  auto& cache = *static_cast<PatternCache*>(lua_touserdata(L, lua_upvalueindex(1)));
  auto compiled = cache.get(pattern);
  if (!compiled) {
    lua_pushfstring(L, "Regexp creation error: %s", compiled.error().c_str());
    lua_error(L);
  }
  Pattern& regex = **compiled;
  matches.pairs = regex.pair_count();
  std::size_t start = 0;
  std::uint32_t options = 0;
  while (start <= matches.subject.size()) {
    auto found = regex.match(matches.subject, start, options, cache.match_context());
    if (!found) {
      lua_pushfstring(L, "Regexp matching error: %s", found.error().c_str());
      lua_error(L);
    }
    if (!*found) {
      if (options == 0) break;
      // No non-empty match where the empty one was: go on one character further.
      if (start == matches.subject.size()) break;
      start += platform::text::utf8_step(matches.subject.substr(start)).length;
      options = 0;
      continue;
    }
    const PCRE2_SIZE* offsets = regex.offsets();
    matches.offsets.insert(matches.offsets.end(), offsets, offsets + 2 * matches.pairs);
    if (!all || offsets[1] < offsets[0]) break;  // (\K can put the end before the start)
    // After an empty match, the next one may not be empty at the same place.
    options = offsets[0] == offsets[1] ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0;
    start = offsets[1];
  }
  return matches;
}

// Pushes the table of match `k`.
void push_match(lua_State* L, const Matches& matches, std::size_t k) {
  const PCRE2_SIZE* offsets = matches.offsets.data() + 2 * matches.pairs * k;
  lua_createtable(L, static_cast<int>(matches.pairs), 0);
  for (std::uint32_t group = 0; group < matches.pairs; ++group) {
    const PCRE2_SIZE begin = offsets[2 * group];
    const PCRE2_SIZE end = offsets[2 * group + 1];
    if (begin == PCRE2_UNSET || end < begin) continue;  // the group took no part: a hole
    lua_pushlstring(L, matches.subject.data() + begin, end - begin);
    lua_rawseti(L, -2, static_cast<int>(group) + 1);
  }
}

std::size_t match_count(const Matches& matches) {
  return matches.pairs == 0 ? 0 : matches.offsets.size() / (2 * matches.pairs);
}

int is_match(lua_State* L) {
  lua_pushboolean(L, match_count(find_matches(L, false)) > 0);
  return 1;
}

int find(lua_State* L) {
  const Matches matches = find_matches(L, false);
  if (match_count(matches) == 0) {
    lua_pushnil(L);
  } else {
    push_match(L, matches, 0);
  }
  return 1;
}

int find_all(lua_State* L) {
  const Matches matches = find_matches(L, true);
  const std::size_t count = match_count(matches);
  lua_createtable(L, static_cast<int>(count), 0);
  for (std::size_t k = 0; k < count; ++k) {
    push_match(L, matches, k);
    lua_rawseti(L, -2, static_cast<int>(k) + 1);
  }
  return 1;
}

}  // namespace

std::expected<void, error::Error> load(lua_State* L) {
  const auto install = [](lua_State* l) {
    push_cache(l);
    lua_createtable(l, 0, 3);
    for (const auto& [name, function] : {std::pair{"find", &find}, std::pair{"find_all", &find_all},
                                         std::pair{"is_match", &is_match}}) {
      lua_pushvalue(l, -2);
      lua_pushcclosure(l, function, 1);
      lua_setfield(l, -2, name);
    }
    set_global(l, "rx");
  };
  return install_library(L, "Rx", install);
}

std::expected<void, std::string> set_pattern_cache_capacity(lua_State* L, std::size_t capacity) {
  const auto configure = [capacity](lua_State* l) { push_cache(l).set_capacity(capacity); };
  return call_protected(L, 0, 0, configure);
}

}  // namespace drel::lua::rx_lib
