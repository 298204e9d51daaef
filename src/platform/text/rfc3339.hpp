#pragma once
// RFC 3339 date-times: reading a caller's time stamp with offset, and writing UTC ones.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform::text {

enum class ParseError { OutOfRange, Invalid, TooShort, TooLong };

// "ParseError(TooShort)" and so on.
std::string_view debug_name(ParseError error);

// YYYY-MM-DD, "T", "t" or a blank, HH:MM:SS, an optional fraction, then "Z" or ±HH:MM.
// Returns milliseconds since the Unix epoch; digits below the millisecond are dropped.
std::expected<std::int64_t, ParseError> parse_rfc3339_ms(std::string_view text);

// YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]`suffix`: the fewest of 0, 3, 6 or 9 fraction
// digits that show every non-zero sub-second digit.
std::string format_utc(std::chrono::system_clock::time_point time, std::string_view suffix);
void append_utc(std::string& out, std::chrono::system_clock::time_point time,
                std::string_view suffix);

}  // namespace platform::text
