/*
 * Tests decode_body, which turns body bytes into UTF-8 text. A byte order mark at the start
 * decides the encoding first, then the charset parameter of the Content-Type, and otherwise UTF-8.
 * Bytes that cannot be decoded become U+FFFD.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/http/client_charset.hpp"

namespace platform::http {
namespace {

constexpr std::string_view PRIVET_1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";  // "Привет"
// The expected text when the six bytes of PRIVET_1251 are read as UTF-8: one replacement character
// per byte.
constexpr const char* SIX_FFFD = "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD";

struct Case {
  std::string_view name;
  std::string bytes;
  std::string_view content_type;
  std::string text;
};

TEST(DecodeBody, ByCharsetLabelAndByteOrderMark) {
  // Parameter names and labels ignore case. A quoted value may hold backslash pairs and is
  // trimmed. Other parameters, even quoted ones holding ';', are skipped, and the first charset
  // counts. A header without a media type, a broken parameter or an unterminated quote falls back
  // to UTF-8. Aliases map as the cases show: latin1, ISO-8859-1 and us-ascii decode as
  // windows-1252, gbk as gb18030, and plain utf-16 as little-endian. Only the first mark is
  // dropped; a second one stays as U+FEFF. In the invalid UTF-8 case, the first bad run gives two
  // replacements and the truncated tail gives one.
  const Case cases[] = {
      {"named charset", std::string(PRIVET_1251), "text/xml; charset=windows-1251", "Привет"},
      {"no charset means UTF-8", std::string(PRIVET_1251), "text/xml", SIX_FFFD},
      {"no header means UTF-8", std::string(PRIVET_1251), "", SIX_FFFD},
      {"quoted value", std::string(PRIVET_1251), R"(text/xml; charset="windows-1251")", "Привет"},
      {"quoted pair", std::string(PRIVET_1251), R"(text/xml; charset="windows\-1251")", "Привет"},
      {"names and labels ignore case", std::string(PRIVET_1251), "Text/XML;CHARSET=Windows-1251",
       "Привет"},
      {"label trimmed", std::string(PRIVET_1251), "text/xml; charset=\" cp1251 \"", "Привет"},
      {"other parameters first", std::string(PRIVET_1251),
       "text/xml ; q=\"a;b\" ;; charset=x-cp1251;", "Привет"},
      {"first charset counts", std::string(PRIVET_1251), "text/xml; charset=cp1251; charset=utf-8",
       "Привет"},
      {"no media type", std::string(PRIVET_1251), "charset=windows-1251", SIX_FFFD},
      {"broken parameter", std::string(PRIVET_1251), "text/xml; charset", SIX_FFFD},
      {"unterminated quote", std::string(PRIVET_1251), "text/xml; charset=\"cp1251", SIX_FFFD},
      {"unknown label means UTF-8", "h\xC3\xA9", "text/plain; charset=klingon", "hé"},
      {"latin1 is windows-1252", "\x80\xE9", "text/plain; charset=latin1", "€é"},
      {"iso-8859-1 is windows-1252", "\x80", "text/plain; charset=ISO-8859-1", "€"},
      {"us-ascii is windows-1252", "\xE9", "text/plain; charset=us-ascii", "é"},
      {"utf-16 is little-endian", std::string("h\0i\0", 4), "text/plain; charset=utf-16", "hi"},
      {"odd UTF-16 byte", std::string("h\0i", 3), "text/plain; charset=utf-16le", "h\uFFFD"},
      {"gbk decodes as gb18030", "\xC4\xE3\xBA\xC3", "text/plain; charset=gbk", "你好"},
      {"shift_jis", "\x82\xA0", "text/plain; charset=shift_jis", "あ"},
      {"truncated shift_jis", "a\x82", "text/plain; charset=sjis", "a\uFFFD"},
      {"byte missing from a single-byte table", "a\xD2", "text/plain; charset=windows-1253",
       "a\uFFFD"},
      {"replacement encoding", "abc", "text/plain; charset=iso-2022-kr", "\uFFFD"},
      {"x-user-defined", "a\x80\xFF", "text/plain; charset=x-user-defined", "a\uF780\uF7FF"},
      {"UTF-8 mark dropped", "\xEF\xBB\xBFhi", "", "hi"},
      {"UTF-8 mark beats the charset", "\xEF\xBB\xBF\xD0\x9F", "text/plain; charset=cp1251", "П"},
      {"UTF-16LE mark", std::string("\xFF\xFEh\0i\0", 6), "text/plain; charset=cp1251", "hi"},
      {"UTF-16BE mark", std::string("\xFE\xFF\0h\0i", 6), "", "hi"},
      {"second mark kept", "\xEF\xBB\xBF\xEF\xBB\xBFx", "", "\uFEFFx"},
      {"invalid UTF-8", "a\xE0\x80z\xF0\x9F\x98", "text/plain; charset=utf-8",
       "a\uFFFD\uFFFDz\uFFFD"},
      {"empty body", "", "application/json", ""},
  };
  for (const Case& c : cases) {
    // Each case's name goes into the failure message, so a failing case can be identified.
    EXPECT_EQ(decode_body(c.bytes, c.content_type), c.text) << c.name;
  }
}

}  // namespace
}  // namespace platform::http
