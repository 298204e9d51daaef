#pragma once
// Decimal integers from text, as environment variables and payload fields hold them.

#include <concepts>
#include <expected>
#include <string_view>

namespace platform::text {

// The whole text, untrimmed: an optional single '+', then one or more decimal digits (leading
// zeros allowed). Errors: "cannot parse integer from empty string",
// "invalid digit found in string" (any other character, a lone sign included) and
// "number too large to fit in target type"; the first problem from the left is the one
// reported. Defined for the standard unsigned types.
template <std::unsigned_integral T>
std::expected<T, std::string_view> parse_unsigned(std::string_view text);

}  // namespace platform::text
