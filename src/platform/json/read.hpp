#pragma once
// Typed reading: `Read<T>::from(reader)` takes one JSON value from the reader and makes a T
// of it, strictly (no conversions between JSON types; integers only inside their type's
// range). Specialise `Read` for a type of your own; records use record.hpp.

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/json/object_text.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/value.hpp"

namespace platform::json {

template <class T>
struct Read;

template <class T>
std::expected<T, Error> read(Reader& r) {
  return Read<T>::from(r);
}

// Reads a whole document: one value, then only white space.
template <class T>
std::expected<T, Error> read_document(std::string_view text) {
  Reader r(text);
  auto value = Read<T>::from(r);
  if (value) {
    if (auto finished = r.finish(); !finished) {
      return std::unexpected(finished.error());
    }
  }
  return value;
}

// Reads a variant without data, given as its name ("HOLD") or as an object holding only that
// name with a null value ({"HOLD": null}); returns the index of the name in `names`.
// Any other name fails with "unknown variant `x`, expected one of `A`, `B`".
std::expected<std::size_t, Error> read_unit_variant(Reader& r, std::string_view enum_name,
                                                    std::span<const std::string_view> names);

namespace detail {

std::expected<std::uint64_t, Error> read_unsigned(Reader& r, std::uint64_t max,
                                                  std::string_view type_name);
std::expected<std::int64_t, Error> read_signed(Reader& r, std::int64_t min, std::int64_t max,
                                               std::string_view type_name);

// Takes the token opening an array (or an object), else fails with an "invalid type" error
// naming `expected`.
std::expected<void, Error> begin_array(Reader& r, std::string_view expected);
std::expected<void, Error> begin_object(Reader& r, std::string_view expected);
// Inside an array: takes the closing bracket and answers true, or answers false before an
// element.
std::expected<bool, Error> end_of_array(Reader& r);
// Inside an object: the next member's name, or nullopt after taking the closing brace.
std::expected<std::optional<std::string_view>, Error> next_key(Reader& r);

template <std::size_t BYTES>
constexpr std::string_view unsigned_name() {
  constexpr std::string_view NAMES[] = {"u8", "u16", "", "u32", "", "", "", "u64"};
  return NAMES[BYTES - 1];
}
template <std::size_t BYTES>
constexpr std::string_view signed_name() {
  constexpr std::string_view NAMES[] = {"i8", "i16", "", "i32", "", "", "", "i64"};
  return NAMES[BYTES - 1];
}

// Reads a T and converts it to R.
template <class R, class T>
std::expected<R, Error> read_as(Reader& r) {
  auto value = Read<T>::from(r);
  if (!value) {
    return std::unexpected(value.error());
  }
  return std::expected<R, Error>(std::in_place, std::move(*value));
}

template <class C, class Insert>
std::expected<C, Error> read_sequence(Reader& r, Insert insert) {
  if (auto begun = begin_array(r, "a sequence"); !begun) {
    return std::unexpected(begun.error());
  }
  C result;
  for (;;) {
    const auto end = end_of_array(r);
    if (!end) {
      return std::unexpected(end.error());
    }
    if (*end) {
      return result;
    }
    auto element = Read<typename C::value_type>::from(r);
    if (!element) {
      return std::unexpected(element.error());
    }
    insert(result, std::move(*element));
  }
}

// A later member with the same name replaces the earlier one.
template <class M>
std::expected<M, Error> read_map(Reader& r) {
  if (auto begun = begin_object(r, "a map"); !begun) {
    return std::unexpected(begun.error());
  }
  M result;
  for (;;) {
    const auto key = next_key(r);
    if (!key) {
      return std::unexpected(key.error());
    }
    if (!*key) {
      return result;
    }
    auto value = Read<typename M::mapped_type>::from(r);
    if (!value) {
      return std::unexpected(value.error());
    }
    result.insert_or_assign(std::string(**key), std::move(*value));
  }
}

}  // namespace detail

template <>
struct Read<bool> {
  static std::expected<bool, Error> from(Reader& r);
};

template <>
struct Read<std::string> {
  static std::expected<std::string, Error> from(Reader& r);
};

// Any JSON number.
template <>
struct Read<double> {
  static std::expected<double, Error> from(Reader& r);
};

// Any JSON value; in an object a repeated name keeps its last value.
template <>
struct Read<Value> {
  static std::expected<Value, Error> from(Reader& r);
};

// An object; a repeated name keeps its last value.
template <>
struct Read<Object> {
  static std::expected<Object, Error> from(Reader& r);
};

// An object as text; a repeated name keeps its last value. The members come in the order of
// their names, as Writer writes an Object.
template <>
struct Read<ObjectText> {
  static std::expected<ObjectText, Error> from(Reader& r);
};

template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
struct Read<T> {
  static std::expected<T, Error> from(Reader& r) {
    const auto value =
        detail::read_unsigned(r, std::numeric_limits<T>::max(), detail::unsigned_name<sizeof(T)>());
    if (!value) {
      return std::unexpected(value.error());
    }
    return static_cast<T>(*value);
  }
};

template <std::signed_integral T>
struct Read<T> {
  static std::expected<T, Error> from(Reader& r) {
    const auto value =
        detail::read_signed(r, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                            detail::signed_name<sizeof(T)>());
    if (!value) {
      return std::unexpected(value.error());
    }
    return static_cast<T>(*value);
  }
};

// Null reads as nullopt (and a record member that is absent stays nullopt).
template <class T>
struct Read<std::optional<T>> {
  static std::expected<std::optional<T>, Error> from(Reader& r) {
    const auto token = r.peek();
    if (!token) {
      return std::unexpected(token.error());
    }
    if (token->kind == Token::Kind::Null) {
      (void)r.next();
      return std::optional<T>();
    }
    return detail::read_as<std::optional<T>, T>(r);
  }
};

template <class T>
struct Read<std::vector<T>> {
  static std::expected<std::vector<T>, Error> from(Reader& r) {
    return detail::read_sequence<std::vector<T>>(
        r, [](std::vector<T>& v, T&& element) { v.push_back(std::move(element)); });
  }
};

// Repeated elements collapse.
template <class T>
struct Read<std::set<T>> {
  static std::expected<std::set<T>, Error> from(Reader& r) {
    return detail::read_sequence<std::set<T>>(
        r, [](std::set<T>& s, T&& element) { s.insert(std::move(element)); });
  }
};

template <class T>
struct Read<std::unordered_set<T>> {
  static std::expected<std::unordered_set<T>, Error> from(Reader& r) {
    return detail::read_sequence<std::unordered_set<T>>(
        r, [](std::unordered_set<T>& s, T&& element) { s.insert(std::move(element)); });
  }
};

template <class T, class Compare>
struct Read<std::map<std::string, T, Compare>> {
  static std::expected<std::map<std::string, T, Compare>, Error> from(Reader& r) {
    return detail::read_map<std::map<std::string, T, Compare>>(r);
  }
};

template <class T>
struct Read<std::unordered_map<std::string, T>> {
  static std::expected<std::unordered_map<std::string, T>, Error> from(Reader& r) {
    return detail::read_map<std::unordered_map<std::string, T>>(r);
  }
};

}  // namespace platform::json
