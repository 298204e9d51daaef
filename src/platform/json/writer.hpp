#pragma once
// Compact JSON writing: no white space between tokens, strings escaped the JSON way with
// everything else (non-ASCII, "/") written as is, integers in plain decimal, doubles in their
// shortest round-trip form and always recognisable as floats: 100.0, 0.25, 0.0001,
// 1.2345678901234568e20, 1e-7.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/object_text.hpp"
#include "platform/json/value.hpp"

namespace platform::json {

// The room to reserve for a document written at once: a typical transaction message fits in
// it, in one allocation small enough for malloc's per-thread cache, where a string growing from
// empty would be allocated several times.
inline constexpr std::size_t DOCUMENT_RESERVE = 1024;

// Appends to a string; puts the commas between members and elements itself. The caller
// keeps the structure well formed (a key before each member value, ends matching begins).
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void string(std::string_view s);
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  void integer(I i) {
    if constexpr (std::signed_integral<I>) {
      signed_integer(i);
    } else {
      unsigned_integer(i);
    }
  }
  // The shortest digits that read back to the same double, always with a '.' or an exponent
  // so that it reads back as a float; NaN and infinities, which JSON cannot hold, as null.
  void real(double d);
  void boolean(bool b);
  void null();

  // Objects with their members in ascending byte order of the names.
  void value(const Value& v);
  void value(const Object& object);
  void value(const Array& array);
  void value(const ObjectText& object);

 private:
  void separate();
  void signed_integer(std::int64_t i);
  void unsigned_integer(std::uint64_t u);

  std::string& out_;
  bool after_value_ = false;  // a comma goes before the next member or element
};

// `v` as compact JSON.
std::string to_string(const Value& v);

// Appends `s` as a JSON string: quoted, with the escapes above. `s` must be valid UTF-8.
void append_quoted(std::string& out, std::string_view s);

}  // namespace platform::json
