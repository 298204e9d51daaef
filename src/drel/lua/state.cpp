#include "drel/lua/state.hpp"

#include <lua.hpp>
#include <utility>

#include "drel/lua/support.hpp"

namespace drel::lua {
namespace {

char TRACEBACK_KEY;  // its address keys the message handler in the registry

// The message handler of every chunk: the error's text followed by the stack traceback.
int traceback(lua_State* L) {
  const char* message = lua_tostring(L, 1);
  if (message == nullptr) {
    message = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
  }
  luaL_traceback(L, L, message, 1);
  return 1;
}

void limit_reached(lua_State* L, lua_Debug*) {
  // From now on every instruction fails, so that a script that catches the error with pcall
  // cannot go on running; the next chunk sets the limit again.
  lua_sethook(L, limit_reached, LUA_MASKCOUNT, 1);
  luaL_error(L, "script exceeded its instruction limit");
}

void open_library(lua_State* L, lua_CFunction open, const char* name) {
  lua_pushcfunction(L, open);
  lua_pushstring(L, name);
  lua_call(L, 1, 0);
}

}  // namespace

std::expected<State, std::string> State::create(const StateOptions& options) {
  lua_State* L = luaL_newstate();
  if (L == nullptr) return std::unexpected("cannot create a Lua state: not enough memory");
  State state(L, options.instruction_limit);
  const auto open = [](lua_State* l) {
    open_library(l, luaopen_base, "");
    open_library(l, luaopen_string, LUA_STRLIBNAME);
    open_library(l, luaopen_math, LUA_MATHLIBNAME);
    // The JIT compiles traces only once its library has been opened; scripts must not reach
    // the library itself.
    open_library(l, luaopen_jit, LUA_JITLIBNAME);
    lua_pushnil(l);
    set_global(l, LUA_JITLIBNAME);
    lua_pushlightuserdata(l, &TRACEBACK_KEY);
    lua_pushcfunction(l, traceback);
    lua_rawset(l, LUA_REGISTRYINDEX);
  };
  if (auto opened = call_protected(L, 0, 0, open); !opened) {
    return std::unexpected("cannot open the Lua libraries: " + opened.error());
  }
  if (options.instruction_limit) luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
  return state;
}

State::State(State&& other) noexcept
    : L_(std::exchange(other.L_, nullptr)),
      instruction_limit_(other.instruction_limit_),
      chunks_(std::move(other.chunks_)) {}

State& State::operator=(State&& other) noexcept {
  if (this != &other) {
    if (L_ != nullptr) lua_close(L_);
    L_ = std::exchange(other.L_, nullptr);
    instruction_limit_ = other.instruction_limit_;
    chunks_ = std::move(other.chunks_);
  }
  return *this;
}

State::~State() {
  if (L_ != nullptr) lua_close(L_);
}

std::size_t State::ChunkHash::operator()(const ChunkKey& key) const {
  const std::hash<std::string_view> hash;
  return hash(key.first) * 31 + hash(key.second);
}

std::expected<void, std::string> State::push_chunk(const std::string& name, std::string_view code) {
  if (const auto kept = chunks_.find(ChunkKey(name, code)); kept != chunks_.end()) {
    lua_rawgeti(L_, LUA_REGISTRYINDEX, kept->second);
    return {};
  }
  if (const auto nul = name.find('\0'); nul != std::string::npos) {
    return std::unexpected("invalid name: NUL byte at position " + std::to_string(nul));
  }
  const bool bytecode = !code.empty() && code.front() == '\x1b';
  if (luaL_loadbufferx(L_, code.data(), code.size(), name.c_str(), bytecode ? "b" : "t") != 0) {
    return std::unexpected(pop_error_text(L_));
  }
  if (chunks_.size() < MAX_KEPT_CHUNKS) {
    int reference = LUA_NOREF;
    const auto keep = [&](lua_State* l) { reference = luaL_ref(l, LUA_REGISTRYINDEX); };
    lua_pushvalue(L_, -1);
    if (call_protected(L_, 1, 0, keep))
      chunks_.emplace(std::pair(name, std::string(code)), reference);
  }
  return {};
}

std::expected<void, std::string> State::run(const std::string& name, std::string_view code) {
  if (auto pushed = push_chunk(name, code); !pushed) return pushed;
  // Like a newly compiled chunk, a kept one runs in the global environment, also when it
  // changed its own environment with setfenv in an earlier run.
  lua_pushvalue(L_, LUA_GLOBALSINDEX);
  lua_setfenv(L_, -2);
  lua_pushlightuserdata(L_, &TRACEBACK_KEY);
  lua_rawget(L_, LUA_REGISTRYINDEX);
  lua_insert(L_, -2);
  const int handler = lua_gettop(L_) - 1;
  if (instruction_limit_) lua_sethook(L_, limit_reached, LUA_MASKCOUNT, *instruction_limit_);
  const int status = lua_pcall(L_, 0, 0, handler);
  if (instruction_limit_) lua_sethook(L_, nullptr, 0, 0);
  std::expected<void, std::string> result;
  if (status != 0) result = std::unexpected(pop_error_text(L_));
  lua_pop(L_, 1);  // the handler
  return result;
}

std::expected<void, std::string> State::compile(const std::string& name, std::string_view code) {
  if (auto pushed = push_chunk(name, code); !pushed) return pushed;
  lua_pop(L_, 1);
  return {};
}

std::size_t State::heap_size() const {
  return static_cast<std::size_t>(lua_gc(L_, LUA_GCCOUNT, 0)) * 1024 +
         static_cast<std::size_t>(lua_gc(L_, LUA_GCCOUNTB, 0));
}

}  // namespace drel::lua
