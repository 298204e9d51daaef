// Reading the TARN service's answers, and recognising its status page.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "drel/tarn/response_parse.hpp"
#include "drel/tarn/status.hpp"
#include "platform/log/capture.hpp"

namespace drel::tarn {
namespace {

using common::VerdictReason;
using Lines = std::vector<std::string>;

// Builds the JSON log line that Capture is expected to record. keys is inserted as written, so it
// must begin with a comma or be empty.
std::string error_line(std::string_view message, std::string_view keys) {
  return R"({"message":")" + std::string(message) +
         R"(","level":"ERRO","@timestamp":"1970-01-01T00:00:00Z")" + std::string(keys) +
         R"(,"stack_trace":"disabled backtrace"})";
}

// The log of a value that does not convert; `value` as it appears inside the JSON line.
std::string unparsable(std::string_view element, std::string_view value, std::string_view why) {
  // value and why must already be escaped as they would appear inside JSON.
  return error_line("Unable to parse " + std::string(element) + R"( in tarn response: Some(\")" +
                        std::string(value) + R"(\"))",
                    R"(,"error":")" + std::string(why) + "\"");
}

// list is the printed list of rejected codes, quotes already escaped.
std::string discarded(std::string_view list) {
  return error_line("Discard non Integer Extra codes from TARN: " + std::string(list), "");
}

// Integer parse error texts, compared word for word.
constexpr std::string_view INVALID = "invalid digit found in string";
constexpr std::string_view EMPTY = "cannot parse integer from empty string";
constexpr std::string_view TOO_LARGE = "number too large to fit in target type";

// Starts from a default message and applies change, so each case lists only the fields it sets.
TarnResponseMsg answer(auto change) {
  TarnResponseMsg msg;
  change(msg);
  return msg;
}

