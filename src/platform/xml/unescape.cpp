#include "platform/xml/unescape.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace platform::xml {
namespace {

constexpr char32_t MAX_CODE_POINT = 0x10FFFF;

struct Predefined {
  std::string_view name;
  char value;
};
constexpr std::array<Predefined, 5> PREDEFINED{{
    {"lt", '<'},
    {"gt", '>'},
    {"amp", '&'},
    {"apos", '\''},
    {"quot", '"'},
}};

// A reference name runs to the ";". Stopping also at the characters that cannot be part of
// one keeps a stray "&" from swallowing the rest of the text, and keeps the scan linear.
bool ends_reference(char c) {
  return c == ';' || c == '&' || c == '<' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

int digit_value(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `digits` is what follows "&#": decimal digits, or "x" and hexadecimal digits.
std::optional<char32_t> character_reference(std::string_view digits) {
  int base = 10;
  if (digits.starts_with('x')) {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  char32_t value = 0;
  for (char c : digits) {
    int d = digit_value(c, base);
    if (d < 0) return std::nullopt;
    // Saturating just past the range keeps long digit strings from wrapping around.
    value = std::min<char32_t>(value * base + d, MAX_CODE_POINT + 1);
  }
  bool surrogate = value >= 0xD800 && value <= 0xDFFF;
  if (value == 0 || surrogate || value > MAX_CODE_POINT) return std::nullopt;
  return value;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

struct Decoded {
  std::size_t length;  // bytes of the reference as written
  std::optional<UnescapeErrorKind> error;
};

// `text` starts with "&". Appends the referenced character to `out` when there is one.
Decoded decode_reference(std::string_view text, std::string& out) {
  std::size_t end = 1;
  while (end < text.size() && !ends_reference(text[end])) ++end;
  if (end == text.size() || text[end] != ';') {
    return {end, UnescapeErrorKind::UnterminatedReference};
  }
  std::string_view name = text.substr(1, end - 1);
  std::size_t length = end + 1;
  if (name.starts_with('#')) {
    auto cp = character_reference(name.substr(1));
    if (!cp) return {length, UnescapeErrorKind::InvalidCharacterReference};
    append_utf8(out, *cp);
    return {length, std::nullopt};
  }
  for (const auto& entity : PREDEFINED) {
    if (name == entity.name) {
      out += entity.value;
      return {length, std::nullopt};
    }
  }
  return {length, UnescapeErrorKind::UndefinedEntity};
}

// Decodes `text` into `out`. A reference that cannot be decoded goes to `on_error`, which
// says whether to go on (keeping the reference as written) or to stop; returns false when
// stopped.
template <class OnError>
bool unescape_into(std::string_view text, std::string& out, OnError on_error) {
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t amp = text.find('&', pos);
    out.append(text.substr(pos, amp - pos));
    if (amp == std::string_view::npos) return true;
    std::string_view rest = text.substr(amp);
    Decoded decoded = decode_reference(rest, out);
    if (decoded.error) {
      std::string_view written = rest.substr(0, decoded.length);
      if (!on_error(UnescapeError{*decoded.error, std::string(written), amp})) return false;
      out.append(written);
    }
    pos = amp + decoded.length;
  }
}

std::string_view kind_text(UnescapeErrorKind kind) {
  switch (kind) {
    case UnescapeErrorKind::UndefinedEntity:
      return "undefined entity";
    case UnescapeErrorKind::UnterminatedReference:
      return "unterminated reference";
    case UnescapeErrorKind::InvalidCharacterReference:
      return "invalid character reference";
  }
  return "bad reference";
}

}  // namespace

std::string describe(const UnescapeError& error) {
  std::string text(kind_text(error.kind));
  text += " `";
  text += error.entity;
  text += "` at byte ";
  text += std::to_string(error.position);
  return text;
}

std::expected<std::string, UnescapeError> unescape(std::string_view text) {
  std::string out;
  std::optional<UnescapeError> failure;
  bool complete = unescape_into(text, out, [&](UnescapeError&& error) {
    failure = std::move(error);
    return false;
  });
  if (!complete) return std::unexpected(std::move(*failure));
  return out;
}

LenientUnescape unescape_lenient(std::string_view text) {
  LenientUnescape result;
  unescape_into(text, result.text, [&](UnescapeError&& error) {
    result.errors.push_back(std::move(error));
    return true;
  });
  return result;
}

}  // namespace platform::xml
