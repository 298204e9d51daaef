// Unsigned integers from text: the whole text, an optional '+', decimal digits only.
#include "platform/text/integer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using platform::text::parse_unsigned;

// Turns one parse into one comparable string: the value in decimal on success, otherwise the error
// text. Values and errors of every target type can then share a single expected column. For
// example, "00080" parsed as std::uint16_t gives "80".
template <class T>
std::string outcome(std::string_view text) {
  const auto value = parse_unsigned<T>(text);
  return value ? std::to_string(*value) : std::string(value.error());
}

// parse_unsigned reports these texts, and each failing case expects one of them word for word.
constexpr std::string_view EMPTY = "cannot parse integer from empty string";
constexpr std::string_view INVALID = "invalid digit found in string";
constexpr std::string_view TOO_LARGE = "number too large to fit in target type";

TEST(Integer, ParsesUnsigned) {
  // Each row picks its target type through the outcome instantiation it points at, so one table
  // covers std::uint8_t through unsigned long long.
  const struct {
    std::string (*parse)(std::string_view);
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {outcome<std::uint16_t>, "+8080", "8080"},
      {outcome<std::uint16_t>, "00080", "80"},
      {outcome<std::uint16_t>, "65535", "65535"},
      {outcome<std::uint16_t>, "0", "0"},
      {outcome<std::uint16_t>, " 8080", INVALID},
      {outcome<std::uint16_t>, "8080 ", INVALID},
      {outcome<std::uint16_t>, "-1", INVALID},
      {outcome<std::uint16_t>, "+", INVALID},
      {outcome<std::uint16_t>, "-", INVALID},
      {outcome<std::uint16_t>, "++1", INVALID},
      {outcome<std::uint16_t>, "1.0", INVALID},
      {outcome<std::uint16_t>, "", EMPTY},
      {outcome<std::uint16_t>, "65536", TOO_LARGE},
      {outcome<std::uint16_t>, "99999x", TOO_LARGE},  // the first problem from the left
      {outcome<std::uint16_t>, "9x9999", INVALID},
      {outcome<std::uint8_t>, "255", "255"},
      {outcome<std::uint8_t>, "256", TOO_LARGE},
      {outcome<std::uint32_t>, "4294967295", "4294967295"},
      {outcome<std::uint32_t>, "4294967296", TOO_LARGE},
      {outcome<std::uint64_t>, "18446744073709551615", "18446744073709551615"},
      {outcome<std::uint64_t>, "18446744073709551616", TOO_LARGE},
      {outcome<std::uint64_t>, "000000000000000000000018446744073709551615",
       "18446744073709551615"},
      {outcome<unsigned long long>, "18446744073709551616", TOO_LARGE},
  };
  // The quotes in the failure message make a leading or trailing space visible, as in " 8080" and
  // "8080 ".
  for (const auto& c : cases) {
    EXPECT_EQ(c.parse(c.text), c.expected) << '"' << c.text << '"';
  }
}

}  // namespace
