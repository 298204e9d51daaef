/*
 * Tests two things: parse_rfc3339_ms, which yields Unix milliseconds or a ParseError kind for an
 * RFC 3339 timestamp, and format_utc, which writes a system_clock time point as a UTC timestamp
 * ending in the given suffix. The format cases add a sub-second fraction to one fixed base time
 * and cast the sum to the clock's own duration before formatting.
 */
#include "platform/text/rfc3339.hpp"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(ParseRfc3339, MillisecondsOrReason) {
  // 07:15:30Z on 2024-05-17 is 1715930130000. +03:00 subtracts three hours from 10:15:30, and the
  // fourth fraction digit is dropped. 1 ms before the epoch is -1. February 29 is out of range in
  // 2023, and so are hour 24 and an offset hour of 24.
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

TEST(FormatUtc, FewestFractionDigitsThatShowEverySubSecondDigit) {
  using namespace std::chrono;
  const sys_time<nanoseconds> base = sys_days(2024y / 5 / 17) + 10h + 15min + 30s;
  // 250 us needs six digits, 000250, because digits come in groups of three; with no fraction, no
  // decimal point is written.
  const std::pair<nanoseconds, const char*> cases[] = {
      {0ns, "2024-05-17T10:15:30+00:00"},
      {120ms, "2024-05-17T10:15:30.120+00:00"},
      {250us, "2024-05-17T10:15:30.000250+00:00"},
      {123456789ns, "2024-05-17T10:15:30.123456789+00:00"},
      {1ns, "2024-05-17T10:15:30.000000001+00:00"},
  };
  for (const auto& [fraction, expected] : cases) {
    EXPECT_EQ(format_utc(time_point_cast<system_clock::duration>(base + fraction), "+00:00"),
              expected);
  }
  EXPECT_EQ(format_utc(system_clock::time_point{}, "Z"), "1970-01-01T00:00:00Z");
  // Before the epoch the fraction still counts forward within the second, so half a second before
  // midnight shows .500.
  EXPECT_EQ(format_utc(time_point_cast<system_clock::duration>(sys_days(1969y / 12 / 31) + 23h +
                                                                59min + 59s + 500ms),
                       "Z"),
            "1969-12-31T23:59:59.500Z");
}

}  // namespace
}  // namespace platform::text