TEST(TarnResponseParse, ReadsValuesLeniently) {
  struct Case {
    std::string text;
    TarnResponseMsg expected;
    Lines logs = {};
  };
  const Case cases[] = {
      {"<TARN><INTERCEPT>1</INTERCEPT><HOLD_PERIOD> 5 </HOLD_PERIOD>"
       "<CASE_SCORE_VALUE> Card blocked </CASE_SCORE_VALUE></TARN>",
       answer([](TarnResponseMsg& m) {
         m.intercept = 1;
         // HOLD_PERIOD is in minutes: " 5 " is trimmed, and 5 × 60 gives 300 seconds.
         m.hold_seconds = 300;
         m.reason = VerdictReason{"Card blocked", std::nullopt};
       })},
      {"<TARN/>", {}},
      {"<TARN><INTERCEPT/></TARN>", {}},
      // INTERCEPT is taken exactly as written.
      {"<TARN><INTERCEPT> 1</INTERCEPT></TARN>", {}, {unparsable("INTERCEPT", " 1", INVALID)}},
      {"<TARN><INTERCEPT>256</INTERCEPT></TARN>", {}, {unparsable("INTERCEPT", "256", TOO_LARGE)}},
      {"<TARN><INTERCEPT>-0</INTERCEPT></TARN>", {}, {unparsable("INTERCEPT", "-0", INVALID)}},
      {"<TARN><INTERCEPT></INTERCEPT></TARN>", {}, {unparsable("INTERCEPT", "", EMPTY)}},
      {"<TARN><INTERCEPT>+255</INTERCEPT></TARN>",
       answer([](TarnResponseMsg& m) { m.intercept = 255; })},
      {"<TARN><EXTRA_CODES>12| 7 ||x|12|+3</EXTRA_CODES></TARN>",
       answer([](TarnResponseMsg& m) {
         // "12| 7 ||x|12|+3" is split on '|' and each piece trimmed; empty pieces drop out, the
         // repeated 12 is kept once, "+3" reads as 3, and "x" is dropped with one log.
         m.extra_codes = {3, 7, 12};
       }),
       {discarded(R"([\"x\"])")}},
      {"<TARN><EXTRA_CODES>| |</EXTRA_CODES></TARN>", {}},
      {"<TARN><CASE_SCORE>0</CASE_SCORE></TARN>", answer([](TarnResponseMsg& m) {
         // CASE_SCORE alone gives a reason with a code and no text.
         m.reason = VerdictReason{std::nullopt, 0};
       })},
      {"<TARN><CASE_SCORE_VALUE>   </CASE_SCORE_VALUE></TARN>", {}},
      {"<TARN><CASE_SCORE>4294967296</CASE_SCORE><CASE_SCORE_VALUE>x</CASE_SCORE_VALUE></TARN>",
       answer([](TarnResponseMsg& m) {
         // 4294967296 is 2^32 and too large, so only the text of the reason remains. The empty
         // element forms before it differ: <INTERCEPT/> logs nothing, while an empty pair logs an
         // empty-string error.
         m.reason = VerdictReason{"x", std::nullopt};
       }),
       {unparsable("CASE_SCORE", "4294967296", TOO_LARGE)}},
      {"<TARN><HOLD_PERIOD>307445734561825861</HOLD_PERIOD></TARN>",
       answer(
           [](TarnResponseMsg& m) { m.hold_seconds = std::numeric_limits<std::uint64_t>::max(); }),
       {error_line("Unable to convert HOLD_PERIOD: 307445734561825861 to minutes, overflowing, "
                   "used 18446744073709551615 instead",
                   "")}},
      {"<TARN><HOLD_PERIOD>307445734561825860</HOLD_PERIOD></TARN>",
       answer([](TarnResponseMsg& m) { m.hold_seconds = 18446744073709551600u; })},
      {"<TARN><HOLD_PERIOD>-0</HOLD_PERIOD></TARN>",
       {},
       {unparsable("HOLD_PERIOD", "-0", INVALID)}},
      // Unicode white space is trimmed, except around INTERCEPT.
      {"<TARN><HOLD_PERIOD>\u00A05\u3000</HOLD_PERIOD><CASE_SCORE>\u2003 7\n</CASE_SCORE>"
       "<EXTRA_CODES>\u20281\u2029|\u00852</EXTRA_CODES><INTERCEPT>\u00A01</INTERCEPT></TARN>",
       answer([](TarnResponseMsg& m) {
         // HOLD_PERIOD, CASE_SCORE and EXTRA_CODES are trimmed of Unicode white space, but
         // INTERCEPT is read as written and so fails.
         m.hold_seconds = 300;
         m.reason = VerdictReason{std::nullopt, 7};
         m.extra_codes = {1, 2};
       }),
       {unparsable("INTERCEPT", "\u00A01", INVALID)}},
      // Names match after full Unicode upper-casing (long s, dotless i); others are kept as
      // written.
      {"<TARN><ca\u017Fe_score>4</ca\u017Fe_score><\u0131ntercept>2</\u0131ntercept>"
       "<Hold_Period>1</Hold_Period><D\u00E9tail>\u00E9</D\u00E9tail></TARN>",
       answer([](TarnResponseMsg& m) {
         m.intercept = 2;
         m.hold_seconds = 60;
         m.reason = VerdictReason{std::nullopt, 4};
         m.additional_fields = {{"D\u00E9tail", "\u00E9"}};
       })},
      // Values are the content as written.
      {"<TARN><CASE_SCORE_VALUE>a<b/>c</CASE_SCORE_VALUE><Note>a &amp; b</Note>"
       "<Deep><x a='1'>y</x><!--c--></Deep></TARN>",
       answer([](TarnResponseMsg& m) {
         // The raw inner markup is kept: child tags, the undecoded entity and the comment.
         m.reason = VerdictReason{"a<b/>c", std::nullopt};
         m.additional_fields = {{"Note", "a &amp; b"}, {"Deep", "<x a='1'>y</x><!--c-->"}};
       })},
      // Later elements replace earlier ones, recognised ones whatever their case.
      {"<TARN><FOO>1</FOO><FOO>2</FOO><Foo>3</Foo><intercept>1</intercept>"
       "<INTERCEPT>2</INTERCEPT></TARN>",
       answer([](TarnResponseMsg& m) {
         // Unrecognised names are keys as written, so FOO's second value replaces its first while
         // Foo stays separate. In the next case, the later Intercept replaces the good 2 and then
         // fails, so no intercept remains.
         m.intercept = 2;
         m.additional_fields = {{"FOO", "2"}, {"Foo", "3"}};
       })},
      {"<TARN><INTERCEPT>2</INTERCEPT><Intercept>x</Intercept></TARN>",
       {},
       {unparsable("INTERCEPT", "x", INVALID)}},
      // Elements named like the root are passed over, their attributes unread.
      {"<?xml version='1.0'?><TARN INTERCEPT='9'><tarn><INTERCEPT>3</INTERCEPT></tarn></TARN>",
       answer([](TarnResponseMsg& m) { m.intercept = 3; })},
      // The logs come in a fixed order, whatever the order of the elements.
      {"<TARN><EXTRA_CODES>a| b</EXTRA_CODES><CASE_SCORE>z</CASE_SCORE>"
       "<HOLD_PERIOD> y </HOLD_PERIOD><INTERCEPT>x</INTERCEPT></TARN>",
       {},
       {unparsable("INTERCEPT", "x", INVALID), unparsable("HOLD_PERIOD", " y ", INVALID),
        unparsable("CASE_SCORE", "z", INVALID), discarded(R"([\"a\", \"b\"])")}},
      {"<TARN><HOLD_PERIOD>307445734561825861</HOLD_PERIOD><EXTRA_CODES>q</EXTRA_CODES></TARN>",
       answer(
           [](TarnResponseMsg& m) { m.hold_seconds = std::numeric_limits<std::uint64_t>::max(); }),
       {discarded(R"([\"q\"])"),
        error_line("Unable to convert HOLD_PERIOD: 307445734561825861 to minutes, overflowing, "
                   "used 18446744073709551615 instead",
                   "")}},
  };
  // The logs come as the INTERCEPT, HOLD_PERIOD and CASE_SCORE parse errors, then the discarded
  // extra codes, then the HOLD_PERIOD overflow. That overflow is 307445734561825861 × 60, which
  // exceeds the largest 64-bit value and is clamped to it; one less, × 60, is 18446744073709551600
  // and fits.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new Capture for each case, so lines() holds only this case's logs.
    platform::log::Capture capture;
    const auto parsed = tarn_response_parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << to_string(parsed.error());
    EXPECT_EQ(*parsed, c.expected);
    EXPECT_EQ(capture.lines(), c.logs);
  }
}

