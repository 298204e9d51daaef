// Reading transactions that callers submit as TARN documents, and the lenient field reader
// behind it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drel/tarn/message_reader.hpp"
#include "drel/xml_patch.hpp"
#include "platform/log/capture.hpp"
#include "platform/xml/tokenizer.hpp"

namespace drel::tarn {
namespace {

using Lines = std::vector<std::string>;

std::string warning(std::string_view message, std::string_view error) {
  return R"({"message":")" + std::string(message) +
         R"(","level":"WARN","@timestamp":"1970-01-01T00:00:00Z","error":")" + std::string(error) +
         R"("})";
}

TEST(ReadTarnMessage, ReadsRootsAndFields) {
  struct Case {
    std::string document;
    InboundTarnMessage expected;
    Lines warnings = {};
  };
  const Case cases[] = {
      {R"(<tarn messageid="1" MESSAGETYPEID="P2P" Channel="web"><Amount>10.00</Amount>)"
       R"(<Note>a &amp; b</Note></tarn>)",
       {"1", "P2P", {{"Channel", "web"}}, {{"Amount", "10.00"}, {"Note", "a & b"}}}},
      // A reference that cannot be decoded keeps the text as written.
      {R"(<TARN MessageId="1"><Note>x &foo; y</Note></TARN>)",
       {"1", {}, {}, {{"Note", "x &foo; y"}}},
       {warning("XML text parsing error, unescaped text `x &foo; y`",
                "undefined entity `&foo;` at byte 2")}},
      {R"(<TARN MessageId="1"><Note>AT&T</Note></TARN>)",
       {"1", {}, {}, {{"Note", "AT&T"}}},
       {warning("XML text parsing error, unescaped text `AT&T`",
                "unterminated reference `&T` at byte 2")}},
      // Only the first text counts; the rest of the element is skipped.
      {R"(<TARN MessageId="1"><Note>x<b/>z</Note><After>1</After></TARN>)",
       {"1", {}, {}, {{"Note", "x"}, {"After", "1"}}}},
      {R"(<TARN><Note>x <b>y</b> z</Note></TARN>)", {{}, {}, {}, {{"Note", "x"}}}},
      // Self-closing elements, the root included, are passed over.
      {R"(<TARN MessageId="1"><Empty/><Blank></Blank></TARN>)", {"1", {}, {}, {{"Blank", ""}}}},
      {R"(<TARN MessageId="1"/>)", {}},
      {"<TARN><Note>  a b </Note><Space> \t\r\n </Space></TARN>",
       {{}, {}, {}, {{"Note", "a b"}, {"Space", ""}}}},
      // Trimming happens before unescaping: an encoded blank stays.
      {"<TARN><Note>&#32;a&#9;</Note></TARN>", {{}, {}, {}, {{"Note", " a\t"}}}},
      {R"(<TARN Channel="a&quot;b&#65;&lt;"><Note>&#x263A;&apos;</Note></TARN>)",
       {{}, {}, {{"Channel", "a\"bA<"}}, {{"Note", "\u263A'"}}}},
      // A later root overrides what an earlier one gave; the ids may come in any case.
      {R"(<TARN MessageId="1" A="x" B="y"><TARN MESSAGEID="2" A="z"></TARN></TARN>)",
       {"2", {}, {{"A", "z"}, {"B", "y"}}, {}}},
      {R"(<TARN MessageId="1" messageid="2" MessageTypeId="a" messageTypeID="b"></TARN>)",
       {"2", "b", {}, {}}},
      // Attributes of fields are not ids.
      {R"(<TARN><A MessageId="9">1</A><A>2</A></TARN>)", {{}, {}, {}, {{"A", "2"}}}},
      {R"(<?xml version="1.0"?><!DOCTYPE TARN><!--c--><TARN MessageId="1">junk<?pi x?>)"
       R"(<A>1</A><!--c--></TARN> tail)",
       {"1", {}, {}, {{"A", "1"}}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    platform::log::Capture capture;
    const auto message = read_tarn_message(c.document);
    ASSERT_TRUE(message.has_value()) << to_string(message.error());
    EXPECT_EQ(*message, c.expected);
    EXPECT_EQ(capture.lines(), c.warnings);
  }
}

TEST(ReadTarnMessage, RejectsUnreadableDocuments) {
  struct Case {
    std::string document;
    // The structural text, or empty for an XML error.
    std::string structural;
  };
  const Case cases[] = {
      {R"(<TARN MessageId="1" MessageId="2"></TARN>)",
       "duplicate attribute `MessageId` in element `TARN`"},
      {R"(<tarn A="1" B="2" A="1"></tarn>)", "duplicate attribute `A` in element `tarn`"},
      {R"(<TARN MessageId="1"><Note><b>x</b></Note></TARN>)", ""},
      {R"(<TARN><Note><b/>x</Note></TARN>)", ""},
      {R"(<TARN><Note><![CDATA[x]]></Note></TARN>)", ""},
      {R"(<TARN><Note><!--c-->x</Note></TARN>)", ""},
      {R"(<TARN><A>1</B></TARN>)", ""},
      {R"(<TARN><A>1</A></TARN></TARN>)", ""},
      {R"(<TARN><A>1</A>)", ""},
      {R"(<TARN><A>1)", ""},
      {R"(<TARN MessageId=1></TARN>)", ""},
      {R"(<TARN MessageId="1></TARN>)", ""},
      {R"(<TARN A="x &foo; y"></TARN>)", ""},
      {"<TARN><A>\xFF</A></TARN>", ""},
      // An outer element that is not a root is a field whose content starts with a tag.
      {R"(<Wrapper><TARN MessageId="1"></TARN></Wrapper>)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    platform::log::Capture capture;
    const auto message = read_tarn_message(c.document);
    ASSERT_FALSE(message.has_value());
    if (c.structural.empty()) {
      EXPECT_TRUE(std::holds_alternative<platform::xml::Error>(message.error().cause));
    } else {
      EXPECT_EQ(message.error().cause, (decltype(message.error().cause){c.structural}));
    }
    EXPECT_EQ(capture.lines(), Lines{});
  }
}

TEST(ReadTarnMessage, BadAttributeEscapeIsReportedWhereItStands) {
  const std::string document = R"(<TARN Channel="web &bad; x"></TARN>)";
  const auto message = read_tarn_message(document);
  ASSERT_FALSE(message.has_value());
  const auto* error = std::get_if<platform::xml::Error>(&message.error().cause);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->position, document.find('&'));
  EXPECT_NE(error->message.find("&bad;"), std::string::npos) << error->message;
}

// The field reader on its own: where it leaves the reader, and the end tag of another element
// when the tokenizer does not check names itself.
TEST(ReadTextUnscrupulous, LeavesTheReaderAfterTheElement) {
  platform::xml::Tokenizer reader("<R><A>x<b>y</b>z</A><C/></R>");
  ASSERT_EQ(reader.next()->name, "R");
  ASSERT_EQ(reader.next()->name, "A");
  EXPECT_EQ(xml_patch::read_text_unscrupulous(reader, "A"), "x");
  const auto next = reader.next();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->kind, platform::xml::EventKind::EmptyElement);
  EXPECT_EQ(next->name, "C");
}

TEST(ReadTextUnscrupulous, EndTagOfAnotherElementFails) {
  platform::xml::Tokenizer reader("<A></B>", {.check_end_names = false});
  ASSERT_EQ(reader.next()->name, "A");
  const auto value = xml_patch::read_text_unscrupulous(reader, "A");
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().position, 3u);
}

}  // namespace
}  // namespace drel::tarn
