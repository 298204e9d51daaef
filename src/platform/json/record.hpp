#pragma once
// Reading a struct through a table of its members:
//
//   template <> struct platform::json::Read<DmMessageV3> {
//     static std::expected<DmMessageV3, Error> from(Reader& r) {
//       return read_record<DmMessageV3>(r, "DmMessageV3", {
//           field<&DmMessageV3::message_type_id>("messageTypeId"),
//           ...,
//           field<&DmMessageV3::payload>("payload", DEFAULTED)});
//     }
//   };
//
// The record is read from an object, members matched by exact name: unknown members are
// skipped (their values still have to be well formed), a repeated member fails with
// "duplicate field `x`", and after the object the first required member not seen, in table
// order, fails with "missing field `x`". A std::optional member is not required (absent, it
// stays nullopt); a DEFAULTED one keeps the value the struct's default constructor gives.
//
// The record is also read from an array of the member values in table order. Left-out
// trailing members must all be optional or defaulted, else the read fails with "invalid
// length n, expected struct X with k elements"; an extra element is "trailing characters".

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/read.hpp"

namespace platform::json {

struct Defaulted {};
inline constexpr Defaulted DEFAULTED;

template <class R>
struct Field {
  std::string_view name;
  bool required;
  std::expected<void, Error> (*read)(Reader&, R&);
};

namespace detail {

template <class>
struct MemberPointer;
template <class R, class M>
struct MemberPointer<M R::*> {
  using Record = R;
  using Member = M;
};

template <class>
constexpr bool IS_OPTIONAL = false;
template <class T>
constexpr bool IS_OPTIONAL<std::optional<T>> = true;

template <auto MEMBER>
std::expected<void, Error> read_member(Reader& r,
                                       typename MemberPointer<decltype(MEMBER)>::Record& record) {
  using M = typename MemberPointer<decltype(MEMBER)>::Member;
  auto value = Read<M>::from(r);
  if (!value) {
    return std::unexpected(value.error());
  }
  record.*MEMBER = std::move(*value);
  return {};
}

Error duplicate_field(const Reader& r, std::string_view name);
Error missing_field(const Reader& r, std::string_view name);
Error invalid_length(const Reader& r, std::size_t length, std::string_view record,
                     std::size_t fields);
// Takes the token after the last element of an array read as a record: the closing bracket,
// else the read fails with "trailing characters".
std::expected<void, Error> end_of_record_array(Reader& r);

}  // namespace detail

// A member read from the JSON member `name`; required unless it is a std::optional.
template <auto MEMBER>
constexpr Field<typename detail::MemberPointer<decltype(MEMBER)>::Record> field(
    std::string_view name) {
  using M = typename detail::MemberPointer<decltype(MEMBER)>::Member;
  return {name, !detail::IS_OPTIONAL<M>, &detail::read_member<MEMBER>};
}

// A member that keeps the struct's default when the JSON member is absent.
template <auto MEMBER>
constexpr Field<typename detail::MemberPointer<decltype(MEMBER)>::Record> field(
    std::string_view name, Defaulted) {
  return {name, false, &detail::read_member<MEMBER>};
}

// At most 64 fields.
template <class R>
std::expected<R, Error> read_record(Reader& r, std::string_view record,
                                    std::initializer_list<Field<R>> fields) {
  const auto token = r.next();
  if (!token) {
    return std::unexpected(token.error());
  }
  R result{};
  if (token->kind == Token::Kind::BeginObject) {
    std::uint64_t seen = 0;
    for (;;) {
      const auto key = detail::next_key(r);
      if (!key) {
        return std::unexpected(key.error());
      }
      if (!*key) {
        break;
      }
      std::uint64_t bit = 1;
      const Field<R>* f = fields.begin();
      while (f != fields.end() && f->name != **key) {
        ++f;
        bit <<= 1;
      }
      if (f == fields.end()) {
        if (auto skipped = r.skip_value(); !skipped) {
          return std::unexpected(skipped.error());
        }
        continue;
      }
      if ((seen & bit) != 0) {
        return std::unexpected(detail::duplicate_field(r, f->name));
      }
      seen |= bit;
      if (auto read = f->read(r, result); !read) {
        return std::unexpected(read.error());
      }
    }
    std::uint64_t bit = 1;
    for (const Field<R>& f : fields) {
      if (f.required && (seen & bit) == 0) {
        return std::unexpected(detail::missing_field(r, f.name));
      }
      bit <<= 1;
    }
    return result;
  }
  if (token->kind == Token::Kind::BeginArray) {
    for (const Field<R>* f = fields.begin(); f != fields.end(); ++f) {
      const auto end = r.peek();
      if (!end) {
        return std::unexpected(end.error());
      }
      if (end->kind == Token::Kind::EndArray) {
        for (const Field<R>* rest = f; rest != fields.end(); ++rest) {
          if (rest->required) {
            return std::unexpected(detail::invalid_length(
                r, static_cast<std::size_t>(f - fields.begin()), record, fields.size()));
          }
        }
        break;
      }
      if (auto read = f->read(r, result); !read) {
        return std::unexpected(read.error());
      }
    }
    if (auto ended = detail::end_of_record_array(r); !ended) {
      return std::unexpected(ended.error());
    }
    return result;
  }
  return std::unexpected(r.invalid_type(*token, "struct " + std::string(record)));
}

}  // namespace platform::json