// The cases are an unclosed element, a missing root end, an extra open tag, a close tag in other
// letter case, an unquoted attribute, a lone invalid byte and a cut-off tag.
TEST(TarnResponseParse, BrokenMarkupFailsWithoutLogs) {
  const std::string texts[] = {
      "<TARN><INTERCEPT>1</TARN>",
      "<TARN><INTERCEPT>1</INTERCEPT>",
      "<TARN><INTERCEPT>x</INTERCEPT><A>",
      "<TARN><A>1</a></TARN>",
      "<TARN><A x=1>1</A></TARN>",
      "<TARN><A>\xC3</A></TARN>",
      "<TARN><",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    platform::log::Capture capture;
    const auto parsed = tarn_response_parse(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(std::holds_alternative<platform::xml::Error>(parsed.error().cause));
    // Even the case with INTERCEPT x logs nothing, so values are converted only after the whole
    // markup parses.
    EXPECT_EQ(capture.lines(), Lines{});
  }
}

TEST(StatusOk, FindsTheOkStatusAnywhere) {
  // The name and the value "Ok" must match in letter case and the value needs quotes; any white
  // space, Unicode included, may surround '='. An invalid byte elsewhere does not stop the match,
  // and "Okay" fails, so the closing quote must follow Ok.
  const std::pair<std::string, bool> cases[] = {
      {R"(<TARN InstanceStatus = "Ok"/>)", true},
      {R"(InstanceStatus="Ok")", true},
      {"<a>\n InstanceStatus\n=\t\"Ok\" </a>", true},
      {"InstanceStatus\u00A0=\u2003\"Ok\"", true},
      {"\xFF InstanceStatus=\"Ok\"", true},
      {R"(<TARN InstanceStatus="OK"/>)", false},
      {R"(instancestatus="Ok")", false},
      {R"(InstanceStatus=Ok)", false},
      {R"(InstanceStatus="Okay")", false},
      {R"(InstanceStatus:"Ok")", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(status_ok(text), ok) << text;
}

}  // namespace
}  // namespace drel::tarn
