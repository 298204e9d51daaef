#include "platform/text/utf8.hpp"

#include <cstdint>

namespace platform::text {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not valid. On
// 0, `invalid_len` is the length of the maximal prefix of a valid sequence (at least 1),
// which is what one U+FFFD replaces.
std::size_t valid_sequence(std::string_view s, std::size_t& invalid_len) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = b(0);
  invalid_len = 1;
  if (lead < 0x80) return 1;
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= s.size()) return 0;
    const std::uint8_t c = b(i);
    const bool ok = i == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) return 0;
    invalid_len = i + 1;
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t invalid_len;
  while (!bytes.empty()) {
    const std::size_t n = valid_sequence(bytes, invalid_len);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t invalid_len;
  while (!bytes.empty()) {
    const std::size_t n = valid_sequence(bytes, invalid_len);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(invalid_len);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

std::size_t utf8_sequence_length(std::string_view bytes) {
  std::size_t invalid_len;
  return bytes.empty() ? 0 : valid_sequence(bytes, invalid_len);
}

}  // namespace platform::text
