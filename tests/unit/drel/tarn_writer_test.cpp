// Writing TARN documents: the document shape and escaping, the request built from a
// transaction and the answer built from a merged result.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "drel/tarn/answer.hpp"
#include "drel/tarn/raw_message.hpp"
#include "platform/xml/tokenizer.hpp"

namespace drel::tarn {
namespace {

using platform::xml::EventKind;
using Map = std::unordered_map<std::string, std::string>;

// Reads a written document back with the tokenizer, checking on the way that it has exactly
// the written shape: one TARN root, then elements each holding at most one text, nothing else.
TarnRawMessage read_back(std::string_view document) {
  // Collects the root's attributes and the fields in maps, so comparing with the written message
  // ignores the order they were written in.
  TarnRawMessage read;
  platform::xml::Tokenizer reader(document);
  auto root = reader.next();
  // The root must be the very first event at offset 0, so nothing, not even a blank, may precede
  // it.
  EXPECT_TRUE(root && root->kind == EventKind::StartTag && root->name == "TARN" &&
              root->span.begin == 0)
      << document;
  if (!root) return read;
  for (const auto& attribute : root->attributes) {
    // A value that fails to unescape is reported here and then taken as empty, so reading goes on.
    auto value = attribute.value();
    EXPECT_TRUE(value.has_value());
    // emplace returns false for a name already present, so a repeated attribute fails the test.
    EXPECT_TRUE(read.attributes.emplace(attribute.name, value.value_or("")).second)
        << "repeated attribute " << attribute.name;
  }
  // Each pass reads one field: a start tag, an optional text and the matching end tag; the first
  // end tag met here is the root's and ends the loop.
  while (true) {
    auto start = reader.next();
    EXPECT_TRUE(start.has_value()) << document;
    if (!start || start->kind == EventKind::EndTag) break;
    EXPECT_EQ(start->kind, EventKind::StartTag) << document;
    EXPECT_TRUE(start->attributes.begin() == start->attributes.end());
    auto event = reader.next();
    std::string text;
    // An empty field, as written for an empty value, has no text event and reads back as an empty
    // string.
    if (event && event->kind == EventKind::Text) {
      // An undecodable text becomes a marker text, so the comparison shows the failure.
      text = platform::xml::unescape(event->text).value_or("<undecodable>");
      event = reader.next();
    }
    // The next event must close this same field, which rules out nested elements and a second
    // text.
    EXPECT_TRUE(event && event->kind == EventKind::EndTag && event->name == start->name)
        << document;
    EXPECT_TRUE(read.fields.emplace(start->name, text).second) << "repeated field";
  }
  auto end = reader.next();
  // The input must end right after the root's end tag, with no trailing bytes.
  EXPECT_TRUE(end && end->kind == EventKind::EndOfInput && end->span.begin == document.size())
      << document;
  return read;
}

TEST(MakeTarnXml, WritesTheExactShape) {
  struct Case {
    TarnRawMessage message;
    std::string document;
  };
  // Each case has at most one attribute and one field, so the unordered maps cannot change the
  // order of the expected text.
  const Case cases[] = {
      {{}, "<TARN></TARN>"},
      {{{{"MessageId", "4\"2"}}, {{"Note", "a&b"}}},
       R"(<TARN MessageId="4&quot;2"><Note>a&amp;b</Note></TARN>)"},
      {{{}, {{"Empty", ""}}}, "<TARN><Empty></Empty></TARN>"},
      // Only the five characters are escaped: blanks, line breaks, non-ASCII stay as they are.
      {{{{"A", "&<>'\""}}, {{"B", " \t\r\n\u00E9&amp;"}}},
       "<TARN A=\"&amp;&lt;&gt;&apos;&quot;\"><B> \t\r\n\u00E9&amp;amp;</B></TARN>"},
      // Names are written as stored, even when that breaks the document.
      {{{}, {{"x&y", "1"}}}, "<TARN><x&y>1</x&y></TARN>"},
  };
  for (const Case& c : cases) EXPECT_EQ(make_tarn_xml(c.message), c.document);
}

TEST(MakeTarnXml, ReadsBackWhateverTheOrder) {
  // Several attributes and fields, empty values and non-ASCII names: the written order is not
  // fixed, so the document is checked by reading it back rather than as text.
  const TarnRawMessage message{
      {{"Version", "1"}, {"MessageId", "a\"b'c"}, {"Channel", "<web>"}, {"Empty", ""}},
      {{"Amount", "10.00"},
       {"Note", "fish & chips <ltd>"},
       {"Quote", "'\""},
       {"Blank", ""},
       {"\u00C9t\u00E9", "\u263A"}}};
  EXPECT_EQ(read_back(make_tarn_xml(message)), message);
}

TEST(ToRawMessage, SendsIdsAttributesAndPayloadAsText) {
  // MessageId is replaced by the message's id and MessageTypeId is added, while messageid,
  // differing only in case, stays a separate key; org_id, the timestamp and the time zone appear
  // in neither map.
  message::InnerMessage inner{
      .message_type_id = "P2P",
      .message_id = "42",
      .org_id = 7,
      .unix_timestamp_ms = 1700000000000,
      .timezone_id = "Europe/Berlin",
      .attributes = {{"Channel", "web"}, {"MessageId", "old"}, {"messageid", "kept"}},
      .payload = {{"n", 5},
                  {"s", "a<b"},
                  {"z", nullptr},
                  {"b", true},
                  {"f", 12.5},
                  {"a", platform::json::Array{1, 2}},
                  {"o", platform::json::Object{{"a", 1}}}},
  };
  const TarnRawMessage raw = to_raw_message(std::move(inner));
  EXPECT_EQ(raw.attributes, (Map{{"Channel", "web"},
                                 {"MessageId", "42"},
                                 {"messageid", "kept"},
                                 {"MessageTypeId", "P2P"}}));
  // Payload values become text: null as empty, booleans and numbers in their JSON form, arrays and
  // objects as compact JSON, strings as they are.
  EXPECT_EQ(raw.fields, (Map{{"n", "5"},
                             {"s", "a<b"},
                             {"z", ""},
                             {"b", "true"},
                             {"f", "12.5"},
                             {"a", "[1,2]"},
                             {"o", R"({"a":1})"}}));
  const std::string document = make_tarn_xml(raw);
  // Escaping happens only in the document: the raw field holds a<b, the document a&lt;b.
  EXPECT_NE(document.find("<s>a&lt;b</s>"), std::string::npos) << document;
  // A null is written as an element pair, not a self-closing one.
  EXPECT_NE(document.find("<z></z>"), std::string::npos) << document;
  EXPECT_EQ(read_back(document), raw);
}

TEST(GetTopAttributes, NamesTheAnswer) {
  EXPECT_EQ(get_top_attributes("42"), (Map{{"Version", "1"},
                                           {"Message", "ModelResponse"},
                                           {"MessageId", "42"},
                                           {"ErrorCode", "0"}}));
}

TEST(MakeTarnResponse, WritesTheMergedResult) {
  using common::VerdictReason;
  struct Case {
    const char* name;
    MergedResponse merged;
    Map fields;
  };
  // Every case starts from the empty response for id 42 with a debug text set, so every expected
  // answer carries Intercept and DebugIntercept.
  const auto merged = [](auto change) {
    MergedResponse response = MergedResponse::get_empty("42", "P2P", 1);
    response.debug_intercept = "tarn=0|dm=-10";
    change(response);
    return response;
  };
  const auto base = [](Map more) {
    // insert_or_assign lets a case replace these always-present fields as well as add new ones.
    Map fields{{"Intercept", "0"}, {"DebugIntercept", "tarn=0|dm=-10"}};
    for (auto& [name, value] : more) fields.insert_or_assign(name, value);
    return fields;
  };
  const Case cases[] = {
      {"nothing", merged([](MergedResponse&) {}), base({})},
      {"intercept", merged([](MergedResponse& r) { r.intercept = 5; }), base({{"Intercept", "5"}})},
      {"hold 61 s", merged([](MergedResponse& r) { r.hold_seconds = 61; }),
       base({{"HOLD_PERIOD", "2"}})},
      {"hold 60 s", merged([](MergedResponse& r) { r.hold_seconds = 60; }),
       base({{"HOLD_PERIOD", "1"}})},
      {"hold 0 s", merged([](MergedResponse& r) { r.hold_seconds = 0; }),
       base({{"HOLD_PERIOD", "0"}})},
      // Divided in double precision: the largest period is a double's whole number of minutes.
      {"hold 2^64-1 s", merged([](MergedResponse& r) {
         // As 61 s giving 2 and 60 s giving 1 show, the period is rounded up to whole minutes;
         // 2^64-1 converts to the double 2^64, which divided by 60 is about 307445734561825860.27,
         // whose nearest double, 307445734561825856, is already whole.
         r.hold_seconds = std::numeric_limits<std::uint64_t>::max();
       }),
       base({{"HOLD_PERIOD", "307445734561825856"}})},
      {"reasons", merged([](MergedResponse& r) {
         // Texts and numbers are listed separately, each sorted, and a missing part of a reason is
         // left out: a|b and 3|7.
         r.verdict_reasons = {{"b", 7}, {"a", std::nullopt}, {std::nullopt, 3}};
       }),
       base({{"CASE_SCORE_VALUE", "a|b"}, {"Case_Score", "3|7"}})},
      {"repeated reason parts", merged([](MergedResponse& r) {
         // Repeated parts are kept, and numbers sort by value, so 9 precedes 10, which would come
         // first as text.
         r.verdict_reasons = {{"a", 10}, {"a", 9}};
       }),
       base({{"CASE_SCORE_VALUE", "a|a"}, {"Case_Score", "9|10"}})},
      {"only an empty text", merged([](MergedResponse& r) {
         // An empty text counts as missing; with nothing left, neither field is written.
         r.verdict_reasons = {{"", std::nullopt}, {}};
       }),
       base({})},
      {"extra codes in numeric order", merged([](MergedResponse& r) {
         r.extra_codes = {12, 3, 7};
       }),
       base({{"EXTRA_CODES", "3|7|12"}})},
      {"additional fields come last", merged([](MergedResponse& r) {
         r.hold_seconds = 600;
         // Additional fields override computed ones, here the HOLD_PERIOD of 10 that 600 s gives,
         // and their values are copied without unescaping.
         r.additional_fields = {{"FOO", "a &amp; b"}, {"HOLD_PERIOD", "99"}};
       }),
       base({{"FOO", "a &amp; b"}, {"HOLD_PERIOD", "99"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TarnRawMessage answer = make_tarn_response(c.merged);
    EXPECT_EQ(answer.attributes, get_top_attributes("42"));
    EXPECT_EQ(answer.fields, c.fields);
  }
}

}  // namespace
}  // namespace drel::tarn
