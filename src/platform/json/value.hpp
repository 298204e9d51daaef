#pragma once
// A JSON value of any kind, as carried in transaction payloads.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace platform::json {

class Value;
using Array = std::vector<Value>;

// Says that members come sorted by name, each name once, as std::flat_map's std::sorted_unique
// does.
struct SortedUnique {};
inline constexpr SortedUnique SORTED_UNIQUE;

// A JSON object: members sorted by name, each name once, so that objects are written with
// their members in ascending byte order. The members lie in one vector: one allocation per
// object where a tree costs one per member, which was the bulk of reading a payload. The
// interface is std::map's, in part; unlike with std::map, inserting a member costs O(n) and,
// as erasing one, invalidates iterators. A member's name must not be changed through one.
class Object {
 public:
  using key_type = std::string;
  using mapped_type = Value;
  using value_type = std::pair<std::string, Value>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  Object() = default;
  // Members in any order; of members with the same name, the last one stays (as in a JSON
  // text). O(n log n).
  explicit Object(std::vector<value_type> members);
  Object(std::initializer_list<value_type> members);
  // Members sorted by name, each name once (unchecked).
  Object(SortedUnique, std::vector<value_type> members);

  // The member functions are defined below Value, which they need whole.
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  std::size_t size() const;
  bool empty() const;
  void clear();

  iterator find(std::string_view name);
  const_iterator find(std::string_view name) const;
  bool contains(std::string_view name) const;
  // Throws std::out_of_range when there is no such member, as std::map does.
  Value& at(std::string_view name);
  const Value& at(std::string_view name) const;
  Value& operator[](std::string_view name);

  // Inserts a member unless one has that name; the bool says whether it did.
  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args);
  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string_view name, Args&&... args);
  // Inserts a member or replaces the value of the one with that name; the bool says whether
  // it inserted.
  template <class V>
  std::pair<iterator, bool> insert_or_assign(std::string_view name, V&& value);

  std::size_t erase(std::string_view name);
  iterator erase(const_iterator position);

  bool operator==(const Object&) const;

 private:
  iterator lower_bound(std::string_view name);
  const_iterator lower_bound(std::string_view name) const;

  std::vector<value_type> members_;
};

class Value {
 public:
  // Integers keep their integer nature: a non-negative one is always held as uint64 and a
  // negative one as int64, so that equal numbers compare equal whatever built them.
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double,
                               std::string, Array, Object>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(std::int64_t i) {
    if (i >= 0) {
      v_ = static_cast<std::uint64_t>(i);
    } else {
      v_ = i;
    }
  }
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  Value(std::uint64_t u) : v_(u) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&v_);
  }

  bool operator==(const Value&) const = default;

 private:
  Storage v_;
};

inline Object::Object(std::initializer_list<value_type> members)
    : Object(std::vector<value_type>(members)) {}

inline Object::Object(SortedUnique, std::vector<value_type> members)
    : members_(std::move(members)) {}

inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline void Object::clear() { members_.clear(); }

inline Object::iterator Object::lower_bound(std::string_view name) {
  return std::ranges::lower_bound(members_, name, std::less<>(), &value_type::first);
}

inline Object::const_iterator Object::lower_bound(std::string_view name) const {
  return std::ranges::lower_bound(members_, name, std::less<>(), &value_type::first);
}

inline Object::iterator Object::find(std::string_view name) {
  const iterator it = lower_bound(name);
  return it != end() && it->first == name ? it : end();
}

inline Object::const_iterator Object::find(std::string_view name) const {
  const const_iterator it = lower_bound(name);
  return it != end() && it->first == name ? it : end();
}

inline bool Object::contains(std::string_view name) const { return find(name) != end(); }

inline Value& Object::operator[](std::string_view name) { return try_emplace(name).first->second; }

template <class... Args>
std::pair<Object::iterator, bool> Object::emplace(Args&&... args) {
  value_type member(std::forward<Args>(args)...);
  const iterator it = lower_bound(member.first);
  if (it != end() && it->first == member.first) {
    return {it, false};
  }
  return {members_.insert(it, std::move(member)), true};
}

template <class... Args>
std::pair<Object::iterator, bool> Object::try_emplace(std::string_view name, Args&&... args) {
  const iterator it = lower_bound(name);
  if (it != end() && it->first == name) {
    return {it, false};
  }
  return {members_.emplace(it, std::piecewise_construct, std::forward_as_tuple(name),
                           std::forward_as_tuple(std::forward<Args>(args)...)),
          true};
}

template <class V>
std::pair<Object::iterator, bool> Object::insert_or_assign(std::string_view name, V&& value) {
  const iterator it = lower_bound(name);
  if (it != end() && it->first == name) {
    it->second = std::forward<V>(value);
    return {it, false};
  }
  return {members_.emplace(it, name, std::forward<V>(value)), true};
}

inline Object::iterator Object::erase(const_iterator position) { return members_.erase(position); }

inline bool Object::operator==(const Object& other) const { return members_ == other.members_; }

}  // namespace platform::json
