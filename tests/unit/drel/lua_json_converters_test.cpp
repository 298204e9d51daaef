/*
 * Tests json_to_lua and lua_to_json through a live Lua state. JSON arrays become 1-based tables
 * and come back as objects with string keys. Nulls vanish from tables. Numbers pass through Lua
 * numbers, so integers past 2^53 lose precision. Values without a JSON form, such as functions,
 * invalid strings or cycles, become null and leave one ERRO record, which a log Capture checks.
 */
#include "drel/lua/lua_json_converters.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <lua.hpp>
#include <string>
#include <vector>

#include "drel/lua/state.hpp"
#include "lua_evaluate.hpp"
#include "platform/json/read.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/capture.hpp"

namespace drel::lua::lua_json_converters {
namespace {

using platform::json::Value;
using platform::log::Capture;
using Lines = std::vector<std::string>;

// `keys` is extra JSON members written after the timestamp, such as an error text.
std::string error_line(std::string_view message, std::string_view keys = "") {
  return R"({"message":")" + std::string(message) +
         R"(","level":"ERRO","@timestamp":"1970-01-01T00:00:00Z")" + std::string(keys) + "}";
}

// A parse failure records a test failure and yields null, so the test goes on.
Value parse(std::string_view text) {
  auto value = platform::json::read_document<Value>(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(nullptr);
}

class LuaJson : public testing::Test {
 protected:
  lua_State* L() { return state_.get(); }

  // The value through Lua and back.
  std::string round_trip(std::string_view json) {
    json_to_lua(L(), parse(json));
    const Value back = lua_to_json(L(), -1);
    lua_pop(L(), 1);
    return platform::json::to_string(back);
  }

 private:
  State state_ = State::create().value();
};

// 2^53+1 rounds to 2^53 as a Lua number. -2^63 is exact and fits an i64, so it returns as an
// integer. 2^64-1 rounds past the i64 range, so it returns as a double. Integral values such as
// 5.0 and -0.0 are written as integers.
TEST_F(LuaJson, ValuesComeBackInTheirJsonForm) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"([1, null, 2])", R"({"1":1,"2":2})"},
      {R"({"a": null})", R"({})"},
      {R"([])", R"({})"},
      {R"(5.0)", R"(5)"},
      {R"(-0.0)", R"(0)"},
      {R"(0.25)", R"(0.25)"},
      {R"(9007199254740993)", R"(9007199254740992)"},
      {R"(-9223372036854775808)", R"(-9223372036854775808)"},
      {R"(18446744073709551615)", R"(1.8446744073709552e19)"},
      {R"(null)", R"(null)"},
      {R"("text é")", R"("text é")"},
      {R"({"1": "x", "b": [true, false], "c": {"d": [[]]}})",
       R"({"1":"x","b":{"1":true,"2":false},"c":{"d":{"1":{}}}})"},
  };
  Capture capture;
  for (const auto& [json, expected] : cases) EXPECT_EQ(round_trip(json), expected) << json;
  EXPECT_EQ(capture.lines(), Lines{});
}

// The JSON key "1" stays a string, so t[1] is nil. The null in the list is skipped and later
// elements move down, giving a length of 2 and t.list[2] equal to 2.
TEST_F(LuaJson, JsonGivesPlainLuaValues) {
  json_to_lua(L(), parse(R"({"1": "key", "list": [1, null, 2]})"));
  lua_setglobal(L(), "t");
  const std::pair<std::string, std::string> cases[] = {
      {R"(t["1"])", R"("key")"},  // a string key, not the index 1
      {"t[1]", "null"},          {"#t.list", "2"}, {"t.list[2]", "2"}, {"getmetatable(t)", "null"},
  };
  for (const auto& [expression, expected] : cases) {
    EXPECT_EQ(evaluate(L(), expression), expected) << expression;
  }
}

// NaN and the infinities have no JSON form and become null. Numeric table keys use Lua's
// 14-significant-digit number text, so 2^53 becomes "9.007199254741e+15". A table reached twice
// without a cycle is written in both places.
TEST_F(LuaJson, LuaValuesBecomeJson) {
  const std::pair<std::string, std::string> cases[] = {
      {"0.5", "0.5"},
      {"3", "3"},
      {"-0", "0"},
      {"0/0", "null"},
      {"1/0", "null"},
      {"-1/0", "null"},
      {"2^63", "9.223372036854776e18"},
      {"-2^63", "-9223372036854775808"},
      {"2^53 + 0.5", "9007199254740992"},
      {"1e-20", "0"},  // closer to its truncation than 2^-52
      {"nil", "null"},
      {"'a\\0b'", R"("a\u0000b")"},
      {"{}", "{}"},
      {"{10, 20, x = {y = false}}", R"({"1":10,"2":20,"x":{"y":false}})"},
      {"{[1e15] = 1, [1.5] = 2, [2^53] = 3, [-0.25] = 4}",
       R"({"-0.25":4,"1.5":2,"1e+15":1,"9.007199254741e+15":3})"},
      // The same key text twice: the pair met later (the hash part, after the array part)
      // wins.
      {"(function() local t = {'array'} t['1'] = 'hash' return t end)()", R"({"1":"hash"})"},
      {"(function() local s = {x = 1} return {a = s, b = s} end)()",
       R"({"a":{"x":1},"b":{"x":1}})"},
  };
  Capture capture;
  for (const auto& [expression, expected] : cases) {
    EXPECT_EQ(evaluate(L(), expression), expected) << expression;
  }
  EXPECT_EQ(capture.lines(), Lines{});
}

