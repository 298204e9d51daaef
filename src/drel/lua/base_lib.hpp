#pragma once
// The "Base" library: the global functions `getpayload()` (a new table with the payload's
// fields) and `setresult(name, value)` (records a new payload field), bound to one run.

#include <expected>
#include <string>
#include <unordered_map>

#include "drel/lua/error.hpp"
#include "platform/json/value.hpp"

struct lua_State;

namespace drel::lua::base_lib {

// The fields that a run's scripts record, by name.
using ResultMap = std::unordered_map<std::string, platform::json::Value>;

struct Binding;

// The region of one run on a state. Functions that `load` creates in it raise a Lua error when
// they are called after the scope has ended, also through references that scripts kept.
class Scope {
 public:
  explicit Scope(lua_State* L) : L_(L) {}
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  friend std::expected<void, error::Error> load(Scope&, const platform::json::Object&, ResultMap&);
  void close();

  lua_State* L_;
  // What the functions of this scope read and write; a userdata of the state, kept in the
  // registry while the scope lasts.
  Binding* binding_ = nullptr;
};

// Installs `getpayload` and `setresult` on the scope's state, reading `payload` and writing
// `results` until the scope ends; both must outlive the scope.
std::expected<void, error::Error> load(Scope& scope, const platform::json::Object& payload,
                                       ResultMap& results);

}  // namespace drel::lua::base_lib
