/*
 * Decodes an HTTP body to UTF-8. A cursor-based reader pulls the charset parameter out of the
 * Content-Type value, the label table maps it to a converter name, and a leading byte-order mark
 * can then override that choice. The bytes go to ICU, to one of two hand-written decoders, or to
 * the lossy UTF-8 routine. An unknown label, an unparsable header and a converter ICU cannot open
 * all end up decoding as UTF-8, so decode_body always returns text.
 */
#include "platform/http/client_charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include "platform/text/utf8.hpp"

namespace platform::http {
namespace {

// decode() compares the chosen converter with these constants by content, so the table entries
// must spell them exactly as here.
constexpr std::string_view UTF_8 = "UTF-8";
constexpr std::string_view UTF_16LE = "UTF-16LE";
constexpr std::string_view UTF_16BE = "UTF-16BE";
// Decoded by hand: ICU has neither.
constexpr std::string_view REPLACEMENT = "replacement";
constexpr std::string_view USER_DEFINED = "x-user-defined";

struct Encoding {
  std::string_view converter;  // ICU's name, or one of the names above
  // encoding_for_label lower-cases the wanted label and compares it exactly, so labels here must
  // stay in lower case.
  std::string_view labels;     // separated by blanks
};

// The WHATWG Encoding Standard's labels, with the ICU converter that decodes each
// encoding. GBK decodes as gb18030, Big5 as Big5-HKSCS, Shift_JIS as windows-31j and
// EUC-KR as windows-949, as the standard defines them.
constexpr Encoding ENCODINGS[] = {
    {UTF_8, "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {"IBM866", "866 cp866 csibm866 ibm866"},
    {"ISO-8859-2",
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {"ISO-8859-3",
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {"ISO-8859-4",
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {"ISO-8859-5",
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 "
     "iso_8859-5:1988"},
    {"ISO-8859-6",
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e "
     "iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {"ISO-8859-7",
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 "
     "iso_8859-7 iso_8859-7:1987 sun_eu_greek"},
    // ISO-8859-8-I decodes like ISO-8859-8; the two differ only in display direction.
    {"ISO-8859-8",
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 "
     "iso_8859-8 iso_8859-8:1988 visual csiso88598i iso-8859-8-i logical"},
    {"ISO-8859-10", "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {"ISO-8859-13", "iso-8859-13 iso8859-13 iso885913"},
    {"ISO-8859-14", "iso-8859-14 iso8859-14 iso885914"},
    {"ISO-8859-15", "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {"ISO-8859-16", "iso-8859-16"},
    {"KOI8-R", "cskoi8r koi koi8 koi8-r koi8_r"},
    {"KOI8-U", "koi8-ru koi8-u"},
    {"macintosh", "csmacintosh mac macintosh x-mac-roman"},
    {"windows-874", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {"windows-1250", "cp1250 windows-1250 x-cp1250"},
    {"windows-1251", "cp1251 windows-1251 x-cp1251"},
    {"windows-1252",
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 "
     "iso88591 iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {"windows-1253", "cp1253 windows-1253 x-cp1253"},
    {"windows-1254",
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 "
     "latin5 windows-1254 x-cp1254"},
    {"windows-1255", "cp1255 windows-1255 x-cp1255"},
    {"windows-1256", "cp1256 windows-1256 x-cp1256"},
    {"windows-1257", "cp1257 windows-1257 x-cp1257"},
    {"windows-1258", "cp1258 windows-1258 x-cp1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic x-mac-ukrainian"},
    {"GB18030",
     "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk gb18030"},
    {"Big5-HKSCS", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {"EUC-JP", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {"ISO-2022-JP", "csiso2022jp iso-2022-jp"},
    {"windows-31j", "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {"windows-949",
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 "
     "ksc_5601 windows-949"},
    {REPLACEMENT, "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    {UTF_16BE, "unicodefffe utf-16be"},
    {UTF_16LE, "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    {USER_DEFINED, "x-user-defined"},
};

// Only space and tab, HTTP's optional whitespace: a CR or LF between parameters makes the header
// unparsable.
bool is_http_whitespace(char c) { return c == ' ' || c == '\t'; }

// HTTP's tchar set, which covers type, subtype, parameter names and unquoted values.
bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// ASCII only and locale-independent, so a label never depends on the process locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](char c) { return ascii_lower(c); });
  return lower;
}

// Reads `media-type = type "/" subtype *( OWS ";" OWS [ name "=" value ] )` over the whole
// text, where a value is a token or a quoted string, and returns the first charset value.
// nullopt when the text is not a media type or names no charset.
class MediaTypeReader {
 public:
  // Keeps a view, so the text must outlive the reader; decode_body uses it only as a temporary.
  explicit MediaTypeReader(std::string_view text) : text_(text) {}

  std::optional<std::string> charset() {
    skip_whitespace();
    // For "text/html; charset=\"latin1\"" this reads "text", "/", "html", then the loop yields
    // latin1. There must be no blanks around "="; "charset = x" fails, because the name token
    // stops at the blank and take('=') then finds none.
    if (token().empty() || !take('/') || token().empty()) return std::nullopt;
    std::optional<std::string> charset;
    while (true) {
      skip_whitespace();
      if (at_end()) return charset;
      if (!take(';')) return std::nullopt;
      skip_whitespace();
      // An empty parameter, as in "a/b;;charset=x" or a trailing ";", is skipped instead of
      // failing.
      if (at_end() || peek() == ';') continue;
      const std::string_view name = token();
      if (name.empty() || !take('=')) return std::nullopt;
      std::optional<std::string> value;
      // A quoted "" gives an empty value that is kept. A bare "charset=" gives no value and voids
      // the whole media type.
      if (!at_end() && peek() == '"') {
        value = quoted();
      } else if (const std::string_view bare = token(); !bare.empty()) {
        value = std::string(bare);
      }
      if (!value) return std::nullopt;
      // Only the first charset is kept, but later parameters are still parsed, so a malformed one
      // after it still yields nullopt.
      if (!charset && ascii_lower(name) == "charset") charset = std::move(value);
    }
  }

 private:
  bool at_end() const { return pos_ == text_.size(); }
  // Callers check at_end() first; there is no bounds check here.
  char peek() const { return text_[pos_]; }
  bool take(char c) {
    if (at_end() || peek() != c) return false;
    ++pos_;
    return true;
  }
  void skip_whitespace() {
    while (!at_end() && is_http_whitespace(peek())) ++pos_;
  }
  std::string_view token() {
    const std::size_t start = pos_;
    while (!at_end() && is_token_char(peek())) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  // After the opening quote: the text up to the closing one, with \x read as x.
  std::optional<std::string> quoted() {
    // Steps over the opening quote, which the caller has already seen. For "a\"b" the escaped
    // quote is kept and the result is a"b. An unterminated string, a trailing backslash or a raw
    // CR/LF gives nullopt.
    ++pos_;
    std::string value;
    while (!at_end()) {
      const char c = text_[pos_++];
      if (c == '"') return value;
      if (c == '\\') {
        if (at_end()) return std::nullopt;
        value += text_[pos_++];
      } else if (c == '\r' || c == '\n') {
        return std::nullopt;
      } else {
        value += c;
      }
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The converter for a label, after trimming it and ignoring case; nullopt when no encoding
// has that label.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  // Trims the ASCII whitespace the standard lists. For "  Latin1\t", first is 2 and the length is
  // 7 + 1 - 2 = 6, giving "latin1" and so windows-1252. An all-blank label gives nullopt.
  const auto first = label.find_first_not_of(" \t\n\f\r");
  if (first == std::string_view::npos) return std::nullopt;
  const std::string wanted =
      ascii_lower(label.substr(first, label.find_last_not_of(" \t\n\f\r") + 1 - first));
  for (const Encoding& encoding : ENCODINGS) {
    std::string_view labels = encoding.labels;
    while (!labels.empty()) {
      // The last label has no blank after it: find returns npos, min clamps it to the size, and
      // the next remove_prefix empties the list so the loop ends.
      const std::size_t end = std::min(labels.find(' '), labels.size());
      if (labels.substr(0, end) == wanted) return encoding.converter;
      labels.remove_prefix(std::min(end + 1, labels.size()));
    }
  }
  return std::nullopt;
}

// Some ICU tables (Shift_JIS, EUC-JP) put U+001A for a byte they lack; browsers show U+FFFD.
void substitute_replacement_character(const void*, UConverterToUnicodeArgs* args, const char*,
                                      int32_t, UConverterCallbackReason reason, UErrorCode* error) {
  // Only unassigned, illegal and irregular input is replaced; ICU's reset, close and clone calls
  // pass through untouched.
  if (reason > UCNV_IRREGULAR) return;
  static constexpr UChar REPLACEMENT_CHARACTER = 0xFFFD;
  *error = U_ZERO_ERROR;
  // Clearing the error before writing tells ICU to carry on after the bad bytes, which yields one
  // U+FFFD in their place.
  ucnv_cbToUWriteUChars(args, &REPLACEMENT_CHARACTER, 1, 0, error);
}

std::optional<std::string> decode_with_icu(std::string_view converter_name,
                                           std::string_view bytes) {
  UErrorCode error = U_ZERO_ERROR;
  // The deleter closes the converter on every return path.
  std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(
      ucnv_open(std::string(converter_name).c_str(), &error), &ucnv_close);
  if (U_FAILURE(error)) return std::nullopt;
  ucnv_setToUCallBack(converter.get(), &substitute_replacement_character, nullptr, nullptr, nullptr,
                      &error);
  // Each input byte yields at most three bytes of UTF-8, and ICU counts in int32_t.
  if (bytes.size() > (std::numeric_limits<int32_t>::max() - 4) / 3) return std::nullopt;
  // Ten input bytes get a 34-byte buffer. The check above keeps this product within int32_t; a
  // larger body returns nullopt and so falls back to UTF-8.
  std::string text(bytes.size() * 3 + 4, '\0');
  const int32_t length =
      ucnv_toAlgorithmic(UCNV_UTF8, converter.get(), text.data(), static_cast<int32_t>(text.size()),
                         bytes.data(), static_cast<int32_t>(bytes.size()), &error);
  if (U_FAILURE(error)) return std::nullopt;
  // Trims the slack down to the length ICU reports having written.
  text.resize(length);
  return text;
}

// ASCII bytes pass unchanged, and each high byte maps into a private-use range. Byte 0x80 becomes
// U+F780, written as EF 9E 80, and 0xFF becomes U+F7FF, written as EF 9F BF.
std::string decode_user_defined(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text += c;
    } else {  // U+F780 + (byte - 0x80), always three bytes of UTF-8
      const unsigned code_point = 0xF780 + byte - 0x80;
      text += static_cast<char>(0xE0 | (code_point >> 12));
      text += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (code_point & 0x3F));
    }
  }
  return text;
}

std::string decode(std::string_view encoding, std::string_view bytes) {
  // Any non-empty body decodes to a single U+FFFD, and an empty body to nothing.
  if (encoding == REPLACEMENT) return bytes.empty() ? "" : "\xEF\xBF\xBD";
  if (encoding == USER_DEFINED) return decode_user_defined(bytes);
  if (encoding != UTF_8) {
    // A converter missing from this ICU build (ISO-8859-16 in ICU 72 here) decodes as UTF-8,
    // like an unknown label.
    if (auto text = decode_with_icu(encoding, bytes)) return std::move(*text);
  }
  // Explicit UTF-8 lands here, as does every fallback: an unknown label, a converter ICU cannot
  // open, an oversized body and a conversion failure.
  return text::to_utf8_lossy(bytes);
}

}  // namespace

std::string decode_body(std::string_view bytes, std::string_view content_type) {
  // UTF-8 unless the header names a known label.
  std::string_view encoding = UTF_8;
  if (const auto charset = MediaTypeReader(content_type).charset()) {
    encoding = encoding_for_label(*charset).value_or(UTF_8);
  }
  // The marks are checked after the header, so they win. With "charset=latin1" and body FF FE 41
  // 00, the first two bytes select UTF-16LE and are dropped, and "A" is returned.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    encoding = UTF_8;
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFF\xFE")) {
    encoding = UTF_16LE;
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFE\xFF")) {
    encoding = UTF_16BE;
    bytes.remove_prefix(2);
  }
  return decode(encoding, bytes);
}

}  // namespace platform::http
