// Typed reading of built-in types: integers strictly inside their range, no conversions
// between JSON types, containers, any value, and variants by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/json/read.hpp"
#include "platform/json/writer.hpp"

namespace json = platform::json;

namespace {

// The text of the value read back as JSON-ish text for comparison, or the error text.
template <class T>
std::string outcome(std::string_view text, std::function<std::string(const T&)> show) {
  // read_document reads the whole text as T. On failure, the error text ends with "at line L
  // column C", and the tables compare that text whole.
  const auto value = json::read_document<T>(text);
  return value ? show(*value) : value.error().text;
}

// Printing goes through std::to_string, so a double shows six decimals: "7" read as double
// compares as "7.000000".
template <class T>
std::string number(std::string_view text) {
  return outcome<T>(text, [](const T& v) { return std::to_string(v); });
}

// One row of the table: the reader function, which fixes the target type, then the input and the
// expected string.
struct ScalarCase {
  std::string (*read)(std::string_view);
  std::string_view text;
  std::string_view expected;
};

class JsonScalar : public testing::TestWithParam<ScalarCase> {};

TEST_P(JsonScalar, Reads) {
  EXPECT_EQ(GetParam().read(GetParam().text), GetParam().expected) << GetParam().text;
}

// string and boolean put "=" before a value that was read. A successful read then never matches an
// expected error text.
std::string string(std::string_view text) {
  return outcome<std::string>(text, [](const std::string& s) { return "=" + s; });
}
std::string boolean(std::string_view text) {
  return outcome<bool>(text, [](bool b) { return b ? "=true" : "=false"; });
}

// Integers must be JSON integers inside the exact type's range, and nothing converts from strings,
// booleans or null. A number with a fraction or exponent, and "-0", is a floating point even when
// whole. "1e2" is reported as `100.0`. An integer beyond the std::uint64_t range, or below the
// std::int64_t minimum, is held as a floating point, so it fails as invalid type, not invalid
// value. The column is the last byte of the offending token, e.g. 5 for "70000". For "[]" and "{}"
// it is the opening bracket, column 1.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonScalar,
    testing::Values(
        ScalarCase{number<std::uint16_t>, "65535", "65535"},
        ScalarCase{number<std::uint16_t>, "0", "0"},
        ScalarCase{number<std::uint16_t>, "70000",
                   "invalid value: integer `70000`, expected u16 at line 1 column 5"},
        ScalarCase{number<std::uint16_t>, "65536",
                   "invalid value: integer `65536`, expected u16 at line 1 column 5"},
        ScalarCase{number<std::uint16_t>, "-1",
                   "invalid value: integer `-1`, expected u16 at line 1 column 2"},
        ScalarCase{number<std::uint16_t>, R"("7")",
                   "invalid type: string \"7\", expected u16 at line 1 column 3"},
        ScalarCase{number<std::uint16_t>, "1.5",
                   "invalid type: floating point `1.5`, expected u16 at line 1 column 3"},
        ScalarCase{number<std::uint16_t>, "1.0",
                   "invalid type: floating point `1.0`, expected u16 at line 1 column 3"},
        ScalarCase{number<std::uint16_t>, "1e2",
                   "invalid type: floating point `100.0`, expected u16 at line 1 column 3"},
        ScalarCase{number<std::uint16_t>, "-0",
                   "invalid type: floating point `-0.0`, expected u16 at line 1 column 2"},
        ScalarCase{number<std::uint16_t>, "true",
                   "invalid type: boolean `true`, expected u16 at line 1 column 4"},
        ScalarCase{number<std::uint16_t>, "null",
                   "invalid type: null, expected u16 at line 1 column 4"},
        ScalarCase{number<std::uint16_t>, "[]",
                   "invalid type: sequence, expected u16 at line 1 column 1"},
        ScalarCase{number<std::uint8_t>, "255", "255"},
        ScalarCase{number<std::uint8_t>, "256",
                   "invalid value: integer `256`, expected u8 at line 1 column 3"},
        ScalarCase{number<std::uint32_t>, "4294967296",
                   "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
        ScalarCase{number<std::uint64_t>, "18446744073709551615", "18446744073709551615"},
        ScalarCase{number<std::uint64_t>, "18446744073709551616",
                   "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 "
                   "column 20"},
        ScalarCase{number<std::int64_t>, "-9223372036854775808", "-9223372036854775808"},
        ScalarCase{number<std::int64_t>, "9223372036854775807", "9223372036854775807"},
        ScalarCase{
            number<std::int64_t>, "9223372036854775808",
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        ScalarCase{number<std::int64_t>, "-9223372036854775809",
                   "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 "
                   "column 20"},
        ScalarCase{number<double>, "7", "7.000000"},
        ScalarCase{number<double>, "\"7\"",
                   "invalid type: string \"7\", expected f64 at line 1 column 3"},
        ScalarCase{string, R"("a\"b")", "=a\"b"},
        ScalarCase{string, "null", "invalid type: null, expected a string at line 1 column 4"},
        ScalarCase{string, "[\"a\"]",
                   "invalid type: sequence, expected a string at line 1 column 1"},
        ScalarCase{string, "{}", "invalid type: map, expected a string at line 1 column 1"},
        ScalarCase{string, "12",
                   "invalid type: integer `12`, expected a string at line 1 column 2"},
        ScalarCase{string, "-12",
                   "invalid type: integer `-12`, expected a string at line 1 column 3"},
        ScalarCase{boolean, "false", "=false"},
        ScalarCase{boolean, "\"true\"",
                   "invalid type: string \"true\", expected a boolean at line 1 column 6"},
        ScalarCase{boolean, "1",
                   "invalid type: integer `1`, expected a boolean at line 1 column 1"}));

TEST(JsonRead, QuotedStringsInErrorsAreEscaped) {
  EXPECT_EQ(number<std::uint8_t>(R"("a\"\\\n\u0001é")"),
            "invalid type: string \"a\\\"\\\\\\n\\u{1}é\", expected u8 at line 1 column 17");
}

// A vector keeps order and repeats, while sets drop repeats. Maps keep the last value of a
// repeated name: "a":1 and then "a":3 gives 3. An optional reads null as empty and anything else
// as its inner type.
TEST(JsonRead, Containers) {
  EXPECT_EQ(json::read_document<std::vector<std::uint32_t>>("[3,1,3]"),
            (std::vector<std::uint32_t>{3, 1, 3}));
  EXPECT_EQ(json::read_document<std::set<std::string>>(R"(["b","a","b"])"),
            (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(json::read_document<std::unordered_set<std::uint32_t>>("[1,1,2]"),
            (std::unordered_set<std::uint32_t>{1, 2}));
  EXPECT_EQ((json::read_document<std::map<std::string, std::uint8_t>>(R"({"a":1,"b":2,"a":3})")),
            (std::map<std::string, std::uint8_t>{{"a", 3}, {"b", 2}}));
  EXPECT_EQ(
      (json::read_document<std::unordered_map<std::string, std::string>>(R"({"k":"x","k":"y"})")),
      (std::unordered_map<std::string, std::string>{{"k", "y"}}));
  EXPECT_EQ(json::read_document<std::optional<std::uint8_t>>("null").value(), std::nullopt);
  EXPECT_EQ(json::read_document<std::optional<std::uint8_t>>("4").value(), 4);
  EXPECT_EQ(json::read_document<std::vector<std::optional<bool>>>("[null,true]"),
            (std::vector<std::optional<bool>>{std::nullopt, true}));
}

template <class T>
std::string error_of(std::string_view text) {
  const auto value = json::read_document<T>(text);
  return value ? "no error" : value.error().text;
}

// An error inside a container points into the element: in [1,"2"], column 6 is the closing quote
// of "2". The optional row shows that the inner range check still applies. json::Object rejects a
// sequence with the same text as a map does.
TEST(JsonRead, ContainerErrors) {
  const struct {
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {error_of<std::vector<std::uint32_t>>, "{}",
       "invalid type: map, expected a sequence at line 1 column 1"},
      {error_of<std::vector<std::uint32_t>>, "null",
       "invalid type: null, expected a sequence at line 1 column 4"},
      {error_of<std::vector<std::uint32_t>>, R"([1,"2"])",
       "invalid type: string \"2\", expected u32 at line 1 column 6"},
      {error_of<std::set<std::string>>, R"(["a",1])",
       "invalid type: integer `1`, expected a string at line 1 column 6"},
      {error_of<std::map<std::string, bool>>, "[]",
       "invalid type: sequence, expected a map at line 1 column 1"},
      {error_of<std::map<std::string, bool>>, R"({"a":true,"b":0})",
       "invalid type: integer `0`, expected a boolean at line 1 column 15"},
      {error_of<std::optional<std::uint8_t>>, "-3",
       "invalid value: integer `-3`, expected u8 at line 1 column 2"},
      {error_of<json::Object>, "[1]", "invalid type: sequence, expected a map at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(c.text), c.error) << c.text;
  }
}

// Without a target type, a non-negative integer is kept as std::uint64_t and a negative one as
// std::int64_t. A fraction, an exponent, "-0", or an integer past the std::uint64_t range gives a
// double. A repeated name keeps its last value at every depth: the top-level "dup" ends as [2],
// and the nested one as "b".
TEST(JsonRead, ValueKeepsTheNatureOfNumbers) {
  const auto value = json::read_document<json::Value>(
      R"({"big":18446744073709551616,"neg":-5,"max":18446744073709551615,"one":1.0,)"
      R"("zero":0,"minus_zero":-0,"dup":1,"s":"x","list":[null,true,{"dup":"a","dup":"b"}],)"
      R"("dup":[2]})");
  ASSERT_TRUE(value.has_value()) << value.error().text;
  const json::Object expected{
      {"big", 18446744073709551616.0},
      {"neg", std::int64_t{-5}},
      {"max", std::uint64_t{18446744073709551615u}},
      {"one", 1.0},
      {"zero", std::uint64_t{0}},
      {"minus_zero", -0.0},
      {"dup", json::Array{std::uint64_t{2}}},
      {"s", "x"},
      {"list", json::Array{nullptr, true, json::Object{{"dup", "b"}}}},
  };
  EXPECT_EQ(*value, json::Value(expected));
  // Beyond the equality above, these checks name the stored alternative directly, and the sign bit
  // confirms that "-0" was kept as negative zero.
  const json::Object& object = *value->get_if<json::Object>();
  EXPECT_TRUE(object.at("neg").is<std::int64_t>());
  EXPECT_TRUE(object.at("one").is<double>());
  EXPECT_TRUE(std::signbit(*object.at("minus_zero").get_if<double>()));
}

TEST(JsonRead, LargeObjectsKeepTheLastOfEqualNames) {
  // Names out of order, each twice: inserting members one by one as they come would be
  // quadratic.
  constexpr int MEMBERS = 100000;
  // Builds {"99999":0,...,"0":0,"99999":1,...,"0":1}: names in descending order, each twice, with
  // value 1 the second time. The result must hold 100000 members, ordered by name, each with the
  // later value 1.
  std::string text = "{";
  for (int round = 0; round < 2; ++round) {
    for (int i = MEMBERS - 1; i >= 0; --i) {
      text += '"';
      text += std::to_string(i);
      text += "\":";
      text += std::to_string(round);
      text += ',';
    }
  }
  // The last round left a trailing comma, and the closing brace replaces it.
  text.back() = '}';
  const auto object = json::read_document<json::Object>(text);
  ASSERT_TRUE(object.has_value()) << object.error().text;
  ASSERT_EQ(object->size(), std::size_t{MEMBERS});
  EXPECT_TRUE(std::ranges::is_sorted(*object, {}, [](const auto& member) { return member.first; }));
  EXPECT_TRUE(std::ranges::all_of(*object, [](const auto& member) { return member.second == 1; }));
}

// An object read as text is what the writer writes of the object read as a tree, whether its
// text could be taken as it came, objects put in order (`as_it_came`: the top token says so), or
// had to be written from the tree.
TEST(JsonRead, ObjectTextIsTheWritersTextOfTheObject) {
  const struct {
    std::string_view text;
    bool as_it_came;
  } cases[] = {
      {R"({})", true},
      {R"({"b":1,"a":"x","c":null})", true},  // its own members in any order
      {R"({"b":1,"a":2,"b":3})", true},       // the last of a name
      {R"({"n":{"a":1,"b":[true,false,{"x":{}}]},"l":[]})", true},
      {R"({"s":"q\"\\\n\t\b\f\r","u":"Ж €"})", true},  // escapes the writer writes alike
      {R"({"r":[1250.75,-15.5,0.0375,100.0,0.0001,1e-7,1.2345678901234568e20,5e-324]})", true},
      {R"({"i":[0,-1,18446744073709551615,-9223372036854775808]})", true},
      {R"({"a":{"":1,"b":2}})", true},
      {R"({ "a":1})", false},
      {R"({"a":1 ,"b":2})", false},
      {R"({"a":{"b": 1}})", false},
      {R"({"a":[1, 2]})", false},
      {"{\"a\":\n1}", false},
      {R"({"s":"a\/b"})", false},
      {R"({"s":"\u00e9"})", false},
      {R"({"s":"\u0001"})", false},
      {R"({"k\/":1})", false},
      {R"({"n":{"b":1,"a":2},"m":{"a":1}})", true},  // nested objects out of order
      {R"({"n":{"a":1,"a":2}})", true},              // or with a repeated name
      {R"({"n":[{"b":1,"a":{"d":[{"f":1,"e":2}],"c":3}},[{"h":1,"g":2}]]})", true},
      {R"({"n":{"b":1,"":2}})", true},
      {R"({"n":[{"b":1,"a":2},3,"x",[true,{"a":null}],{"d":[],"c":{}},-1.5]})", true},
      {R"({"r":1.50})", false},
      {R"({"r":1e2})", false},
      {R"({"r":1E-7})", false},
      {R"({"r":-0})", false},
      {R"({"r":0.00001})", true},
      {R"({"r":0.0000001})", false},
      {R"({"r":18446744073709551616})", false},
      {R"({"r":1.0e0})", false},
  };
  // For every row, the object text must equal what the Writer writes from the tree. The false rows
  // differ from the writer's form by whitespace, escapes it writes otherwise, or number spellings:
  // "1.50", "1e2", "-0", or "0.0000001", which is written as 1e-7.
  for (const auto& c : cases) {
    const auto tree = json::read_document<json::Object>(c.text);
    const auto text = json::read_document<json::ObjectText>(c.text);
    ASSERT_TRUE(tree && text) << c.text;
    std::string written;
    json::Writer(written).value(*tree);
    EXPECT_EQ(text->text(), written) << c.text;
    // canonical belongs to the first token, the opening brace, yet it tells whether the whole
    // object's text was usable as it came.
    EXPECT_EQ(json::Reader(c.text).peek()->canonical, c.as_it_came) << c.text;
  }
  // What is not an object fails as for a tree.
  for (const std::string_view text : {"[1]", R"("{}")", "{\"a\":}", "{\"a\":1"}) {
    // Whatever fails, ObjectText must fail with exactly the tree's error text.
    const auto tree = json::read_document<json::Object>(text);
    const auto as_text = json::read_document<json::ObjectText>(text);
    ASSERT_FALSE(tree || as_text) << text;
    EXPECT_EQ(as_text.error().text, tree.error().text);
  }
}

// The order here gives each name the index that read_unit_variant returns.
constexpr std::array<std::string_view, 3> VERDICTS = {"OK", "HOLD", "BLOCK"};

// finish() must succeed as well, so anything after the variant fails. The result is the variant's
// name, or the first error met.
std::string variant(std::string_view text) {
  json::Reader r(text);
  const auto index = json::read_unit_variant(r, "TxVerdict", VERDICTS);
  if (!index) {
    return index.error().text;
  }
  const auto finished = r.finish();
  return finished ? std::string(VERDICTS[*index]) : finished.error().text;
}

// A variant is a bare string, or an object with exactly one name whose value is null. Names are
// case-sensitive, and the empty name is unknown. In the two-key row, column 19 is the closing
// quote of the second name.
TEST(JsonRead, UnitVariantByName) {
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {R"("HOLD")", "HOLD"},
      {R"({"BLOCK": null})", "BLOCK"},
      {R"("hold")",
       "unknown variant `hold`, expected one of `OK`, `HOLD`, `BLOCK` at line 1 column 6"},
      {R"("")", "unknown variant ``, expected one of `OK`, `HOLD`, `BLOCK` at line 1 column 2"},
      {R"({"Hold": null})",
       "unknown variant `Hold`, expected one of `OK`, `HOLD`, `BLOCK` at line 1 column 7"},
      {R"({"OK": 1})", "invalid type: integer `1`, expected unit at line 1 column 8"},
      {R"({})", "invalid length 0, expected map with a single key at line 1 column 2"},
      {R"({"OK": null, "HOLD": null})",
       "invalid length 2, expected map with a single key at line 1 column 19"},
      {"2", "invalid type: integer `2`, expected enum TxVerdict at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(variant(c.text), c.expected) << c.text;
  }
}

}  // namespace
