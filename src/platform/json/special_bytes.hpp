#pragma once
// The bytes a JSON string cannot hold as they are: the quote, the backslash and the control
// characters below 0x20. Reading and writing look for them eight bytes at a time.

#include <cstdint>

#include "platform/text/word_scan.hpp"

namespace platform::json::detail {

// Marks the special bytes of `word` (see text::bytes_below: only the first mark is sure).
constexpr std::uint64_t special_bytes(std::uint64_t word) {
  return text::bytes_below(word, 0x20) | text::bytes_equal(word, '"') |
         text::bytes_equal(word, '\\');
}

}  // namespace platform::json::detail
