/*
 * Checks State: which globals its scripts see, the error texts of run, how compiled chunks are
 * kept and reused, compile without running, loading bytecode, and the instruction limit. jit_on
 * reaches the JIT library through the registry, because scripts have no global for it. Each test
 * builds its own State, so runs only share globals inside one test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <lua.hpp>
#include <string>
#include <vector>

#include "drel/lua/state.hpp"
#include "lua_evaluate.hpp"

namespace drel::lua {
namespace {

// jit.status() of the library that the state opened for itself (scripts cannot reach it).
bool jit_on(lua_State* L) {
  // _LOADED in the registry holds the opened libraries even when they have no global name.
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(L, -1, "jit");
  lua_getfield(L, -1, "status");
  // The call replaces the status function with its first result, which leaves _LOADED, jit and the
  // result on the stack; popping three puts the stack back as it was.
  lua_call(L, 0, 1);
  const bool on = lua_toboolean(L, -1);
  lua_pop(L, 3);
  return on;
}

TEST(LuaState, ScriptsSeeTheBaseStringAndMathLibrariesOnly) {
  State state = State::create().value();
  lua_State* L = state.get();
  std::vector<std::string> globals;
  // lua_next needs nil as the first key. Popping only the value leaves the key for the next step.
  lua_pushnil(L);
  while (lua_next(L, LUA_GLOBALSINDEX) != 0) {
    globals.push_back(lua_tostring(L, -2));
    lua_pop(L, 1);
  }
  // lua_next gives no fixed order, so the names are sorted before comparing.
  std::sort(globals.begin(), globals.end());
  EXPECT_EQ(globals,
            (std::vector<std::string>{
                "_G",       "_VERSION",     "assert",   "collectgarbage", "coroutine", "dofile",
                "error",    "gcinfo",       "getfenv",  "getmetatable",   "ipairs",    "load",
                "loadfile", "loadstring",   "math",     "newproxy",       "next",      "pairs",
                "pcall",    "print",        "rawequal", "rawget",         "rawset",    "select",
                "setfenv",  "setmetatable", "string",   "tonumber",       "tostring",  "type",
                "unpack",   "xpcall"}));
  // coroutine and math both work from a script. JIT is on when no instruction limit is set.
  EXPECT_EQ(evaluate(L, "coroutine.wrap(function() coroutine.yield(math.max(1, 2)) end)()"), "2");
  EXPECT_TRUE(jit_on(L));
}

// Syntax errors come without a traceback, while runtime errors and error() calls add one. Level 0
// drops the position, and a table error object is described rather than printed. A name with a NUL
// byte is refused before anything compiles. Text that starts with the escape byte is read as
// bytecode, and its bad header is rejected. Returned values are ignored.
TEST(LuaState, RunReportsFailures) {
  State state = State::create().value();
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"syntax", "x ="}, R"([string "syntax"]:1: unexpected symbol near '<eof>')"},
      {{"runtime", "local x = nil\nx.y = 1"},
       "[string \"runtime\"]:2: attempt to index local 'x' (a nil value)\nstack traceback:\n"
       "\t[string \"runtime\"]:2: in main chunk"},
      {{"error", "error('boom', 0)"},
       "boom\nstack traceback:\n\t[C]: in function 'error'\n\t[string \"error\"]:1: in main chunk"},
      {{"table", "error({})"},
       "(error object is a table value)\nstack traceback:\n\t[C]: in function 'error'\n"
       "\t[string \"table\"]:1: in main chunk"},
      {{std::string("a\0b", 3), "x = 1"}, "invalid name: NUL byte at position 1"},
      {{"bytecode", "\x1bLJ\x02 not really"}, "bytecode: cannot load incompatible bytecode"},
      {{"10-a", "return 1, 2"}, ""},
  };
  for (const auto& [script, expected] : cases) {
    const auto ran = state.run(script.first, script.second);
    // A successful run is compared as an empty string, which is what the last case expects.
    EXPECT_EQ(ran ? "" : ran.error(), expected) << script.first;
  }
}

TEST(LuaState, KeptChunksRunLikeNewOnes) {
  State state = State::create().value();
  // A chunk that moves itself into another environment still starts in the global one.
  const std::string count = "counter = (counter or 0) + 1 setfenv(1, {})";
  ASSERT_TRUE(state.run("count", count).has_value());
  ASSERT_TRUE(state.run("count", count).has_value());
  EXPECT_EQ(evaluate(state.get(), "counter"), "2");
  // The same name with other code is another chunk.
  ASSERT_TRUE(state.run("count", "counter = 10").has_value());
  EXPECT_EQ(evaluate(state.get(), "counter"), "10");
  // Chunks that do not compile fail at every run.
  for (int run = 0; run < 2; ++run) EXPECT_FALSE(state.run("count", "counter =").has_value());
}

// Compiling runs nothing and leaves the stack as it was; a later run finds the chunk.
TEST(LuaState, CompileChecksWithoutRunning) {
  State state = State::create().value();
  lua_State* L = state.get();
  // compile reports errors in the same form as run.
  EXPECT_EQ(state.compile("syntax", "x =").error(),
            R"([string "syntax"]:1: unexpected symbol near '<eof>')");
  ASSERT_TRUE(state.compile("set", "ran = (ran or 0) + 1").has_value());
  EXPECT_EQ(evaluate(L, "ran"), "null");
  EXPECT_EQ(lua_gettop(L), 0);
  // Same name and same code as the compiled chunk: it runs once here, so ran becomes 1.
  ASSERT_TRUE(state.run("set", "ran = (ran or 0) + 1").has_value());
  EXPECT_EQ(evaluate(L, "ran"), "1");
}

TEST(LuaState, LoadsPrecompiledBytecode) {
  State state = State::create().value();
  lua_State* L = state.get();
  // string.dump runs through the raw API to produce the bytecode, outside State::run.
  ASSERT_EQ(luaL_loadstring(L, "return string.dump(function() answer = 42 end)"), 0);
  lua_call(L, 0, 1);
  std::size_t length = 0;
  const char* dumped = lua_tolstring(L, -1, &length);
  const std::string bytecode(dumped, length);
  lua_pop(L, 1);
  // The escape byte at the front is how the loader tells bytecode from source.
  ASSERT_EQ(bytecode.front(), '\x1b');
  ASSERT_TRUE(state.run("compiled", bytecode).has_value());
  EXPECT_EQ(evaluate(L, "answer"), "42");
}

TEST(LuaState, InstructionLimitStopsEndlessScripts) {
  // Setting a limit turns JIT off in that state.
  State state = State::create({.instruction_limit = 100000}).value();
  EXPECT_FALSE(jit_on(state.get()));
  // The nested pcall cannot catch the limit error, so even the second script stops.
  for (const std::string script :
       {"while true do end", "while true do pcall(function() while true do end end) end",
        "local n = 0 for i = 1, 1e9 do n = n + i end"}) {
    const auto ran = state.run("endless", script);
    ASSERT_FALSE(ran.has_value()) << script;
    EXPECT_TRUE(ran.error().starts_with("script exceeded its instruction limit\nstack traceback:"))
        << ran.error();
  }
  // Each script gets the whole limit again.
  EXPECT_TRUE(state.run("short", "local n = 0 for i = 1, 1000 do n = n + i end").has_value());
  EXPECT_TRUE(state.run("short", "for i = 1, 1000 do end").has_value());
}

}  // namespace
}  // namespace drel::lua
