#include "platform/json/reader.hpp"

// The vector scans for white space and plain string runs; SSE2 is part of x86-64.
#define RAPIDJSON_SSE2
#include <locale.h>
#include <rapidjson/reader.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/json/writer.hpp"
#include "platform/text/utf8.hpp"

namespace platform::json {
namespace {

// RapidJSON's vector scans read whole aligned 16-byte blocks; the buffer ends with at least
// one zero byte (the end of the text for RapidJSON) and a whole block after it.
std::size_t buffer_size(std::size_t text_size) { return (text_size / 16 + 2) * 16; }

// Numbers come as text: RapidJSON checks their syntax, and we convert them ourselves, because
// its own conversion misreads some (0e308 as 1.9e289, 1e-324 as infinity).
// UTF-8 is checked beforehand, over the whole text at once, which is faster than RapidJSON's
// byte-by-byte check. The recursive parser is faster than the iterative one, and the
// tokenizer stops it at the depth limit, which bounds its use of the stack.
constexpr unsigned PARSE_FLAGS = rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag |
                                 rapidjson::kParseNumbersAsStringsFlag;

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

// Collects RapidJSON's events as tokens. Returning false stops the parse; `failure` then says
// why.
class Tokenizer : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Tokenizer> {
 public:
  // `stream` reads `text`, in place in a copy of it.
  Tokenizer(std::vector<Token>& tokens, std::string_view text,
            rapidjson::InsituStringStream& stream)
      : tokens_(tokens), text_(text), stream_(stream) {}

  bool Null() {
    push(Token::Kind::Null);
    return true;
  }
  bool Bool(bool b) {
    push(Token::Kind::Bool).boolean = b;
    return true;
  }
  // Inside a string or a number RapidJSON reads through a copy of the stream: the stream this
  // handler sees still stands at the start of the token.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    const std::size_t end = offset_of(s) + n;
    Token& token = push(Token::Kind::Double, end);
    if (!convert_number(std::string_view(s, n), token)) {
      tokens_.pop_back();
      return fail("number out of range", end);
    }
    return true;
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return text(Token::Kind::String, s, n);
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) { return text(Token::Kind::Key, s, n); }
  bool StartObject() { return open(Token::Kind::BeginObject); }
  bool EndObject(rapidjson::SizeType members) { return close(Token::Kind::EndObject, members); }
  bool StartArray() { return open(Token::Kind::BeginArray); }
  bool EndArray(rapidjson::SizeType elements) { return close(Token::Kind::EndArray, elements); }

  std::string failure;
  std::size_t failure_end = 0;

 private:
  Token& push(Token::Kind kind, std::size_t end) {
    Token& token = tokens_.emplace_back();
    token.kind = kind;
    token.end = end;
    return token;
  }
  Token& push(Token::Kind kind) { return push(kind, stream_.Tell()); }
  std::size_t offset_of(const char* p) const { return static_cast<std::size_t>(p - stream_.head_); }

  bool fail(std::string_view why, std::size_t end) {
    failure = why;
    failure_end = end;
    return false;
  }

  // Strings are decoded in place, from just after the opening quote.
  bool text(Token::Kind kind, const char* s, rapidjson::SizeType n) {
    const std::size_t begin = offset_of(s);
    std::size_t end = begin + n + 1;
    // The source had no escape exactly when it ends with a quote right after the decoded
    // length: with an escape, that byte lies inside the source, and a quote there would be
    // escaped, with a backslash just before it. Otherwise, find the closing quote.
    const std::string_view source = text_.substr(begin);
    if (source[n] != '"' || (n > 0 && source[n - 1] == '\\')) {
      std::size_t i = 0;
      while (source[i] != '"') {
        i += source[i] == '\\' ? 2 : 1;
      }
      end = begin + i + 1;
      // Only an escape can bring in a lone surrogate, which is no character.
      if (has_surrogate(std::string_view(s, n))) {
        return fail("invalid unicode code point", end);
      }
    }
    Token& token = push(kind, end);
    token.text_data = s;
    token.size = n;
    return true;
  }

  static bool has_surrogate(std::string_view s) {
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
      if (static_cast<unsigned char>(s[i]) == 0xED &&
          static_cast<unsigned char>(s[i + 1]) >= 0xA0) {
        return true;
      }
    }
    return false;
  }

