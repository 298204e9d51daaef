/*
 * Adds five text helpers to the global string table. Each reads its arguments through check_text
 * or optional_text, so a number is taken as its text and invalid UTF-8 raises an argument error.
 * load installs them in protected mode through install_library.
 */
#include "drel/lua/string_lib.hpp"

#include <lua.hpp>

#include "drel/lua/support.hpp"
#include "drel/lua/text_argument.hpp"
#include "platform/text/utf8.hpp"

namespace drel::lua::string_lib {
namespace {

// split(text, separator = " "): the pieces between the separators, empty ones included. The
// empty separator matches before every character and at the end.
int split(lua_State* L) {
  const std::string_view text = check_text(L, 1);
  const std::string_view separator = optional_text(L, 2).value_or(" ");
  lua_newtable(L);
  int count = 0;
  const auto add = [&](std::string_view piece) {
    lua_pushlstring(L, piece.data(), piece.size());
    lua_rawseti(L, -2, ++count);
  };
  // With the empty separator, "ab" gives {"", "a", "b", ""}: an empty piece first and last, and
  // one piece per character as utf8_step measures it, so a multi-byte character is never cut.
  if (separator.empty()) {
    add({});
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t length = platform::text::utf8_step(text.substr(at)).length;
      add(text.substr(at, length));
      at += length;
    }
    add({});
    return 1;
  }
  std::size_t start = 0;
  // Each match ends the current piece, and the search resumes after the separator, so "a,,b" split
  // on "," gives {"a", "", "b"}.
  for (std::size_t found; (found = text.find(separator, start)) != std::string_view::npos;) {
    add(text.substr(start, found - start));
    start = found + separator.size();
  }
  // The rest after the last match is always added, so a trailing separator yields a final empty
  // piece and empty text yields {""}.
  add(text.substr(start));
  return 1;
}

// nil, a missing argument and "" all count as empty; any other non-text argument still raises
// check_text's error.
bool is_empty(lua_State* L) {
  const auto text = optional_text(L, 1);
  return !text || text->empty();
}

int isempty(lua_State* L) {
  lua_pushboolean(L, is_empty(L));
  return 1;
}

int nonempty(lua_State* L) {
  lua_pushboolean(L, !is_empty(L));
  return 1;
}

int trim(lua_State* L) {
  const std::string_view text = platform::text::trim_white_space(check_text(L, 1));
  lua_pushlstring(L, text.data(), text.size());
  return 1;
}

int start_with(lua_State* L) {
  const std::string_view text = check_text(L, 1);
  const std::string_view prefix = check_text(L, 2);
  // An empty prefix matches every text.
  lua_pushboolean(L, text.starts_with(prefix));
  return 1;
}

}  // namespace

std::expected<void, error::Error> load(lua_State* L) {
  const auto install = [](lua_State* l) {
    lua_pushliteral(l, "string");
    // A raw lookup, so a metatable on the globals is not consulted; a non-table value aborts the
    // installation with a Lua error that install_library reports under the name String.
    lua_rawget(l, LUA_GLOBALSINDEX);
    if (!lua_istable(l, -1)) {
      luaL_error(l, "global 'string' is a %s value, not a table", luaL_typename(l, -1));
    }
    for (const auto& [name, function] : {std::pair{"split", &split}, std::pair{"isempty", &isempty},
                                         std::pair{"nonempty", &nonempty}, std::pair{"trim", &trim},
                                         std::pair{"start_with", &start_with}}) {
      lua_pushstring(l, name);
      lua_pushcfunction(l, function);
      // Raw stores replace any existing entry of the same name without invoking metamethods of the
      // string table.
      lua_rawset(l, -3);
    }
  };
  return install_library(L, "String", install);
}

}  // namespace drel::lua::string_lib
