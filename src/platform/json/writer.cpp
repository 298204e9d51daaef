#include "platform/json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>
#include <variant>

#include "platform/json/special_bytes.hpp"

namespace platform::json {
namespace {

// The escape of each byte that needs one; 'u' for \u00xx.
constexpr char escape_of(unsigned char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return c < 0x20 ? 'u' : 0;
  }
}

struct EscapeTable {
  char escape[256];
  constexpr EscapeTable() : escape() {
    for (unsigned c = 0; c < 256; ++c) {
      escape[c] = escape_of(static_cast<unsigned char>(c));
    }
  }
};
constexpr EscapeTable ESCAPES;

// Whether any byte of `s` needs an escape. The bytes are tested eight at a time; the last
// word overlaps the one before it, and a string of four to seven bytes is tested as the two
// overlapping halves of one. Shorter ones are looked up byte by byte.
bool any_needs_escape(std::string_view s) {
  const char* const p = s.data();
  const std::size_t n = s.size();
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (detail::special_bytes(text::load_word(p + i)) != 0) return true;
    }
    return detail::special_bytes(text::load_word(p + n - 8)) != 0;
  }
  if (n >= 4) {
    std::uint32_t low, high;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + n - 4, 4);
    return detail::special_bytes(low | std::uint64_t{high} << 32) != 0;
  }
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return ESCAPES.escape[static_cast<unsigned char>(c)] != 0; });
}

// The length of `s` quoted.
std::size_t quoted_size(std::string_view s) {
  std::size_t size = s.size() + 2;
  for (const char c : s) {
    const char e = ESCAPES.escape[static_cast<unsigned char>(c)];
    size += e == 0 ? 0 : e == 'u' ? 5 : 1;
  }
  return size;
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  const std::size_t old_size = out.size();
  // Names and most values need no escape: they are copied whole, at their exact size. The
  // operations keep their own size: libstdc++ 12 hands them the grown capacity instead of the
  // size asked for whenever the string had to grow.
  if (!any_needs_escape(s)) {
    const std::size_t size = old_size + s.size() + 2;
    out.resize_and_overwrite(size, [&](char* data, std::size_t) {
      data[old_size] = '"';
      std::memcpy(data + old_size + 1, s.data(), s.size());
      data[size - 1] = '"';
      return size;
    });
    return;
  }
  const std::size_t size = old_size + quoted_size(s);
  out.resize_and_overwrite(size, [&](char* data, std::size_t) {
    char* p = data + old_size;
    *p++ = '"';
    for (const char c : s) {
      const auto u = static_cast<unsigned char>(c);
      const char e = ESCAPES.escape[u];
      if (e == 0) {
        *p++ = c;
        continue;
      }
      *p++ = '\\';
      *p++ = e;
      if (e == 'u') {
        *p++ = '0';
        *p++ = '0';
        *p++ = HEX[u >> 4];
        *p++ = HEX[u & 0xF];
      }
    }
    *p = '"';
    return size;
  });
}