// Each case captures its own log lines. An invalid UTF-8 string or a key that is not a string or
// number drops only that value or pair. Only the reference that closes the cycle becomes null.
// Light userdata cannot be made from Lua source, so it is pushed through the C API.
TEST_F(LuaJson, ValuesWithoutJsonFormBecomeNullWithARecord) {
  const auto unsupported = [](std::string_view type) {
    return error_line("Lua type " + std::string(type) +
                      " conversion to JSON is not supported, using null");
  };
  const std::pair<std::string, std::pair<std::string, Lines>> cases[] = {
      {"print", {"null", {unsupported("function")}}},
      {"coroutine.create(print)", {"null", {unsupported("thread")}}},
      {"newproxy()", {"null", {unsupported("userdata")}}},
      {"1LL", {"null", {unsupported("cdata")}}},
      {"'\\255'", {"null", {error_line("Unable to extract String from Lua String, using null")}}},
      {"{[true] = 1, a = 2}", {R"({"a":2})", {error_line("Unable to get pair from lua table")}}},
      {"{['\\255'] = 1, a = 2}", {R"({"a":2})", {error_line("Unable to get pair from lua table")}}},
      {"{a = print}", {R"({"a":null})", {unsupported("function")}}},
      {"(function() local t = {a = 1} t.self = {t} return t end)()",
       {R"({"a":1,"self":{"1":null}})", {error_line("Lua table contains itself, using null")}}},
  };
  for (const auto& [expression, expected] : cases) {
    Capture capture;
    EXPECT_EQ(evaluate(L(), expression), expected.first) << expression;
    EXPECT_EQ(capture.lines(), expected.second) << expression;
  }
  Capture capture;
  lua_pushlightuserdata(L(), this);
  EXPECT_EQ(lua_to_json(L(), -1), Value(nullptr));
  lua_pop(L(), 1);
  EXPECT_EQ(capture.lines(), Lines{unsupported("lightuserdata")});
}

// 200 nested tables are cut at MAX_DEPTH levels: the innermost kept level holds null, and one
// record is logged.
TEST_F(LuaJson, DeepNestingEndsWithNull) {
  Capture capture;
  const std::string json =
      evaluate(L(), "(function() local t = {} for i = 1, 200 do t = {t} end return t end)()");
  std::string expected;
  for (int level = 0; level < MAX_DEPTH; ++level) expected += R"({"1":)";
  expected += "null" + std::string(MAX_DEPTH, '}');
  EXPECT_EQ(json, expected);
  EXPECT_EQ(capture.lines(),
            Lines{error_line("Lua tables nested deeper than 128 levels, using null")});
}

// A state whose allocator refuses any single block above 64 KiB, as an exhausted heap would.
void* capped_allocate(void*, void* block, std::size_t, std::size_t size) {
  // A size of 0 is Lua's request to free the block; the allocator must release it and return null.
  if (size == 0) {
    std::free(block);
    return nullptr;
  }
  return size > 64 * 1024 ? nullptr : std::realloc(block, size);
}

// The 100 KiB string and the 20000-element array each need a block above 64 KiB. Both turn into
// nil with a "not enough memory" record, so only "kept" survives the trip back.
TEST(LuaJsonMemory, WhatCannotBeAllocatedIsLeftOutWithARecord) {
  lua_State* L = lua_newstate(capped_allocate, nullptr);
  ASSERT_NE(L, nullptr);
  const std::string big(100 * 1024, 'x');
  platform::json::Object payload{
      {"big", big}, {"kept", "y"}, {"list", platform::json::Array(20000, 1)}};
  {
    Capture capture;
    json_to_lua(L, payload);
    EXPECT_EQ(platform::json::to_string(lua_to_json(L, -1)), R"({"kept":"y"})");
    EXPECT_EQ(capture.lines(),
              (Lines{error_line("Unable to convert JSON string `" + big + "` to Lua, using nil",
                                R"(,"error":"not enough memory")"),
                     error_line("Unable to create lua table using nil",
                                R"(,"error":"not enough memory")")}));
  }
  // This raw state is not wrapped in State, so it is closed here.
  lua_close(L);
}

}  // namespace
}  // namespace drel::lua::lua_json_converters
