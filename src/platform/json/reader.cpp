#include "platform/json/reader.hpp"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/json/special_bytes.hpp"
#include "platform/json/writer.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/word_scan.hpp"

namespace platform::json {
namespace {

// The copy of a text ends with a zero byte, the end of the text for the tokenizer, and seven
// more: a word read for a string's bytes starts at the zero byte at the latest.
std::size_t buffer_size(std::size_t text_size) { return text_size + 8; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number that needs no exponent and no fraction and fits in 64 bits becomes an integer
// token ("-0" excepted, which only a float can hold); any other becomes the nearest double.
// Fails for a number beyond the range of double.
bool convert_number(std::string_view number, Token& token) {
  const bool negative = number.front() == '-';
  const char* const last = number.data() + number.size();
  std::uint64_t magnitude = 0;
  const std::from_chars_result digits =
      std::from_chars(number.data() + (negative ? 1 : 0), last, magnitude);
  const bool integer = digits.ptr == last && digits.ec == std::errc();  // fits in 64 bits
  if (integer && !negative) {
    token.kind = Token::Kind::UnsignedInt;
    token.unsigned_int = magnitude;
    return true;
  }
  if (integer && magnitude != 0 && magnitude <= std::uint64_t{1} << 63) {
    token.kind = Token::Kind::NegativeInt;
    token.negative = static_cast<std::int64_t>(~magnitude + 1);
    return true;
  }
  token.kind = Token::Kind::Double;
  const std::errc error =
      std::from_chars(number.data(), number.data() + number.size(), token.real).ec;
  if (error == std::errc::result_out_of_range) {
    // Either too large, or so small that it rounds to zero; strtod tells which.
    static const locale_t C_LOCALE = newlocale(LC_ALL_MASK, "C", nullptr);
    token.real = strtod_l(std::string(number).c_str(), nullptr, C_LOCALE);
  }
  return std::isfinite(token.real);
}

// Where a text breaks the JSON grammar. The message also depends on what stands at that byte
// (see syntax_error_text).
enum class Fault : std::uint8_t {
  ExpectedValue,           // no value starts here; an empty document too
  ExpectedName,            // a member does not start with a string
  ExpectedColon,           // after a member's name
  ExpectedCommaOrBrace,    // after a member
  ExpectedCommaOrBracket,  // after an element
  InvalidEscape,           // at the backslash
  ControlCharacter,        // a raw one inside a string, at itself
  UnterminatedString,      // at the end of the text, or at a zero byte inside it
  InvalidSurrogate,        // a high surrogate escape without its low half, at its backslash
  NumberTooLarge,          // at the number's first byte
  IncompleteNumber,        // a fraction or an exponent without digits
};

// Reads a JSON text into tokens in one pass, by recursive descent that stops at the depth
// limit. The text lies in a buffer that it may change (strings with escapes are decoded in
// place) and that ends with a zero byte; a zero byte stops every step as the end of the text
// does, whether it ends the buffer or stands inside the text.
//
// Error positions are part of the error texts that callers see and tests pin: each fault is
// reported at the byte where the text first cannot go on, except where noted.
class Tokenizer {
 public:
  Tokenizer(std::vector<Token>& tokens, char* buffer)
      : tokens_(tokens), begin_(buffer), p_(buffer) {}

  // Reads one value after optional white space. False when the text fails before the value
  // ends: then either `value_error` says why a well-formed value cannot be taken, ending at
  // `offset`, or, when it is empty, `fault` says where the grammar breaks, at `offset`.
  bool read() {
    skip_space();
    return value(0);
  }

  Fault fault = Fault::ExpectedValue;
  std::string_view value_error;
  std::size_t offset = 0;

 private:
  bool value(std::size_t depth) {
    switch (*p_) {
      case '{':
        return container(depth, Token::Kind::BeginObject);
      case '[':
        return container(depth, Token::Kind::BeginArray);
      case '"':
        return string(Token::Kind::String);
      case 'n':
        return literal("null", Token::Kind::Null, false);
      case 't':
        return literal("true", Token::Kind::Bool, true);
      case 'f':
        return literal("false", Token::Kind::Bool, false);
      default:
        return number();
    }
  }

  bool literal(std::string_view word, Token::Kind kind, bool boolean) {
    for (const char c : word) {
      if (*p_ != c) return grammar(Fault::ExpectedValue, p_);
      ++p_;
    }
    push(kind).boolean = boolean;
    return true;
  }

  // An object or an array, from its opening bracket. Its token learns its size and how far
  // its end token lies only once that is read.
  bool container(std::size_t depth, Token::Kind kind) {
    const bool object = kind == Token::Kind::BeginObject;
    const char closing = object ? '}' : ']';
    ++p_;
    if (depth == MAX_DEPTH) return refuse("recursion limit exceeded");
    const std::size_t open = tokens_.size();
    push(kind);
    const bool outer_canonical = canonical_;
    const bool outer_ordered = ordered_;
    canonical_ = true;
    ordered_ = true;
    bool sorted = true;  // the names so far ascend
    std::string_view previous_name;
    skip_space();
    std::uint32_t size = 0;
    if (*p_ != closing) {
      for (;;) {
        if (object) {
          if (*p_ != '"') return grammar(Fault::ExpectedName, p_);
          if (!string(Token::Kind::Key)) return false;
          const std::string_view name = tokens_.back().text();
          sorted = sorted && (size == 0 || previous_name < name);
          previous_name = name;
          skip_space();
          if (*p_ != ':') return grammar(Fault::ExpectedColon, p_);
          ++p_;
          skip_space();
        }
        if (!value(depth + 1)) return false;
        ++size;
        skip_space();
        if (*p_ == closing) break;
        if (*p_ != ',') {
          return grammar(object ? Fault::ExpectedCommaOrBrace : Fault::ExpectedCommaOrBracket, p_);
        }
        ++p_;
        skip_space();
      }
    }
    ++p_;
    tokens_[open].size = size;
    tokens_[open].skip = tokens_.size() - open;
    tokens_[open].canonical = canonical_;
    tokens_[open].ordered = ordered_ && sorted;
    canonical_ = outer_canonical && canonical_;
    ordered_ = outer_ordered && tokens_[open].ordered;
    push(object ? Token::Kind::EndObject : Token::Kind::EndArray);
    return true;
  }

  // A string, from its opening quote. Most have no escape and are taken where they lie.
  bool string(Token::Kind kind) {
    char* const text = ++p_;
    char* p = find_special(text);
    char* out = p;
    bool lone_low_surrogate = false;
    while (*p != '"') {
      if (*p == '\\') {
        if (!unescape(p, out, lone_low_surrogate)) return false;
      } else if (static_cast<unsigned char>(*p) < 0x20) {
        return grammar(*p == 0 ? Fault::UnterminatedString : Fault::ControlCharacter, p);
      } else {
        *out++ = *p++;
      }
    }
    p_ = p + 1;
    // A low surrogate escape without a high one before it is no character; the string is
    // refused as a whole, at its end.
    if (lone_low_surrogate) return refuse("invalid unicode code point");
    Token& token = push(kind);
    token.text_data = text;
    token.size = static_cast<std::uint32_t>(out - text);
    return true;
  }

  // Decodes the escape at `p` to `out` and moves both past it.
  bool unescape(char*& p, char*& out, bool& lone_low_surrogate) {
    char* const backslash = p;
    const char e = p[1];
    p += 2;
    if (const char plain = unescaped(e)) {
      *out++ = plain;
      canonical_ = canonical_ && e != '/';  // the writer leaves '/' bare
      return true;
    }
    if (e != 'u') return grammar(Fault::InvalidEscape, backslash);
    // The writer's \u escapes are those of control characters without a letter of their own:
    // rare enough in business data to leave to its slower way.
    canonical_ = false;
    std::uint32_t code = 0;
    if (!hex4(p, code)) return grammar(Fault::InvalidEscape, backslash);
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (p[0] != '\\' || p[1] != 'u') return grammar(Fault::InvalidSurrogate, backslash);
      p += 2;
      std::uint32_t low = 0;
      if (!hex4(p, low)) return grammar(Fault::InvalidEscape, backslash);
      if (low < 0xDC00 || low > 0xDFFF) return grammar(Fault::InvalidSurrogate, backslash);
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      lone_low_surrogate = true;
    }
    out = encode_utf8(code, out);
    return true;
  }

  // The byte a one-letter escape stands for, or 0.
  static char unescaped(char e) {
    switch (e) {
      case '"':
      case '\\':
      case '/':
        return e;
      case 'b':
        return '\b';
      case 'f':
        return '\f';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      default:
        return 0;
    }
  }

  static bool hex4(char*& p, std::uint32_t& code) {
    for (int i = 0; i < 4; ++i, ++p) {
      const char c = *p;
      const std::uint32_t digit = c >= '0' && c <= '9'   ? c - '0'
                                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                         : 16;
      if (digit == 16) return false;
      code = code * 16 + digit;
    }
    return true;
  }

  // Written over the escape that held it, which is longer.
  static char* encode_utf8(std::uint32_t code, char* out) {
    const auto byte = [](std::uint32_t b) { return static_cast<char>(b); };
    if (code < 0x80) {
      *out++ = byte(code);
    } else if (code < 0x800) {
      *out++ = byte(0xC0 | code >> 6);
      *out++ = byte(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      *out++ = byte(0xE0 | code >> 12);
      *out++ = byte(0x80 | (code >> 6 & 0x3F));
      *out++ = byte(0x80 | (code & 0x3F));
    } else {
      *out++ = byte(0xF0 | code >> 18);
      *out++ = byte(0x80 | (code >> 12 & 0x3F));
      *out++ = byte(0x80 | (code >> 6 & 0x3F));
      *out++ = byte(0x80 | (code & 0x3F));
    }
    return out;
  }

  // The first quote, backslash or control character from `p` on; the zero byte at the end of
  // the text is one.
  static char* find_special(char* p) {
    for (;; p += 8) {
      if (const std::uint64_t special = detail::special_bytes(text::load_word(p))) {
        return p + text::first_marked(special);
      }
    }
  }

  // A number, from its first byte. Its syntax is checked here and its value taken by
  // convert_number. Two kinds of overflow are caught early, at the number's first byte: an
  // integer part that reaches DBL_MAX / 10 before its last digit (read as a double once past
  // 64 bits), and a positive exponent beyond 308 plus the count of fraction digits that fit
  // in 53 bits or, after that, 17 significant digits. Any other number beyond double's range
  // fails at its end.
  bool number() {
    char* const start = p_;
    const bool minus = *p_ == '-';
    if (minus) ++p_;
    if (!is_digit(*p_)) return grammar(Fault::ExpectedValue, p_);

    // Past this, an integer no longer fits in 64 bits (with its sign).
    const std::uint64_t last_whole = minus ? 0x0CCCCCCCCCCCCCCCu : 0x1999999999999999u;
    const int last_digit = minus ? 8 : 5;
    std::uint64_t whole = 0;
    double real = 0;
    bool is_real = false;
    int significant = 0;  // digits counted towards the 17 a double can tell apart
    if (*p_ == '0') {
      ++p_;
    } else {
      whole = static_cast<std::uint64_t>(*p_++ - '0');
      for (; is_digit(*p_); ++p_) {
        const int digit = *p_ - '0';
        if (!is_real && whole >= last_whole && (whole != last_whole || digit > last_digit)) {
          real = static_cast<double>(whole);
          is_real = true;
        }
        if (is_real) {
          if (real >= 1.7976931348623157e307) return grammar(Fault::NumberTooLarge, start);
          real = real * 10 + digit;
        } else {
          whole = whole * 10 + static_cast<std::uint64_t>(digit);
          ++significant;
        }
      }
    }

    std::int64_t fraction_digits = 0;
    if (*p_ == '.') {
      ++p_;
      if (!is_digit(*p_)) return grammar(Fault::IncompleteNumber, p_);
      if (!is_real) {
        for (; is_digit(*p_) && whole <= (std::uint64_t{1} << 53) - 1; ++p_) {
          whole = whole * 10 + static_cast<std::uint64_t>(*p_ - '0');
          ++fraction_digits;
          if (whole != 0) ++significant;
        }
        real = static_cast<double>(whole);
        is_real = true;
      }
      for (; is_digit(*p_); ++p_) {
        if (significant < 17) {
          real = real * 10.0 + (*p_ - '0');
          ++fraction_digits;
          if (real > 0.0) ++significant;
        }
      }
    }

    if (*p_ == 'e' || *p_ == 'E') {
      ++p_;
      const bool negative_exponent = *p_ == '-';
      if (*p_ == '+' || *p_ == '-') ++p_;
      if (!is_digit(*p_)) return grammar(Fault::IncompleteNumber, p_);
      const std::int64_t max_exponent = 308 + fraction_digits;
      std::int64_t exponent = 0;
      for (; is_digit(*p_); ++p_) {
        if (negative_exponent) continue;
        exponent = exponent * 10 + (*p_ - '0');
        if (exponent > max_exponent) return grammar(Fault::NumberTooLarge, start);
      }
    }

    Token& token = push(Token::Kind::Double);
    const std::string_view text(start, static_cast<std::size_t>(p_ - start));
    if (!convert_number(text, token)) {
      tokens_.pop_back();
      return refuse("number out of range");
    }
    if (canonical_ && token.kind == Token::Kind::Double) {
      // An integer token is written as its digits, which JSON writes but one way; a float in
      // the shortest form that reads back to it, which the text may or may not be.
      thread_local std::string written;
      written.clear();
      Writer(written).real(token.real);
      canonical_ = written == text;
    }
    return true;
  }

  void skip_space() {
    if (!is_space(*p_)) return;
    canonical_ = false;
    do ++p_;
    while (is_space(*p_));
  }

  // A token ending where reading stands.
  Token& push(Token::Kind kind) {
    Token& token = tokens_.emplace_back();
    token.kind = kind;
    token.end = static_cast<std::size_t>(p_ - begin_);
    return token;
  }

  bool grammar(Fault at, const char* where) {
    fault = at;
    offset = static_cast<std::size_t>(where - begin_);
    return false;
  }
  // Refuses the value that ends where reading stands.
  bool refuse(std::string_view why) {
    value_error = why;
    offset = static_cast<std::size_t>(p_ - begin_);
    return false;
  }

  std::vector<Token>& tokens_;
  char* const begin_;
  char* p_;  // where reading stands
  // Token::canonical and Token::ordered of the innermost container, as far as it is read.
  bool canonical_ = true;
  bool ordered_ = true;
};

// The last byte before `offset` that is not white space, or 0.
char previous_non_space(std::string_view text, std::size_t offset) {
  while (offset > 0) {
    if (!is_space(text[--offset])) {
      return text[offset];
    }
  }
  return 0;
}

// The text of a grammar fault at byte `offset`.
std::string_view syntax_error_text(Fault fault, std::string_view text, std::size_t offset) {
  static constexpr std::string_view CONTROL_CHARACTER =
      "control character (\\u0000-\\u001F) found while parsing a string";
  const bool at_end = offset >= text.size();
  const char byte = at_end ? 0 : text[offset];
  const bool trailing_comma =
      (byte == '}' || byte == ']') && previous_non_space(text, offset) == ',';
  switch (fault) {
    case Fault::ExpectedName:
      if (at_end) return "EOF while parsing an object";
      return trailing_comma ? "trailing comma" : "key must be a string";
    case Fault::ExpectedColon:
      return at_end ? "EOF while parsing an object" : "expected `:`";
    case Fault::ExpectedCommaOrBrace:
      return at_end ? "EOF while parsing an object" : "expected `,` or `}`";
    case Fault::ExpectedCommaOrBracket:
      return at_end ? "EOF while parsing a list" : "expected `,` or `]`";
    case Fault::InvalidEscape:
      return offset + 1 >= text.size() ? "EOF while parsing a string" : "invalid escape";
    case Fault::ControlCharacter:
      return CONTROL_CHARACTER;
    case Fault::UnterminatedString:  // a zero byte inside the text is a control character
      return at_end ? "EOF while parsing a string" : CONTROL_CHARACTER;
    case Fault::InvalidSurrogate:
      return "invalid unicode code point";
    case Fault::NumberTooLarge:
      return "number out of range";
    case Fault::IncompleteNumber:
      return at_end ? "EOF while parsing a value" : "invalid number";
    case Fault::ExpectedValue:
      break;
  }
  if (at_end) return "EOF while parsing a value";
  return trailing_comma ? "trailing comma" : "expected value";
}

// `message` + " at line L column C", where the column is the 1-based column of the byte just
// before `end` (0 at the start of a line).
Error error_at(std::string_view text, std::size_t end, std::string_view message) {
  const std::string_view before = text.substr(0, end);
  const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = line_start == std::string_view::npos ? end : end - line_start - 1;
  Error e{std::string(message)};
  e.text += " at line ";
  e.text += std::to_string(line);
  e.text += " column ";
  e.text += std::to_string(column);
  return e;
}

// A string as a reader of error texts would like to see it: quoted, with the characters
// that would disturb a log line escaped.
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += "\\u{";
          if (u >= 0x10) out += HEX[u >> 4];
          out += HEX[u & 0xF];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// The unexpected token as named in "invalid type" and "invalid value" errors.
std::string describe(const Token& token) {
  switch (token.kind) {
    case Token::Kind::Null:
      return "null";
    case Token::Kind::Bool:
      return token.boolean ? "boolean `true`" : "boolean `false`";
    case Token::Kind::NegativeInt:
      return "integer `" + std::to_string(token.negative) + "`";
    case Token::Kind::UnsignedInt:
      return "integer `" + std::to_string(token.unsigned_int) + "`";
    case Token::Kind::Double: {
      std::string out = "floating point `";
      Writer(out).real(token.real);
      return out + '`';
    }
    case Token::Kind::String:
    case Token::Kind::Key: {
      std::string out = "string ";
      append_quoted(out, token.text());
      return out;
    }
    case Token::Kind::BeginObject:
      return "map";
    case Token::Kind::BeginArray:
      return "sequence";
    case Token::Kind::EndObject:
      return "end of map";
    case Token::Kind::EndArray:
      return "end of sequence";
  }
  return "value";
}

}  // namespace

Reader::Storage& Reader::spare() {
  thread_local Storage storage;
  return storage;
}

Reader::Reader(std::string_view text) : text_(text), storage_(std::exchange(spare(), {})) {
  const std::size_t size = buffer_size(text.size());
  if (storage_.buffer_size < size) {
    storage_.buffer = std::make_unique_for_overwrite<char[]>(size);
    storage_.buffer_size = size;
  }
  char* const buffer = storage_.buffer.get();
  std::memcpy(buffer, text.data(), text.size());
  std::memset(buffer + text.size(), 0, size - text.size());
  // Bytes from the first one that is not UTF-8 are hidden from the tokenizer: the reading fails
  // there, after the values before it.
  const std::size_t invalid = platform::text::first_invalid_utf8(text);
  if (invalid != std::string_view::npos) {
    buffer[invalid] = 0;
  }
  // A JSON text has at least one byte per token; compact business messages about one token
  // per eight bytes.
  std::vector<Token>& tokens = storage_.tokens;
  tokens.clear();
  tokens.reserve(text.size() / 8 + 4);

  Tokenizer tokenizer(tokens, buffer);
  if (tokenizer.read()) {
    return;
  }
  if (!tokenizer.value_error.empty()) {
    failure_ = tokenizer.value_error;
    failure_end_ = tokenizer.offset;
  } else if (tokenizer.offset >= invalid) {
    failure_ = "invalid unicode code point";
    failure_end_ = invalid + 1;
  } else {
    failure_ = syntax_error_text(tokenizer.fault, text_, tokenizer.offset);
    failure_end_ = std::min(tokenizer.offset + 1, text_.size());
  }
}

// Each part goes back on its own: a reader made while the spare storage was taken leaves its
// own in its place.
Reader::~Reader() {
  Storage& spare_storage = spare();
  if (storage_.buffer && !spare_storage.buffer && storage_.buffer_size <= MAX_SPARE_BYTES) {
    spare_storage.buffer = std::move(storage_.buffer);
    spare_storage.buffer_size = storage_.buffer_size;
  }
  if (storage_.tokens.capacity() != 0 && spare_storage.tokens.capacity() == 0 &&
      storage_.tokens.capacity() * sizeof(Token) <= MAX_SPARE_BYTES) {
    spare_storage.tokens = std::move(storage_.tokens);
  }
}

Error Reader::end_error() const {
  if (!failure_.empty()) {
    return error_at(text_, failure_end_, failure_);
  }
  // Only a caller that reads past the end of the value gets here.
  return error_at(text_, text_.size(), "EOF while parsing a value");
}

std::expected<std::span<const Token>, Error> Reader::take_value() {
  const std::size_t begin = next_;
  const auto token = next();
  if (!token) {
    return std::unexpected(token.error());
  }
  switch (token->kind) {
    case Token::Kind::BeginObject:
    case Token::Kind::BeginArray:
      if (token->skip == 0) {  // the document fails inside the value
        next_ = storage_.tokens.size();
        return std::unexpected(end_error());
      }
      next_ = begin + token->skip + 1;
      break;
    case Token::Kind::Key:
    case Token::Kind::EndObject:
    case Token::Kind::EndArray:
      return std::unexpected(error("expected value"));
    default:
      break;
  }
  return std::span<const Token>(storage_.tokens).subspan(begin, next_ - begin);
}

std::expected<void, Error> Reader::skip_value() {
  const auto tokens = take_value();
  if (!tokens) {
    return std::unexpected(tokens.error());
  }
  return {};
}

std::size_t Reader::begin_of(const Token& token) const {
  switch (token.kind) {
    case Token::Kind::String:
    case Token::Kind::Key:
      return static_cast<std::size_t>(token.text_data - storage_.buffer.get()) - 1;
    case Token::Kind::NegativeInt:
    case Token::Kind::UnsignedInt:
    case Token::Kind::Double: {
      // A number is never preceded by one of its own characters.
      std::size_t begin = token.end;
      while (begin > 0 && std::strchr("0123456789+-.eE", text_[begin - 1]) != nullptr) {
        --begin;
      }
      return begin;
    }
    case Token::Kind::Null:
      return token.end - 4;
    case Token::Kind::Bool:
      return token.end - (token.boolean ? 4 : 5);
    default:
      return token.end - 1;  // a bracket
  }
}

std::expected<std::string_view, Error> Reader::raw_value() {
  const auto tokens = take_value();
  if (!tokens) {
    return std::unexpected(tokens.error());
  }
  const std::size_t begin = begin_of(tokens->front());
  return text_.substr(begin, position() - begin);
}

std::expected<void, Error> Reader::finish() const {
  if (next_ < storage_.tokens.size()) {
    return std::unexpected(error("trailing characters"));
  }
  std::size_t offset = position();
  while (offset < text_.size() && is_space(text_[offset])) {
    ++offset;
  }
  if (offset < text_.size()) {
    return std::unexpected(error_at(text_, offset + 1, "trailing characters"));
  }
  return {};
}

Error Reader::error(std::string_view message) const { return error_at(text_, position(), message); }

Error Reader::invalid_type(const Token& token, std::string_view expected) const {
  return error("invalid type: " + describe(token) + ", expected " + std::string(expected));
}

Error Reader::invalid_value(const Token& token, std::string_view expected) const {
  return error("invalid value: " + describe(token) + ", expected " + std::string(expected));
}

}  // namespace platform::json
