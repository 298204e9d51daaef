#pragma once
// The failure to install one of the script libraries into a Lua state.

#include <string>

namespace drel::lua::error {

struct Error {
  std::string library;    // "Hash", "Rx", "String" or "Base"
  std::string lua_error;  // the Lua runtime's description

  // "{library} Lua lib initialisation error: {lua_error}"
  std::string text() const { return library + " Lua lib initialisation error: " + lua_error; }
};

}  // namespace drel::lua::error