  // RapidJSON announces a bracket once it has taken it.
  bool open(Token::Kind kind) {
    const std::size_t end = stream_.Tell();
    if (depth_ == MAX_DEPTH) {
      return fail("recursion limit exceeded", end);
    }
    open_[depth_++] = tokens_.size();
    push(kind, end);
    return true;
  }
  // The opening token learns its size and its end only now.
  bool close(Token::Kind kind, rapidjson::SizeType size) {
    Token& open = tokens_[open_[--depth_]];
    open.size = size;
    open.skip = tokens_.size() - open_[depth_];
    push(kind, stream_.Tell());
    return true;
  }

  std::vector<Token>& tokens_;
  std::string_view text_;
  rapidjson::InsituStringStream& stream_;
  std::size_t open_[MAX_DEPTH];  // the positions of the opening tokens of the open brackets
  std::size_t depth_ = 0;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The last byte before `offset` that is not white space, or 0.
char previous_non_space(std::string_view text, std::size_t offset) {
  while (offset > 0) {
    if (!is_space(text[--offset])) {
      return text[offset];
    }
  }
  return 0;
}

// The text of a RapidJSON syntax error at byte `offset`.
std::string_view syntax_error_text(rapidjson::ParseErrorCode code, std::string_view text,
                                   std::size_t offset) {
  using rapidjson::ParseErrorCode;
  const bool at_end = offset >= text.size();
  const char byte = at_end ? 0 : text[offset];
  const bool trailing_comma =
      (byte == '}' || byte == ']') && previous_non_space(text, offset) == ',';
  switch (code) {
    case ParseErrorCode::kParseErrorObjectMissName:
      if (at_end) return "EOF while parsing an object";
      return trailing_comma ? "trailing comma" : "key must be a string";
    case ParseErrorCode::kParseErrorObjectMissColon:
      return at_end ? "EOF while parsing an object" : "expected `:`";
    case ParseErrorCode::kParseErrorObjectMissCommaOrCurlyBracket:
      return at_end ? "EOF while parsing an object" : "expected `,` or `}`";
    case ParseErrorCode::kParseErrorArrayMissCommaOrSquareBracket:
      return at_end ? "EOF while parsing a list" : "expected `,` or `]`";
    case ParseErrorCode::kParseErrorStringUnicodeEscapeInvalidHex:
    case ParseErrorCode::kParseErrorStringEscapeInvalid:
      // Both point at the backslash of the escape, except for a raw control character, which
      // the parser reports at the character itself.
      if (static_cast<unsigned char>(byte) < 0x20 && !at_end) {
        return "control character (\\u0000-\\u001F) found while parsing a string";
      }
      return offset + 1 >= text.size() ? "EOF while parsing a string" : "invalid escape";
    case ParseErrorCode::kParseErrorStringMissQuotationMark:
      return at_end ? "EOF while parsing a string"
                    : "control character (\\u0000-\\u001F) found while parsing a string";
    case ParseErrorCode::kParseErrorStringUnicodeSurrogateInvalid:
    case ParseErrorCode::kParseErrorStringInvalidEncoding:
      return "invalid unicode code point";
    case ParseErrorCode::kParseErrorNumberTooBig:
      return "number out of range";
    case ParseErrorCode::kParseErrorNumberMissFraction:
    case ParseErrorCode::kParseErrorNumberMissExponent:
      return at_end ? "EOF while parsing a value" : "invalid number";
    case ParseErrorCode::kParseErrorDocumentRootNotSingular:
      return "trailing characters";
    default:  // an empty document, an invalid value
      if (at_end) return "EOF while parsing a value";
      return trailing_comma ? "trailing comma" : "expected value";
  }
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
  // Bytes from the first one that is not UTF-8 are hidden from the parser: the reading fails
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

  rapidjson::InsituStringStream stream(buffer);
  Tokenizer tokenizer(tokens, text_, stream);
  rapidjson::Reader parser;
  const rapidjson::ParseResult result = parser.Parse<PARSE_FLAGS>(stream, tokenizer);
  if (!result.IsError()) {
    return;
  }
  if (result.Code() == rapidjson::kParseErrorTermination) {
    failure_ = std::move(tokenizer.failure);
    failure_end_ = tokenizer.failure_end;
  } else if (result.Offset() >= invalid) {
    failure_ = "invalid unicode code point";
    failure_end_ = invalid + 1;
  } else {
    failure_ = syntax_error_text(result.Code(), text_, result.Offset());
    failure_end_ = std::min(result.Offset() + 1, text_.size());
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
