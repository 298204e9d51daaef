/*
 * Checks is_valid_utf8 and to_utf8_lossy against one table of byte strings. Also checks the
 * debug_quoted and debug_list forms, which label the failures here.
 */
#include <gtest/gtest.h>

#include "platform/text/debug.hpp"
#include "platform/text/utf8.hpp"

namespace platform::text {
namespace {

TEST(Utf8, ValidityAndLossyRepair) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  // Lossy repair writes U+FFFD as EF BF BD. An overlong, surrogate or out-of-range sequence gets
  // one per byte, while a sequence cut short gets a single one for its whole prefix.
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"\xD0\x9F\xD1\x80\xD0\xB8", true, "\xD0\x9F\xD1\x80\xD0\xB8"},  // Cyrillic
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},                  // 4-byte emoji
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two bad bytes
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", false, "\xEF\xBF\xBD"},                              // truncated: one U+FFFD
      {"\xE2\x82"
       "A",
       false,
       "\xEF\xBF\xBD"
       "A"},
      // Runs longer than the sixteen bytes checked at once, a bad byte inside each.
      {std::string(20, 'x') + "\xFF" + std::string(17, 'y') + "\xC3", false,
       std::string(20, 'x') + "\xEF\xBF\xBD" + std::string(17, 'y') + "\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", false,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << debug_quoted(c.bytes);
    EXPECT_EQ(to_utf8_lossy(c.bytes), c.lossy) << debug_quoted(c.bytes);
  }
}

TEST(Debug, QuotedFormsAndLists) {
  EXPECT_EQ(debug_quoted("a\"b\\c\n\t\r"), R"("a\"b\\c\n\t\r")");
  EXPECT_EQ(debug_quoted(std::string("x\0y", 3)), R"("x\0y")");
  EXPECT_EQ(debug_quoted("\x1b"), R"("\u{1b}")");
  EXPECT_EQ(debug_quoted("ok\xFF\xFE"), R"("ok\xFF\xFE")");
  EXPECT_EQ(debug_quoted("\xD0\x9F"), "\"\xD0\x9F\"");
  // debug_list quotes each item and joins the items with a comma and a space inside brackets.
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({"7", "8"}), R"(["7", "8"])");
  EXPECT_EQ(debug_list({"a\"b"}), R"(["a\"b"])");
}

}  // namespace
}  // namespace platform::text
