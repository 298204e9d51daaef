/*
 * Checks the hash, rx and string Lua libraries by running Lua expressions in one prepared state
 * and comparing the printed results, and checks the pattern cache directly. The fixture builds a
 * State, and SetUp loads the three libraries onto it. expect_all passes each expression to
 * evaluate, which prints a value as "null", "true", a quoted string or an object keyed by
 * position, or prints "error: " and the message. All cases of one test share that state, so
 * globals and cached patterns carry over from case to case.
 */
#include <gtest/gtest.h>

#include <lua.hpp>
#include <string>
#include <utility>

#include "drel/lua/hash_lib.hpp"
#include "drel/lua/pattern_cache.hpp"
#include "drel/lua/rx_lib.hpp"
#include "drel/lua/state.hpp"
#include "drel/lua/string_lib.hpp"
#include "lua_evaluate.hpp"

namespace drel::lua {
namespace {

using Cases = std::pair<std::string, std::string>;

// A state with the Hash, Rx and String libraries, as a run installs them.
class LuaLibraries : public testing::Test {
 protected:
  // ASSERT here stops SetUp at the first library that fails to load, and the test body is then not
  // run.
  void SetUp() override {
    ASSERT_TRUE(hash_lib::load(L()).has_value());
    ASSERT_TRUE(rx_lib::load(L()).has_value());
    ASSERT_TRUE(string_lib::load(L()).has_value());
  }
  // The pointer belongs to state_ and is only valid while the fixture lives.
  lua_State* L() { return state_.get(); }

  // EXPECT_EQ, not ASSERT, so every case is checked even after one fails; the streamed expression
  // names the failing case.
  void expect_all(std::initializer_list<Cases> cases) {
    for (const auto& [expression, expected] : cases) {
      EXPECT_EQ(evaluate(L(), expression), expected) << expression;
    }
  }

