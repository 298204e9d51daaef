/*
 * Gives Object its out-of-line members: building the sorted member vector from members in any
 * order, lookup by name that throws when the name is absent, and erasure by name.
 */
#include "platform/json/value.hpp"

#include <span>
#include <stdexcept>
#include <utility>

#include "platform/json/member_names.hpp"

namespace platform::json {

// Names are paired with their positions so that, once sorted, the members are moved into members_
// in the order of kept, which may be shorter than members.
Object::Object(std::vector<value_type> members) {
  std::vector<detail::MemberName> names;
  names.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    names.emplace_back(members[i].first, i);
  }
  const std::span<const detail::MemberName> kept = detail::sort_member_names(names);
  members_.reserve(kept.size());
  for (const detail::MemberName& name : kept) {
    members_.push_back(std::move(members[name.position]));
  }
}

const Value& Object::at(std::string_view name) const {
  const const_iterator it = find(name);
  if (it == end()) {
    throw std::out_of_range("no member named " + std::string(name));
  }
  return it->second;
}

Value& Object::at(std::string_view name) {
  // Reuses the const lookup and its throw; casting away const is allowed because *this is not
  // const here.
  return const_cast<Value&>(std::as_const(*this).at(name));
}

std::size_t Object::erase(std::string_view name) {
  const iterator it = find(name);
  if (it == end()) {
    return 0;
  }
  members_.erase(it);
  return 1;
}

}  // namespace platform::json
