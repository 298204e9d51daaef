#pragma once
// Decoding of references in XML text and attribute values: the five predefined entities
// (&lt; &gt; &amp; &apos; &quot;) and character references (&#65; &#x41;). Nothing else is
// defined, so any other reference is reported with the text it was written as; a caller may
// then fail, or keep the text as written and warn.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform::xml {

enum class UnescapeErrorKind : std::uint8_t {
  // A well-formed "&name;" whose name is not one of the five predefined entities.
  UndefinedEntity,
  // An "&" that is not followed by a name and ";", such as the one in "AT&T".
  UnterminatedReference,
  // "&#...;" that is not a number, or names no character: 0, a surrogate, beyond U+10FFFF.
  InvalidCharacterReference,
};

struct UnescapeError {
  UnescapeErrorKind kind;
  // The reference as written: from "&" through ";" when there is one.
  std::string entity;
  // Byte offset of the "&" in the text that was being unescaped.
  std::size_t position;

  bool operator==(const UnescapeError&) const = default;
};

// A one-line description for logs, such as "undefined entity `&foo;` at byte 2".
std::string describe(const UnescapeError& error);

// Decodes every reference in `text`; fails on the first one that cannot be decoded.
std::expected<std::string, UnescapeError> unescape(std::string_view text);

struct LenientUnescape {
  std::string text;
  // Every reference that was kept as written, in order.
  std::vector<UnescapeError> errors;
};

// Decodes what can be decoded and keeps every other reference as written.
LenientUnescape unescape_lenient(std::string_view text);

}  // namespace platform::xml
