// The tokenizing reader: syntax errors and their positions, nesting depth, skipping and
// raw values.
#include <gtest/gtest.h>

#include <string>

#include "platform/json/read.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace json = platform::json;

namespace {

// Reads into the untyped json::Value, so only syntax, encoding and depth limits can fail. Success
// gives "no error", which no expected error equals.
std::string error_of(std::string_view text) {
  const auto value = json::read_document<json::Value>(text);
  return value ? "no error" : value.error().text;
}

struct SyntaxCase {
  std::string_view text;
  std::string_view error;
};

class JsonSyntaxError : public testing::TestWithParam<SyntaxCase> {};

TEST_P(JsonSyntaxError, FailsWithPosition) {
  EXPECT_EQ(error_of(GetParam().text), GetParam().error) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonSyntaxError,
    testing::Values(
        SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"  \n ", "EOF while parsing a value at line 2 column 1"},
        SyntaxCase{R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        SyntaxCase{R"({"a":})", "expected value at line 1 column 6"},
        SyntaxCase{R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        SyntaxCase{R"({"a" 1})", "expected `:` at line 1 column 6"},
        SyntaxCase{R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{R"({1:2})", "key must be a string at line 1 column 2"},
        SyntaxCase{R"({"a":1,})", "trailing comma at line 1 column 8"},
        SyntaxCase{"[1,2", "EOF while parsing a list at line 1 column 4"},
        SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{"[1,,2]", "expected value at line 1 column 4"},
        SyntaxCase{R"("abc)", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{R"("a\x")", "invalid escape at line 1 column 3"},
        SyntaxCase{R"("a\u12G4")", "invalid escape at line 1 column 3"},
        SyntaxCase{
            "\"a\tb\"",
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{
            std::string_view("\"a\0b\"", 5),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        // Every control character, however far into the string: 0x1A to 0x1F too.
        SyntaxCase{
            "\"abcdefghijklmnopqrstuvwxyz0123456789\x1f\"",
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 38"},
        SyntaxCase{R"("\ud800")", "invalid unicode code point at line 1 column 2"},
        SyntaxCase{R"("\udc00")", "invalid unicode code point at line 1 column 8"},
        SyntaxCase{"tru", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"nul!", "expected value at line 1 column 4"},
        SyntaxCase{"1.", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"[1.x]", "invalid number at line 1 column 4"},
        SyntaxCase{"[1e]", "invalid number at line 1 column 4"},
        SyntaxCase{"[1e400]", "number out of range at line 1 column 2"},
        SyntaxCase{"[1.8e308]", "number out of range at line 1 column 8"},
        SyntaxCase{"-", "EOF while parsing a value at line 1 column 1"},
        SyntaxCase{R"({"a":1} x)", "trailing characters at line 1 column 9"},
        SyntaxCase{"[1]\n\n  ]", "trailing characters at line 3 column 3"},
        SyntaxCase{std::string_view("[1]\0", 4), "trailing characters at line 1 column 4"},
        SyntaxCase{"01", "trailing characters at line 1 column 2"},
        // Invalid UTF-8: a stray continuation byte, an overlong form, an encoded surrogate,
        // a sequence cut by the end of the text, beyond U+10FFFF, a byte outside any string.
        SyntaxCase{"\"a\x80\"", "invalid unicode code point at line 1 column 3"},
        SyntaxCase{"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
        SyntaxCase{"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
        SyntaxCase{"\"\xF0\x9F\x98", "invalid unicode code point at line 1 column 2"},
        SyntaxCase{"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},
        SyntaxCase{"[\xE9]", "invalid unicode code point at line 1 column 2"},
        SyntaxCase{"{\"a\":1}\xE9", "trailing characters at line 1 column 8"}));

// Each number is read into a Value and written back. An underflow becomes zero but keeps its sign,
// and 2.5e-324 becomes the smallest subnormal, 5e-324. Integers past the std::int64_t or
// std::uint64_t ranges turn into doubles.
TEST(JsonReader, NumbersAreReadExactly) {
  const struct {
    std::string_view text;
    std::string_view written;
  } cases[] = {
      {"0e308", "0.0"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"2.5e-324", "5e-324"},
      {"2.2250738585072011e-308", "2.225073858507201e-308"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
      {"-0", "-0.0"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"0.30000000000000004", "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    const auto value = json::read_document<json::Value>(c.text);
    ASSERT_TRUE(value.has_value()) << c.text << ": " << value.error().text;
    EXPECT_EQ(json::to_string(*value), c.written);
  }
}

TEST(JsonReader, PositionsCountLinesAndBytes) {
  EXPECT_EQ(error_of("{\n  \"a\": [1,\n        2,\n  x]}"), "expected value at line 4 column 3");
  // Columns count bytes: "é" takes two.
  EXPECT_EQ(error_of("{\n  \"é\": x}"), "expected value at line 2 column 9");
}

// Depth 128 is accepted, and the 129th opening bracket fails at column 129. A text of 100000
// brackets fails at that same byte, well before its end. Each `{"a":` takes 5 bytes, so the 129th
// brace sits at 5 × 128 + 1 = 641.
TEST(JsonReader, NestingDeeperThan128Fails) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(json::read_document<json::Value>(nested(128)).has_value());
  EXPECT_EQ(error_of(nested(129)), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(error_of(std::string(100000, '[')), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  for (int i = 0; i < 200; ++i) {
    objects += "{\"a\":";
  }
  EXPECT_EQ(error_of(objects), "recursion limit exceeded at line 1 column 641");
}

// Called just after the opening bracket, skip_value consumes the whole object with its nested
// arrays and objects. The next token is then true.
TEST(JsonReader, SkipValueTakesExactlyOneValue) {
  json::Reader r(R"([{"a":[1,{"b":null}],"c":"d"},true])");
  ASSERT_EQ(r.next()->kind, json::Token::Kind::BeginArray);
  ASSERT_TRUE(r.skip_value().has_value());
  const auto next = r.next();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->kind, json::Token::Kind::Bool);
}

// Skipping still checks syntax, so the bad literal inside the skipped object fails. Column 18 is
// the `}` reached after "nul".
TEST(JsonReader, SkipValueMeetsALaterSyntaxError) {
  json::Reader r(R"([{"a":[1,{"b":nul}]}])");
  ASSERT_TRUE(r.next().has_value());
  const auto skipped = r.skip_value();
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(skipped.error().text, "expected value at line 1 column 18");
}

// raw_value returns exactly one value's source bytes, with escapes undecoded and inner spaces
// kept, but not the whitespace around it. Afterwards next() yields the 7, so the reader stands
// right after the value.
TEST(JsonReader, RawValueIsTheSourceText) {
  const std::string_view cases[] = {
      R"({"a": [1, "x\"y"] })",
      R"("q\n")",
      R"("ab\"")",
      R"("\\")",
      "-12.5e3",
      "0",
      "true",
      "false",
      "null",
      "[ ]",
  };
  for (const std::string_view value : cases) {
    const std::string text = "[ " + std::string(value) + " ,7]";
    json::Reader r(text);
    ASSERT_TRUE(r.next().has_value());
    const auto raw = r.raw_value();
    ASSERT_TRUE(raw.has_value()) << value;
    EXPECT_EQ(*raw, value);
    EXPECT_EQ(r.next()->unsigned_int, 7u) << value;
  }
}

TEST(JsonReader, StringsAreDecoded) {
  json::Reader r(R"(["a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00", "plain"])");
  ASSERT_TRUE(r.next().has_value());
  EXPECT_EQ(r.next()->text(), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(r.next()->text(), "plain");
}

// Once the one top-level value is read, a further next() reports end of input as an error at
// column 1.
TEST(JsonReader, ReadingPastTheValueFails) {
  json::Reader r("1");
  ASSERT_TRUE(r.next().has_value());
  const auto past = r.next();
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().text, "EOF while parsing a value at line 1 column 1");
}

}  // namespace
