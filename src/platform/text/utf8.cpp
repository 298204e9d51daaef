/*
 * Validates and decodes UTF-8 one sequence at a time through utf8_step, which the other functions
 * build on. first_invalid_utf8 skips sixteen ASCII bytes at a time and otherwise steps sequence by
 * sequence. to_utf8_lossy replaces each stretch it reports. trim_white_space decodes at both ends
 * to drop Unicode white space.
 */
#include "platform/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace platform::text {

Utf8Step utf8_step(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {1, true, lead};
  std::size_t length;
  char32_t value;
  // Only the second byte has a range narrowed by the lead byte; later continuation bytes just need
  // the 10xxxxxx form.
  std::uint8_t low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    return {1, false, 0};
  }
  for (std::size_t i = 1; i < length; ++i) {
    // Returning i gives the count of bytes already known to form a valid prefix. For E2 82
    // followed by 'b', the step is {2, false}; the same holds when the input ends after E2 82.
    if (i >= bytes.size()) return {i, false, 0};
    const std::uint8_t next = byte(i);
    const bool in_range = i == 1 ? (next >= low && next <= high) : (next & 0xC0) == 0x80;
    if (!in_range) return {i, false, 0};
    value = (value << 6) | (next & 0x3F);
  }
  return {length, true, value};
}

std::size_t first_invalid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (bytes.size() - i >= 16) {  // sixteen ASCII bytes at a time
      std::uint64_t words[2];
      std::memcpy(words, bytes.data() + i, 16);
      // Any byte with its high bit set sends the block through the exact per-sequence path below.
      if (((words[0] | words[1]) & 0x8080808080808080u) == 0) {
        i += 16;
        continue;
      }
    }
    const Utf8Step step = utf8_step(bytes.substr(i));
    if (!step.valid) return i;
    i += step.length;
  }
  return std::string_view::npos;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Valid runs are copied whole; each maximal invalid prefix becomes one U+FFFD.
  for (std::size_t bad; (bad = first_invalid_utf8(bytes)) != std::string_view::npos;) {
    out.append(bytes.substr(0, bad));
    out += "\xEF\xBF\xBD";
    // Skips the invalid prefix as utf8_step measured it. So E2 82 followed by 'b' becomes U+FFFD
    // then 'b', not two replacements.
    bytes.remove_prefix(bad + utf8_step(bytes.substr(bad)).length);
  }
  out.append(bytes);
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const Utf8Step step = utf8_step(text);
    if (!step.valid || !is_white_space(step.code_point)) break;
    text.remove_prefix(step.length);
  }
  while (!text.empty()) {
    // Back to the lead byte of the last sequence (at most three continuation bytes).
    std::size_t start = text.size() - 1;
    // Goes back at most three bytes. If the bytes there do not decode to exactly the remaining
    // tail, as with a stray continuation byte, the end is not white space and trimming stops.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Utf8Step step = utf8_step(text.substr(start));
    if (!step.valid || step.length != text.size() - start || !is_white_space(step.code_point)) {
      break;
    }
    text.remove_suffix(step.length);
  }
  return text;
}

}  // namespace platform::text