namespace {

// The shortest decimal digits that read back to a finite double of no sign, without trailing
// zeros, and the power of ten of the first one: 1250.75 is 125075 and 3.
struct Digits {
  char text[20];
  int length = 0;
  int exponent = 0;
};

// The digits of `magnitude` when it has at most six decimals and lies between 0.0001 and 2^50
// (amounts, prices, coordinates), found without the general search. The digits found at the
// smallest scale at which they read back to `magnitude` are its shortest: below 2^50 at most one
// integer lies close enough to the scaled value to read back to it, so the shortest digits have
// that scale; the division, of two exact doubles, rounds as reading the decimal text does.
std::optional<Digits> few_decimal_digits(double magnitude) {
  static constexpr double POWERS[] = {1, 10, 100, 1'000, 10'000, 100'000, 1'000'000};
  if (!(magnitude >= 1e-4)) return std::nullopt;
  for (int decimals = 0; decimals < 7; ++decimals) {
    const double scaled = magnitude * POWERS[decimals];
    if (scaled >= 0x1p50) return std::nullopt;
    const double whole = std::nearbyint(scaled);
    if (whole / POWERS[decimals] != magnitude) continue;
    Digits digits;
    digits.length = static_cast<int>(
        std::to_chars(digits.text, std::end(digits.text), static_cast<std::uint64_t>(whole)).ptr -
        digits.text);
    digits.exponent = digits.length - 1 - decimals;
    while (digits.text[digits.length - 1] == '0') --digits.length;  // 1200 is 12 and 3
    return digits;
  }
  return std::nullopt;
}

Digits shortest_digits(double magnitude) {
  if (const auto few = few_decimal_digits(magnitude)) return *few;
  char buffer[32];
  const char* const end =
      std::to_chars(buffer, std::end(buffer), magnitude, std::chars_format::scientific).ptr;
  // to_chars wrote d[.ddd]e<sign><exponent>.
  Digits digits;
  const char* p = buffer;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits.text[digits.length++] = *p;
  }
  std::from_chars(p + (p[1] == '+' ? 2 : 1), end, digits.exponent);
  return digits;
}

// The shortest digits that read back to `d`, laid out as plain decimals while the number
// is neither huge nor tiny ("100.0", "0.0001", always with a '.' so that it stays a float)
// and as "d.ddde<exponent>" otherwise ("1e300", "1.2345678901234568e20", "5e-324").
void append_real(std::string& out, double d) {
  if (std::signbit(d)) out += '-';
  const auto [digits, length, exponent] = shortest_digits(std::fabs(d));
  const std::string_view all(digits, static_cast<std::size_t>(length));

  const int point = exponent + 1;  // digits before the decimal point
  if (length <= point && point <= 16) {
    out += all;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (0 < point && point <= 16) {
    out += all.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += all.substr(static_cast<std::size_t>(point));
  } else if (-5 < point && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += all;
  } else {
    out += all[0];
    if (length > 1) {
      out += '.';
      out += all.substr(1);
    }
    out += 'e';
    out += std::to_string(exponent);
  }
}

}  // namespace

void Writer::separate() {
  if (after_value_) {
    out_ += ',';
  }
}

void Writer::begin_object() {
  separate();
  out_ += '{';
  after_value_ = false;
}

void Writer::end_object() {
  out_ += '}';
  after_value_ = true;
}

void Writer::begin_array() {
  separate();
  out_ += '[';
  after_value_ = false;
}

void Writer::end_array() {
  out_ += ']';
  after_value_ = true;
}

void Writer::key(std::string_view name) {
  separate();
  append_quoted(out_, name);
  out_ += ':';
  after_value_ = false;
}

void Writer::string(std::string_view s) {
  separate();
  append_quoted(out_, s);
  after_value_ = true;
}

void Writer::signed_integer(std::int64_t i) {
  separate();
  char buffer[24];
  out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, i).ptr);
  after_value_ = true;
}

void Writer::unsigned_integer(std::uint64_t u) {
  separate();
  char buffer[24];
  out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, u).ptr);
  after_value_ = true;
}

void Writer::real(double d) {
  if (!std::isfinite(d)) {
    null();
    return;
  }
  separate();
  append_real(out_, d);
  after_value_ = true;
}

void Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  after_value_ = true;
}

void Writer::null() {
  separate();
  out_ += "null";
  after_value_ = true;
}

void Writer::value(const Object& object) {
  begin_object();
  for (const auto& [name, member] : object) {
    key(name);
    value(member);
  }
  end_object();
}

void Writer::value(const ObjectText& object) {
  separate();
  out_ += object.text();
  after_value_ = true;
}

void Writer::value(const Array& array) {
  begin_array();
  for (const Value& element : array) {
    value(element);
  }
  end_array();
}

void Writer::value(const Value& v) {
  std::visit(
      [this](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::same_as<T, std::nullptr_t>) {
          null();
        } else if constexpr (std::same_as<T, bool>) {
          boolean(x);
        } else if constexpr (std::same_as<T, std::int64_t> || std::same_as<T, std::uint64_t>) {
          integer(x);
        } else if constexpr (std::same_as<T, double>) {
          real(x);
        } else if constexpr (std::same_as<T, std::string>) {
          string(x);
        } else {
          value(x);  // Array or Object
        }
      },
      v.storage());
}

std::string to_string(const Value& v) {
  std::string out;
  Writer(out).value(v);
  return out;
}

}  // namespace platform::json
