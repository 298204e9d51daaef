// The compact writer: escaping, numbers, structure, and doubles that survive a round trip
// through the reader.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <random>
#include <string>

#include "platform/json/read.hpp"
#include "platform/json/writer.hpp"

namespace json = platform::json;

namespace {

std::string written(const json::Value& v) { return json::to_string(v); }

TEST(JsonWriter, EscapesStrings) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)"
                                                "\x7f\""},
      {"é€😀", "\"é€😀\""},
      {"a\nb\"", R"("a\nb\"")"},
      // Long enough to be scanned eight bytes at a time, with escapes at various places.
      {"ééééé\"\x1f/abcdefgh\\", R"("ééééé\"\u001f/abcdefgh\\")"},
      {"0123456789abcdef0123456789abcdef\t", R"("0123456789abcdef0123456789abcdef\t")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(json::Value(c.in)), c.out);
  }
}

// Strings are tested for escapes a word at a time, in overlapping pieces at their ends: a
// byte that needs one is found at every position of every length.
TEST(JsonWriter, FindsAnEscapeAtEveryPosition) {
  const struct {
    char byte;
    std::string_view escaped;
  } specials[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\0', "\\u0000"}, {'\x1f', "\\u001f"}, {'\n', "\\n"}};
  for (std::size_t length = 1; length <= 24; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const auto& special : specials) {
        std::string in(length, '\x7f');
        in[at] = special.byte;
        const std::string out =
            '"' + in.substr(0, at) + std::string(special.escaped) + in.substr(at + 1) + '"';
        EXPECT_EQ(written(json::Value(in)), out) << "length " << length << " at " << at;
      }
    }
  }
}

// A document reserved for its size must not grow for the room that escapes might have taken.
TEST(JsonWriter, QuotesIntoExactlyEnoughRoom) {
  const struct {
    std::string in;
    std::string_view out;
  } cases[] = {
      {std::string(40, 'a'), R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")"},
      {"\x01\"\\\n0123456789abcdef0123456789abcdef\x1f",
       R"("\u0001\"\\\n0123456789abcdef0123456789abcdef\u001f")"},
      {"éééééééééééééééééééé\t", "\"éééééééééééééééééééé\\t\""},
  };
  for (const auto& c : cases) {
    std::string out = "{";
    out.reserve(1 + c.out.size());
    const std::size_t capacity = out.capacity();
    json::append_quoted(out, c.in);
    EXPECT_EQ(out.substr(1), c.out);
    EXPECT_EQ(out.capacity(), capacity) << c.out;
  }
}

TEST(JsonWriter, WritesNumbers) {
  const struct {
    json::Value in;
    std::string_view out;
  } cases[] = {
      {0.1, "0.1"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1.0, "1.0"},
      {-100.0, "-100.0"},
      {123.456, "123.456"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {123456789012345680000.0, "1.2345678901234568e20"},
      {0.0001234, "0.0001234"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {-1.5e-7, "-1.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {std::int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
      {0, "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.in), c.out);
  }
}

TEST(JsonWriter, WritesStructureWithCommas) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.integer(1);
  w.integer(-2);
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.null();
  w.end_array();
  w.key("b\"");
  w.boolean(false);
  w.key("c");
  w.value(json::Object{{"y", 1.5}, {"x", "s"}});
  w.end_object();
  EXPECT_EQ(out, R"({"a":[1,-2,{},[],null],"b\"":false,"c":{"x":"s","y":1.5}})");
}

TEST(JsonWriter, PayloadComesBackWithObjectsInKeyOrder) {
  const auto payload = json::read_document<json::Value>(R"({"b":{"z":1,"a":2},"a":1.0})");
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(written(*payload), R"({"a":1.0,"b":{"a":2,"z":1}})");
}

TEST(JsonWriter, DoublesSurviveTheRoundTrip) {
  std::mt19937_64 random(20240517);
  for (int i = 0; i < 20000; ++i) {
    // Every bit pattern except NaN and infinities, so that all magnitudes and subnormals come.
    const double d = std::bit_cast<double>(random());
    if (!std::isfinite(d)) {
      continue;
    }
    const std::string text = written(json::Value(d));
    const auto back = json::read_document<json::Value>(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_TRUE(back->is<double>()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*back->get_if<double>()),
              std::bit_cast<std::uint64_t>(d))
        << text;
  }
}

// Amounts, prices and coordinates: a few decimals, any magnitude from 0.0001 up, each written
// with exactly the digits of its shortest round-trip form (as std::to_chars finds them) in plain
// decimals, and read back to the same double.
TEST(JsonWriter, DoublesWithFewDecimalsTakeTheirShortestDigits) {
  std::mt19937_64 random(20261213);
  const auto check = [](double d) {
    const std::string text = written(json::Value(d));
    char shortest[32];
    const char* end =
        std::to_chars(shortest, std::end(shortest), d, std::chars_format::scientific).ptr;
    std::string expected_digits;
    for (const char* p = shortest; p != end && *p != 'e'; ++p) {
      if (*p >= '0' && *p <= '9') expected_digits += *p;
    }
    std::string digits;
    for (const char c : text) {
      if (c >= '0' && c <= '9') digits += c;
    }
    digits.erase(0, digits.find_first_not_of('0'));
    digits.erase(digits.find_last_not_of('0') + 1);
    ASSERT_EQ(digits, expected_digits) << text;
    ASSERT_EQ(text.find('e'), std::string::npos) << text;
    ASSERT_NE(text.find('.'), std::string::npos) << text;
    const auto back = json::read_document<json::Value>(text);
    ASSERT_TRUE(back.has_value() && back->is<double>()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*back->get_if<double>()),
              std::bit_cast<std::uint64_t>(d))
        << text;
  };
  for (const double d : {0.0001,
                         0.1,
                         0.3,
                         0.7,
                         1.0,
                         1250.75,
                         -15.5,
                         0.0375,
                         199.9,
                         850.95,
                         55.751244,
                         37.618423,
                         1e14,
                         999999999999999.9,
                         0x1p50 - 1,
                         0x1p50,
                         1125899906842623.5,
                         0.000123456,
                         0.00012345678,
                         123456.1234567}) {
    check(d);
    check(-d);
  }
  for (int i = 0; i < 100000; ++i) {
    // n / 10^k for up to nine decimals and up to seventeen digits, and doubles near them.
    const int decimals = static_cast<int>(random() % 10);
    const std::uint64_t n = random() % (std::uint64_t{1} << (1 + random() % 57));
    const double d = static_cast<double>(n) / std::pow(10.0, decimals);
    if (d < 1e-4 || d >= 1e16) continue;
    check(d);
    check(std::nextafter(d, 0.0));
    check(std::nextafter(d, 1e300));
  }
}

}  // namespace