 private:
  // Created when the fixture is constructed, so the state already exists when SetUp loads the
  // libraries into it.
  State state_ = State::create().value();
};

// Numbers are hashed as the text Lua gives them: 12 hashes like '12' and 0.5 like '0.5'.
TEST_F(LuaLibraries, Md5) {
  expect_all({
      {"hash.md5('')", R"("d41d8cd98f00b204e9800998ecf8427e")"},
      {"hash.md5('abc')", R"("900150983cd24fb0d6963f7d28e17f72")"},
      {"hash.md5(12) == hash.md5('12')", "true"},
      {"hash.md5(0.5) == hash.md5('0.5')", "true"},
      {"hash.md5('é')", R"("66ddcd97cfdeabb2f6fb8a999b4bc76f")"},
  });
}

// find returns one table: the whole match under key "1" and group n under key n+1. find_all
// returns an array of such tables, and "no match" prints as null or {}. For '(?<year>\d{4})-(\d+)'
// on 'on 2024-05', the whole match "2024-05" is at 1, the named group at 2 and the unnamed group
// at 3, so named groups are numbered by position like the others.
TEST_F(LuaLibraries, Rx) {
  expect_all({
      {"rx.is_match('b+', 'abbc')", "true"},
      {"rx.is_match('^b', 'abbc')", "false"},
      {"rx.is_match('^a$', 'a\\n')", "false"},  // $ only at the very end
      {"rx.is_match('.', '\\n')", "false"},
      {"rx.is_match('^\\\\d\\\\w$', '٣é')", "true"},  // Unicode digit and word classes
      {"rx.find('x', 'abc')", "null"},
      {"rx.find_all('x', 'abc')", "{}"},
      {"rx.find('(a)|(b)', 'b')", R"({"1":"b","3":"b"})"},  // group 1 took no part: a hole
      {"rx.find('(?<year>\\\\d{4})-(\\\\d+)', 'on 2024-05')",
       R"({"1":"2024-05","2":"2024","3":"05"})"},
      {"rx.find('a+?', 'aaa')", R"({"1":"a"})"},
      {"rx.find('ab|a', 'ab')", R"({"1":"ab"})"},  // leftmost-first
      {"rx.find_all('a(\\\\d)', 'a1a2')", R"({"1":{"1":"a1","2":"1"},"2":{"1":"a2","2":"2"}})"},
      {"rx.find_all('(x)?y', 'yxy')", R"({"1":{"1":"y"},"2":{"1":"xy","2":"x"}})"},
      {"rx.find_all('a*', 'baaa')", R"({"1":{"1":""},"2":{"1":"aaa"},"3":{"1":""}})"},
      // Empty matches step over whole characters, not bytes.
      {"rx.find_all('', 'é')", R"({"1":{"1":""},"2":{"1":""}})"},
      {"rx.find(1, 'a1')", R"({"1":"1"})"},
  });
}

// Compile failures carry the "Regexp creation error" prefix and failures during matching carry
// "Regexp matching error". Bad arguments give Lua's usual "bad argument" message with "text
// expected". The '(a+)+$' pattern against forty a's and a '!' backtracks so much that it reaches
// the match limit, so the call fails with an error and does not hang.
TEST_F(LuaLibraries, RxErrors) {
  expect_all({
      {"rx.is_match('(', 'x')",
       "error: Regexp creation error: missing closing parenthesis at offset 1"},
      // Rejected patterns are not cached: the error comes at every call.
      {"rx.find('(', 'x')",
       "error: Regexp creation error: missing closing parenthesis at offset 1"},
      {"rx.find_all('(', 'x')",
       "error: Regexp creation error: missing closing parenthesis at offset 1"},
      {"rx.find('a')",
       "error: [string \"test\"]:1: bad argument #2 to 'find' (text expected, got no value)"},
      {"rx.is_match({}, 'a')",
       "error: [string \"test\"]:1: bad argument #1 to 'is_match' (text expected, got table)"},
      {"rx.find_all('(a+)+$', string.rep('a', 40) .. '!')",
       "error: Regexp matching error: match limit exceeded"},
  });
}

// split keeps empty fields. With no separator it splits on a single space, so 'a  b' gives a, "",
// b, and a nil separator leaves the tab unsplit. An empty separator cuts between characters and
// adds empty ends. 'aaa' by 'aa' cuts left to right with no overlap and gives "" and "a". Numbers
// count as text, so isempty(0) is false. The method calls and string.upper show that the new
// functions sit in the existing string table beside the standard ones.
TEST_F(LuaLibraries, StringFunctions) {
  expect_all({
      {"string.split('a,,b', ',')", R"({"1":"a","2":"","3":"b"})"},
      {"string.split(',a,', ',')", R"({"1":"","2":"a","3":""})"},
      {"string.split('')", R"({"1":""})"},
      {"string.split('a  b')", R"({"1":"a","2":"","3":"b"})"},
      {"string.split('a\\tb', nil)", R"({"1":"a\tb"})"},
      {"string.split('aé', '')", R"({"1":"","2":"a","3":"é","4":""})"},
      {"string.split('aaa', 'aa')", R"({"1":"","2":"a"})"},
      {"string.split(12.5, '.')", R"({"1":"12","2":"5"})"},
      {"('x-y'):split('-')", R"({"1":"x","2":"y"})"},
      {"string.isempty(nil)", "true"},
      {"string.isempty()", "true"},
      {"string.isempty('')", "true"},
      {"string.isempty(' ')", "false"},
      {"string.isempty(0)", "false"},
      {"string.nonempty(0)", "true"},
      {"string.nonempty('')", "false"},
      {"string.trim('\\194\\160\\t x y\\n\\r\\227\\128\\128')", R"("x y")"},
      {"string.trim('\\226\\128\\139x')", R"("​x")"},  // U+200B is not white space
      {"string.trim(' \\t ')", R"("")"},
      {"('  hi  '):trim()", R"("hi")"},
      {"string.start_with('ab', '')", "true"},
      {"string.start_with('ab', 'abc')", "false"},
      {"string.start_with(123, 12)", "true"},
      {"string.upper('still there')", R"("STILL THERE")"},
  });
}

// Numbers pass as text elsewhere, but booleans, tables, functions and missing arguments fail here.
// Text that is not valid UTF-8 fails with its own message.
TEST_F(LuaLibraries, TextArgumentErrors) {
  expect_all({
      {"string.isempty(false)",
       "error: [string \"test\"]:1: bad argument #1 to 'isempty' (text expected, got boolean)"},
      {"hash.md5()",
       "error: [string \"test\"]:1: bad argument #1 to 'md5' (text expected, got no value)"},
      {"hash.md5('\\255')",
       "error: [string \"test\"]:1: bad argument #1 to 'md5' (text is not valid UTF-8)"},
      {"string.split({})",
       "error: [string \"test\"]:1: bad argument #1 to 'split' (text expected, got table)"},
      {"string.start_with('a')",
       "error: [string \"test\"]:1: bad argument #2 to 'start_with' (text expected, got no value)"},
      {"string.trim(print)",
       "error: [string \"test\"]:1: bad argument #1 to 'trim' (text expected, got function)"},
  });
}

// The evaluate call returns nothing and prints "null". The libraries were already loaded in SetUp,
// so the later hash and rx loads also show that loading can be repeated.
TEST_F(LuaLibraries, StringLibraryNeedsTheStringTable) {
  ASSERT_EQ(evaluate(L(), "(function() string = 5 end)()"), "null");
  const auto loaded = string_lib::load(L());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(),
            "String Lua lib initialisation error: global 'string' is a number value, not a table");
  // The others do not depend on it.
  EXPECT_TRUE(hash_lib::load(L()).has_value());
  EXPECT_TRUE(rx_lib::load(L()).has_value());
}

// Trace with capacity 2: a and b are added; asking for a again makes b the least recent; c then
// evicts b. A hit returns the same Pattern pointer.
TEST(PatternCache, KeepsTheMostRecentlyUsedPatterns) {
  PatternCache cache(2);
  Pattern* a = cache.get("a").value();
  ASSERT_TRUE(cache.get("b").has_value());
  EXPECT_EQ(cache.get("a").value(), a);  // a is now the most recent; b leaves next
  ASSERT_TRUE(cache.get("c").has_value());
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.get("a").value(), a);
  // A hundred new patterns push out everything, a included, but the size never goes over the
  // capacity.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(cache.get(std::to_string(i)).has_value());
  EXPECT_EQ(cache.size(), 2u);
  cache.set_capacity(0);
  EXPECT_EQ(cache.size(), 0u);
  // With capacity 0, get still compiles and returns a pattern but keeps none. A compile error
  // comes back as the bare message, without the "Regexp creation error" prefix that the Lua
  // functions add.
  EXPECT_TRUE(cache.get("a").has_value());
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.get("(").error(), "missing closing parenthesis at offset 1");
}

}  // namespace
}  // namespace drel::lua
