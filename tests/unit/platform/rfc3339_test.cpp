/*
 * Tests two things: parse_rfc3339_ms, which turns an RFC 3339 timestamp into Unix milliseconds or
 * a ParseError kind, and format_utc and append_utc, which write a system_clock time point as a UTC
 * timestamp followed by a caller-given suffix. Parsing and formatting are checked separately, each
 * against a table of inputs and expected results.
 */
#include "platform/text/rfc3339.hpp"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(ParseRfc3339, MillisecondsOrReason) {
  // The fraction is cut, not rounded, to milliseconds, so .1239 gives 123. An offset of -22:00
  // moves 01:15:30 to 23:15:30 UTC, 57600 s after 07:15:30. A leap second 60 lands on the next
  // midnight. TooShort covers a missing time or offset, and Invalid covers a wrong separator, an
  // empty fraction, a one-digit month or an offset without a colon.
  const std::pair<const char*, std::expected<std::int64_t, ParseError>> cases[] = {
      {"2024-05-17T10:15:30.1239+03:00", 1715930130123},
      {"2024-05-17T07:15:30Z", 1715930130000},
      {"2024-05-17 07:15:30z", 1715930130000},
      {"2024-05-17t07:15:30.5+00:00", 1715930130500},
      {"2024-05-17T01:15:30-22:00", 1715987730000},
      {"1969-12-31T23:59:59.999Z", -1},
      {"2016-12-31T23:59:60Z", 1483228800000},
      {"2024-05-17", std::unexpected(ParseError::TooShort)},
      {"2024-05-17T07:15:30", std::unexpected(ParseError::TooShort)},
      {"", std::unexpected(ParseError::TooShort)},
      {"2024-05-17X07:15:30Z", std::unexpected(ParseError::Invalid)},
      {"2024-05-17T07:15:30.Z", std::unexpected(ParseError::Invalid)},
      {"2024-5-17T07:15:30Z", std::unexpected(ParseError::Invalid)},
      {"2024-05-17T07:15:30+0300", std::unexpected(ParseError::Invalid)},
      {"2024-05-17T07:15:30Zx", std::unexpected(ParseError::TooLong)},
      {"2024-13-17T07:15:30Z", std::unexpected(ParseError::OutOfRange)},
      {"2023-02-29T00:00:00Z", std::unexpected(ParseError::OutOfRange)},
      {"2024-05-17T24:00:00Z", std::unexpected(ParseError::OutOfRange)},
      {"2024-05-17T07:15:30+24:00", std::unexpected(ParseError::OutOfRange)},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_rfc3339_ms(text), expected) << text;
  }
  EXPECT_EQ(debug_name(ParseError::TooShort), "ParseError(TooShort)");
  EXPECT_EQ(debug_name(ParseError::Invalid), "ParseError(Invalid)");
}

TEST(FormatUtc, FractionIsAsShortAsTheNanosecondsAllow) {
  using namespace std::chrono;
  constexpr auto DAY = sys_days{2024y / 5 / 6};
  // The fraction takes three, six or nine digits, the fewest that show every nonzero sub-second
  // digit, so 10 ms is .010 and 100 ns is .000000100. A time 1 ns before the epoch shows the
  // previous second plus .999999999.
  const struct {
    system_clock::time_point time;
    std::string_view expected;
  } cases[] = {
      {DAY + 7h + 8min + 9s, "2024-05-06T07:08:09Z"},
      {DAY + 7h + 8min + 9s + 250ms, "2024-05-06T07:08:09.250Z"},
      {DAY + 7h + 8min + 9s + 10ms, "2024-05-06T07:08:09.010Z"},
      {DAY + 7h + 8min + 9s + 123456us, "2024-05-06T07:08:09.123456Z"},
      {DAY + 7h + 8min + 9s + 1us, "2024-05-06T07:08:09.000001Z"},
      {DAY + 7h + 8min + 9s + 123456789ns, "2024-05-06T07:08:09.123456789Z"},
      {DAY + 7h + 8min + 9s + 1ns, "2024-05-06T07:08:09.000000001Z"},
      {DAY + 7h + 8min + 9s + 100ns, "2024-05-06T07:08:09.000000100Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {system_clock::time_point{} - 1ns, "1969-12-31T23:59:59.999999999Z"},
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999ms, "2024-02-29T23:59:59.999Z"},
      {sys_days{2000y / 1 / 1}, "2000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc(c.time, "Z"), c.expected);
}

TEST(FormatUtc, SuffixFollowsTheTime) {
  using namespace std::chrono;
  EXPECT_EQ(format_utc(sys_days{2024y / 5 / 17} + 10h + 15min + 30s + 120ms, "+00:00"),
            "2024-05-17T10:15:30.120+00:00");
  std::string out = "at ";
  // append_utc writes after what the string already holds rather than replacing it.
  append_utc(out, system_clock::time_point{}, "Z");
  EXPECT_EQ(out, "at 1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace platform::text
