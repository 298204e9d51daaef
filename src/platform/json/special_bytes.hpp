#pragma once
// The bytes a JSON string cannot hold as they are: the quote, the backslash and the control
// characters below 0x20. Reading and writing look for them eight bytes at a time.

#include <cstdint>

namespace platform::json::detail {

// The high bit of each byte of `word` that may be special, in memory order from the low end:
// the lowest bit set marks the first special byte, and a byte can be marked wrongly only
// above one marked rightly (a borrow goes upwards).
constexpr std::uint64_t special_bytes(std::uint64_t word) {
  constexpr std::uint64_t ONES = 0x0101010101010101u;
  constexpr std::uint64_t HIGHS = 0x8080808080808080u;
  const auto zero_bytes = [](std::uint64_t w) { return (w - ONES) & ~w & HIGHS; };
  const std::uint64_t control = (word - 0x20 * ONES) & ~word & HIGHS;
  return control | zero_bytes(word ^ ('"' * ONES)) | zero_bytes(word ^ ('\\' * ONES));
}

}  // namespace platform::json::detail
