#include "platform/json/member_names.hpp"

#include <algorithm>

namespace platform::json::detail {

std::span<const MemberName> sort_member_names(std::span<MemberName> names) {
  std::ranges::sort(names, [](const MemberName& a, const MemberName& b) {
    if (a.prefix != b.prefix) {
      return a.prefix < b.prefix;
    }
    const int order = a.name.compare(b.name);
    return order < 0 || (order == 0 && a.position < b.position);
  });
  // Equal names now stand together in the order given: keep the last of each run (unique, run
  // backwards, keeps the first it meets and leaves those it drops at the front).
  const auto same_name = [](const MemberName& a, const MemberName& b) {
    return a.prefix == b.prefix && a.name == b.name;
  };
  const auto last = std::ranges::unique(names.rbegin(), names.rend(), same_name);
  return {last.begin().base(), names.end()};
}

}  // namespace platform::json::detail
