#pragma once
// UTF-8 checks and repairs for bytes that arrive from outside (environment, bodies,
// documents). Overlong forms, surrogates and code points beyond U+10FFFF are invalid.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// The sequence that starts `bytes` (which must not be empty). A valid one gives its length
// and code point; an invalid one gives the length of its maximal well-formed prefix (at
// least 1), the stretch that a lossy decoder replaces by one U+FFFD.
struct Utf8Step {
  std::size_t length;
  bool valid;
  char32_t code_point;  // valid steps only
};
Utf8Step utf8_step(std::string_view bytes);

// The offset of the first byte that does not belong to a valid sequence, or npos.
std::size_t first_invalid_utf8(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) {
  return first_invalid_utf8(bytes) == std::string_view::npos;
}

// Each maximal invalid sequence becomes U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Whether `c` has the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without the Unicode white space at its two ends; bytes that are not valid UTF-8
// are not white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace platform::text
