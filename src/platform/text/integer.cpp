/*
 * Parses an unsigned decimal by accumulating digits from left to right, checking for overflow
 * before each multiply-and-add. It is instantiated for the five standard unsigned types.
 */
#include "platform/text/integer.hpp"

#include <limits>

namespace platform::text {

template <std::unsigned_integral T>
std::expected<T, std::string_view> parse_unsigned(std::string_view text) {
  if (text.empty()) {
    return std::unexpected("cannot parse integer from empty string");
  }
  if (text.front() == '+') {
    text.remove_prefix(1);
    // A lone '+' is reported as a bad digit, not as empty input.
    if (text.empty()) {
      return std::unexpected("invalid digit found in string");
    }
  }
  constexpr T MAX = std::numeric_limits<T>::max();
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::unexpected("invalid digit found in string");
    }
    const auto digit = static_cast<T>(c - '0');
    // value * 10 + digit fits only when value <= (MAX - digit) / 10. For an 8-bit type, 25
    // followed by 6 gives (255 - 6) / 10 = 24, so it fails; 25 followed by 5 gives 25, so the
    // result is 255.
    if (value > (MAX - digit) / 10) {
      return std::unexpected("number too large to fit in target type");
    }
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

template std::expected<unsigned char, std::string_view> parse_unsigned(std::string_view);
template std::expected<unsigned short, std::string_view> parse_unsigned(std::string_view);
template std::expected<unsigned int, std::string_view> parse_unsigned(std::string_view);
template std::expected<unsigned long, std::string_view> parse_unsigned(std::string_view);
template std::expected<unsigned long long, std::string_view> parse_unsigned(std::string_view);

}  // namespace platform::text
