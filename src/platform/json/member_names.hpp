#pragma once
// Putting the members of an object, given in any order, into the order an Object keeps: by
// name, in ascending byte order, each name once. Only the names move while sorting, so that
// each member can then go, or be built, straight into its place.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace platform::json::detail {

// A member's name and where the member stands among those given: any number that grows with
// the order they are given in (an index, a token's position).
struct MemberName {
  MemberName(std::string_view name, std::size_t position) : name(name), position(position) {
    if (name.size() >= 8) {
      std::memcpy(&prefix, name.data(), 8);
      if constexpr (std::endian::native == std::endian::little) {
        prefix = std::byteswap(prefix);
      }
      return;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
      prefix |= std::uint64_t{static_cast<unsigned char>(name[i])} << (56 - 8 * i);
    }
  }

  std::string_view name;
  std::size_t position;
  // The first eight bytes of the name (zeros for those it lacks) as a number that orders as
  // they do: comparing two settles the order of most pairs of names at once.
  std::uint64_t prefix = 0;
};

// Sorts names by name, and of equal names keeps only the last one given, as in a JSON text;
// returns those kept, which end `names`. O(n log n).
std::span<const MemberName> sort_member_names(std::span<MemberName> names);

}  // namespace platform::json::detail
