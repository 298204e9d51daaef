#pragma once
// Looking for bytes of a kind eight at a time: eight bytes read as one word and tested with
// integer arithmetic, each byte found marked by its high bit.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform::text {

// The first byte in memory is the lowest of the word.
static_assert(std::endian::native == std::endian::little);

inline constexpr std::uint64_t BYTE_ONES = 0x0101010101010101u;
inline constexpr std::uint64_t BYTE_HIGHS = 0x8080808080808080u;

// The eight bytes at `p`.
inline std::uint64_t load_word(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Marks the bytes of `word` below `limit` (at most 0x80). The first mark is always right; a
// byte after it may be marked wrongly, as the borrow of a marked byte goes on to the next: use
// only the first.
constexpr std::uint64_t bytes_below(std::uint64_t word, unsigned char limit) {
  return (word - limit * BYTE_ONES) & ~word & BYTE_HIGHS;
}

// Marks the bytes of `word` equal to `c`, as bytes_below does.
constexpr std::uint64_t bytes_equal(std::uint64_t word, char c) {
  return bytes_below(word ^ (static_cast<unsigned char>(c) * BYTE_ONES), 1);
}

// The position in its word of the first marked byte; `marks` has at least one.
constexpr std::size_t first_marked(std::uint64_t marks) {
  return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
}

}  // namespace platform::text
