// DM JSON records: reading (object and positional forms, strict member types, the error texts
// callers and logs see), writing, the conversions to and from the model, and the answers
// built from a merged result.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <vector>

#include "drel/dm.hpp"
#include "drel/dm_protocol_v2.hpp"
#include "drel/dm_protocol_v3.hpp"
#include "drel/tarn/response.hpp"
#include "platform/json/read.hpp"
#include "platform/log/capture.hpp"

namespace drel {
namespace {

namespace json = platform::json;
using common::VerdictReason;
using dm::TxVerdict;
using dm_protocol_v2::DmMessageV2;
using dm_protocol_v3::DmMessageV3;
using dm_protocol_v3::DmResponseV3;

// One read case: the JSON text and either the value it must give or the exact error text.
template <class T>
struct ReadCase {
  std::string text;
  std::expected<T, std::string> expected;
};

// Wraps an error text so that failing cases fit the same std::expected type as passing ones.
std::unexpected<std::string> fails(std::string text) { return std::unexpected(std::move(text)); }

// A passing case is compared with operator== inside EXPECT_TRUE; a failing case compares only the
// error text.
template <class T>
void check_reads(const std::vector<ReadCase<T>>& cases) {
  for (const auto& c : cases) {
    const auto got = json::read_document<T>(c.text);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.text << "\n" << got.error().text;
      EXPECT_TRUE(*got == *c.expected) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().text, c.expected.error()) << c.text;
    }
  }
}

// An opening with all five required members and no closing brace, 89 characters long, so that v3()
// is 90 characters. The column numbers in the error cases below are counted from this.
constexpr std::string_view V3_HEAD =
    R"({"messageTypeId":"A","orgId":1,"messageId":"B","unixTimestampMs":5,"timezoneId":"Etc/UTC")";

std::string v3(std::string_view members = "") {
  return std::string(V3_HEAD) + std::string(members) + "}";
}

// The value that v3() with no members reads as, in field order: type, org id, message id,
// timestamp, timezone, payload.
DmMessageV3 message_v3(json::Object payload = {}) {
  return {"A", 1, "B", 5, "Etc/UTC", std::move(payload)};
}

// Unknown members such as "x" are skipped. The positional form may leave out only the trailing
// payload. The u16 maximum 65535 and the i64 minimum are accepted, and surrounding whitespace is
// ignored.
TEST(DmMessageV3, Reads) {
  check_reads<DmMessageV3>({
      {v3(), message_v3()},
      {v3(R"(,"payload":{"k":"v","n":[1,-2.5,null]})"),
       message_v3({{"k", "v"}, {"n", json::Array{std::uint64_t{1}, -2.5, nullptr}}})},
      {R"({"x":[1,2],)" + v3().substr(1), message_v3()},
      {R"(["A",1,"B",5,"Etc/UTC",{"k":true}])", message_v3({{"k", true}})},
      {R"(["A",1,"B",5,"Etc/UTC"])", message_v3()},
      {R"({"messageTypeId":"A","orgId":65535,"messageId":"","unixTimestampMs":-9223372036854775808,)"
       R"("timezoneId":""})",
       DmMessageV3{"A", 65535, "", std::numeric_limits<std::int64_t>::min(), "", {}}},
      {" \n" + v3() + " \n", message_v3()},
  });
}

TEST(DmMessageV3, RejectsWithPositionedErrors) {
  check_reads<DmMessageV3>({
      {R"({"messageTypeId":"A","orgId":65536})",
       fails("invalid value: integer `65536`, expected u16 at line 1 column 34")},
      {R"({"messageTypeId":"A","orgId":"1"})",
       fails("invalid type: string \"1\", expected u16 at line 1 column 32")},
      {R"({"messageTypeId":"A","orgId":-1})",
       fails("invalid value: integer `-1`, expected u16 at line 1 column 31")},
      {R"({"unixTimestampMs":1.5})",
       fails("invalid type: floating point `1.5`, expected i64 at line 1 column 22")},
      {R"({"unixTimestampMs":9223372036854775808})",
       fails("invalid value: integer `9223372036854775808`, expected i64 at line 1 column 38")},
      {R"(["A",1,"B",5])",
       fails("invalid length 4, expected struct DmMessageV3 with 6 elements at line 1 column 12")},
      {R"(["A",1,"B",5,"Etc/UTC",{},7])", fails("trailing characters at line 1 column 27")},
      {R"({"orgId":1,"orgId":1})", fails("duplicate field `orgId` at line 1 column 18")},
      {v3().substr(0, v3().rfind(',')) + "}",
       fails("missing field `timezoneId` at line 1 column 67")},
      {v3(R"(,"payload":null)"), fails("invalid type: null, expected a map at line 1 column 104")},
      {v3() + " x", fails("trailing characters at line 1 column 92")},
      {R"({"x":[1,]})", fails("trailing comma at line 1 column 9")},
      {"  ", fails("EOF while parsing a value at line 1 column 2")},
      {"\n{\"messageTypeId\":\n7}",
       fails("invalid type: integer `7`, expected a string at line 3 column 1")},
  });
}

TEST(DmMessageV3, WritesMembersInOrderAndPayloadSorted) {
  const auto message = json::read_document<DmMessageV3>(
      v3(R"(,"payload":{"b":{"z":1,"a":2},"a":1.0,"s":"\u001f/é\n","big":18446744073709551616,)"
         R"("n":-0.5e-3,"l":[{"y":null,"x":false}]})"));
  ASSERT_TRUE(message.has_value()) << message.error().text;
  EXPECT_EQ(dm_protocol_v3::to_json(*message),
            R"({"messageTypeId":"A","orgId":1,"messageId":"B","unixTimestampMs":5,)"
            R"("timezoneId":"Etc/UTC","payload":{"a":1.0,"b":{"a":2,"z":1},)"
            R"("big":1.8446744073709552e19,"l":[{"x":false,"y":null}],"n":-0.0005,)"
            R"("s":"\u001f/é\n"}})");
  EXPECT_EQ(dm_protocol_v3::to_json(message_v3()),
            R"({"messageTypeId":"A","orgId":1,"messageId":"B","unixTimestampMs":5,)"
            R"("timezoneId":"Etc/UTC","payload":{}})");
}

// The v3 record has no attributes member, so the "Extra" attribute is lost on the way out and
// comes back empty.
TEST(DmMessageV3, ConvertsToAndFromInnerMessage) {
  message::InnerMessage inner{.message_type_id = "mt",
                              .message_id = "tx",
                              .org_id = 65535,
                              .unix_timestamp_ms = -1,
                              .timezone_id = "Europe/Riga",
                              .attributes = {{"Extra", "1"}},
                              .payload = json::Object{{"k", "v"}}};
  const DmMessageV3 wire = dm_protocol_v3::from_inner_message(inner);
  EXPECT_TRUE(wire ==
              (DmMessageV3{"mt", 65535, "tx", -1, "Europe/Riga", json::Object{{"k", "v"}}}));

  const message::InnerMessage back = dm_protocol_v3::to_inner_message(wire);
  EXPECT_EQ(back.message_type_id, "mt");
  EXPECT_EQ(back.message_id, "tx");
  EXPECT_EQ(back.org_id, 65535);
  EXPECT_EQ(back.unix_timestamp_ms, -1);
  EXPECT_EQ(back.timezone_id, "Europe/Riga");
  EXPECT_TRUE(back.attributes.empty());
  EXPECT_EQ(back.payload, inner.payload);
}

// Four fractional digits and a +03:00 offset, which the timestamp test also uses.
constexpr std::string_view V2_TAIL =
    R"("messageTypeId":"A","messageId":"B","isoTimestamp":"2024-05-17T10:15:30.1239+03:00")";

// On read, the timestamp is taken as a plain string, so "t" passes here. A v3 message fails at
// column 90, its closing brace, for lack of messageDomain.
TEST(DmMessageV2, Reads) {
  check_reads<DmMessageV2>({
      {R"({"messageDomain":"d",)" + std::string(V2_TAIL) + R"(,"payload":{"k":1}})",
       DmMessageV2{"d", "A", "B", "2024-05-17T10:15:30.1239+03:00", {{"k", 1}}}},
      {R"(["d","A","B","t"])", DmMessageV2{"d", "A", "B", "t", {}}},
      // The domain is never used, yet a message without it is not a version 2 message.
      {"{" + std::string(V2_TAIL) + "}",
       fails("missing field `messageDomain` at line 1 column 85")},
      {v3(), fails("missing field `messageDomain` at line 1 column 90")},
      {R"({"messageDomain":null})",
       fails("invalid type: null, expected a string at line 1 column 21")},
  });
}

// 10:15:30 at +03:00 is 07:15:30Z, which is 1715930130 s. At -00:30, 07:15:30.5 is 07:45:30.5Z,
// which adds 1800500 ms. 23:59:59.9 on the eve of the epoch gives -100. Text without an offset
// fails as TooShort.
TEST(DmMessageV2, TimestampToMilliseconds) {
  const std::vector<std::pair<std::string, std::expected<std::int64_t, std::string>>> cases = {
      // Sub-millisecond digits are dropped, not rounded.
      {"2024-05-17T10:15:30.1239+03:00", 1715930130123},
      {"2024-05-17T07:15:30Z", 1715930130000},
      {"2024-05-17 07:15:30.5-00:30", 1715931930500},
      {"1969-12-31T23:59:59.9Z", -100},
      {"2024-05-17", fails("Unable to parse timestamp 2024-05-17: ParseError(TooShort)")},
      {"2024-02-30T00:00:00Z",
       fails("Unable to parse timestamp 2024-02-30T00:00:00Z: ParseError(OutOfRange)")},
      {"2024-05-17T07:15:30", fails("Unable to parse timestamp 2024-05-17T07:15:30: "
                                    "ParseError(TooShort)")},
      {"17.05.2024", fails("Unable to parse timestamp 17.05.2024: ParseError(Invalid)")},
      {"", fails("Unable to parse timestamp : ParseError(TooShort)")},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(dm_protocol_v2::unix_timestamp_ms(text), expected) << text;
  }
}

// A version 2 message carries no org id, so the caller supplies one, and the timezone is always
// Etc/UTC. The .007 fraction gives 1715930130007.
TEST(DmMessageV2, ConvertsWithTheGivenOrgId) {
  const auto inner = dm_protocol_v2::to_inner_message(
      DmMessageV2{"d", "A", "B", "2024-05-17T07:15:30.007Z", {{"k", 1}}}, 42);
  ASSERT_TRUE(inner.has_value()) << inner.error();
  EXPECT_EQ(inner->message_type_id, "A");
  EXPECT_EQ(inner->message_id, "B");
  EXPECT_EQ(inner->org_id, 42);
  EXPECT_EQ(inner->unix_timestamp_ms, 1715930130007);
  EXPECT_EQ(inner->timezone_id, "Etc/UTC");
  EXPECT_TRUE(inner->attributes.empty());
  EXPECT_EQ(inner->payload, (json::Object{{"k", 1}}));

  EXPECT_EQ(dm_protocol_v2::to_inner_message(DmMessageV2{"d", "A", "B", "2024-05-17", {}}, 42),
            fails("Unable to parse timestamp 2024-05-17: ParseError(TooShort)"));
}

// 63 characters long; for example, a null extraCodes value then ends at column 81.
constexpr std::string_view ANSWER_HEAD =
    R"({"messageId":"B","verdict":"HOLD","unixTimestampMs":1,"score":7)";

std::string answer(std::string_view members = "") {
  return std::string(ANSWER_HEAD) + std::string(members) + "}";
}

// Verdict HOLD, timestamp 1 and score 7, with holdSeconds, extraCodes and verdictReasons all
// empty.
DmResponseV3 hold_answer() { return {"B", TxVerdict::Hold, 1, 7, {}, {}, {}}; }

// A null holdSeconds reads as absent. Duplicate codes and reasons are dropped, so [3,4294967295,3]
// reads as two codes. The six reasons read as four, because member order, an unknown member and a
// null reason do not make a reason distinct. The verdict may also come as the object form
// {"BLOCK":null}.
TEST(DmResponseV3, Reads) {
  auto with_hold = [](std::uint64_t seconds) {
    DmResponseV3 r = hold_answer();
    r.hold_seconds = seconds;
    return r;
  };
  DmResponseV3 with_sets = hold_answer();
  with_sets.extra_codes = {3, 4294967295};
  with_sets.verdict_reasons = {{"a", 1}, {}, {"b", 2}, {std::nullopt, 1}};
  DmResponseV3 block = hold_answer();
  block.verdict = TxVerdict::Block;

  check_reads<DmResponseV3>({
      {answer(R"(,"holdSeconds":null)"), hold_answer()},
      {answer(R"(,"holdSeconds":18446744073709551615)"),
       with_hold(std::numeric_limits<std::uint64_t>::max())},
      {answer(R"(,"extraCodes":[3,4294967295,3],"verdictReasons":[{"reason":"a","code":1},)"
              R"({"code":1,"reason":"a"},{"reason":null,"x":1},{},["b",2],{"code":1}])"),
       with_sets},
      {R"({"messageId":"B","verdict":{"BLOCK":null},"unixTimestampMs":1,"score":7})", block},
      {R"(["B","HOLD",1,7])", hold_answer()},
      {R"(["B","HOLD",1,7,3600,[],[]])", with_hold(3600)},
  });
}

// Verdict names are case-sensitive. The positional form needs at least its first four elements; an
// answer with three fails, even though the message says 7.
TEST(DmResponseV3, RejectsWithPositionedErrors) {
  check_reads<DmResponseV3>({
      {R"({"messageId":"B","verdict":"hold"})",
       fails("unknown variant `hold`, expected one of `OK`, `HOLD`, `BLOCK` at line 1 column 33")},
      {R"({"verdict":""})",
       fails("unknown variant ``, expected one of `OK`, `HOLD`, `BLOCK` at line 1 column 13")},
      {answer(R"(,"extraCodes":null)"),
       fails("invalid type: null, expected a sequence at line 1 column 81")},
      {answer(R"(,"verdictReasons":null)"),
       fails("invalid type: null, expected a sequence at line 1 column 85")},
      {answer(R"(,"extraCodes":[4294967296])"),
       fails("invalid value: integer `4294967296`, expected u32 at line 1 column 88")},
      {answer(R"(,"verdictReasons":[{"reason":"a","reason":"b"}])"),
       fails("duplicate field `reason` at line 1 column 104")},
      {answer(R"(,"holdSeconds":-1)"),
       fails("invalid value: integer `-1`, expected u64 at line 1 column 80")},
      {R"({"messageId":"B","verdict":"OK","unixTimestampMs":1,"score":65536})",
       fails("invalid value: integer `65536`, expected u16 at line 1 column 65")},
      {R"({"messageId":"B","verdict":"OK","unixTimestampMs":1})",
       fails("missing field `score` at line 1 column 52")},
      {R"(["B","OK",1])",
       fails("invalid length 3, expected struct DmResponseV3 with 7 elements at line 1 column 11")},
  });
}

TEST(DmResponseV3, ConvertsToInnerResponse) {
  DmResponseV3 wire{"B", TxVerdict::Block, -3, 9, 60, {1, 2}, {{"r", 5}}};
  EXPECT_EQ(dm_protocol_v3::to_inner_response(wire),
            (dm::DmInnerResponse{"B", TxVerdict::Block, -3, 9, 60, {1, 2}, {{"r", 5}}}));
}

// A member is written only when it is present, so a code of 0 is written. The quotes inside a
// reason are escaped.
TEST(VerdictReason, WritesOnlyPresentMembers) {
  const std::vector<std::pair<VerdictReason, std::string>> cases = {
      {{}, "{}"},
      {{"r", std::nullopt}, R"({"reason":"r"})"},
      {{std::nullopt, 4294967295}, R"({"code":4294967295})"},
      {{"\"q\"", 0}, R"({"reason":"\"q\"","code":0})"},
  };
  for (const auto& [reason, expected] : cases) {
    std::string out;
    json::Writer w(out);
    common::write(w, reason);
    EXPECT_EQ(out, expected);
  }
}

using std::chrono::sys_days;
using namespace std::chrono_literals;
// Midnight UTC, which is 1715904000 s since the epoch.
constexpr auto MAY_17 = sys_days(std::chrono::year(2024) / 5 / 17);

// Score 65535 is the u16 maximum. A hold of 0 seconds is present and must still be written.
tarn::MergedResponse merged_hold() {
  auto merged = tarn::MergedResponse::get_empty("tx", "mt", 7);
  merged.verdict = TxVerdict::Hold;
  merged.verdict_name = "HOLD";
  merged.score = 65535;
  merged.hold_seconds = 0;
  merged.extra_codes = {5};
  merged.verdict_reasons = {{"r", 9}};
  return merged;
}

// 10:15:30.120 after MAY_17 is 1715940930120 ms. Version 2 writes "action" and an ISO timestamp
// instead of messageId and milliseconds. An empty merged result gives OK with score 0 and no
// optional members. 999999 µs becomes 999 ms in v3, while v2 shows all six digits.
TEST(DmAnswers, BuiltFromMergedResult) {
  struct Case {
    tarn::MergedResponse merged;
    std::chrono::system_clock::time_point now;
    std::string v3;
    std::string v2;
  };
  auto block_with_empty_reason = tarn::MergedResponse::get_empty("tx", "mt", 7);
  block_with_empty_reason.verdict = TxVerdict::Block;
  block_with_empty_reason.verdict_reasons = {{}};
  const std::vector<Case> cases = {
      {tarn::MergedResponse::get_empty("tx", "mt", 7), MAY_17 + 10h + 15min + 30s + 120ms,
       R"({"messageId":"tx","verdict":"OK","unixTimestampMs":1715940930120,"score":0})",
       R"({"action":"OK","isoTimestamp":"2024-05-17T10:15:30.120+00:00","score":0})"},
      {merged_hold(), MAY_17 + 10h + 15min + 30s,
       R"({"messageId":"tx","verdict":"HOLD","unixTimestampMs":1715940930000,"score":65535,)"
       R"("holdSeconds":0,"extraCodes":[5],"verdictReasons":[{"reason":"r","code":9}]})",
       R"({"action":"HOLD","isoTimestamp":"2024-05-17T10:15:30+00:00","score":65535,)"
       R"("holdSeconds":0,"extraCodes":[5],"verdictReasons":[{"reason":"r","code":9}]})"},
      // Milliseconds are cut, not rounded; the text shows every non-zero digit.
      {block_with_empty_reason, MAY_17 + 999999us,
       R"({"messageId":"tx","verdict":"BLOCK","unixTimestampMs":1715904000999,"score":0,)"
       R"("verdictReasons":[{}]})",
       R"({"action":"BLOCK","isoTimestamp":"2024-05-17T00:00:00.999999+00:00","score":0,)"
       R"("verdictReasons":[{}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dm_protocol_v3::to_json(dm::dm_response_v3_create(c.merged, c.now)), c.v3);
    EXPECT_EQ(dm_protocol_v2::to_json(dm::dm_response_v2_create(c.merged, c.now)), c.v2);
  }
}

// Building an answer and reading its JSON back gives the same codes and reasons, including reasons
// that differ only by code or by a missing member.
TEST(DmAnswers, SetsReadBackAsWritten) {
  auto merged = merged_hold();
  merged.extra_codes = {1, 2, 3, 4294967295};
  merged.verdict_reasons = {{"a", 1}, {"a", 2}, {}, {std::nullopt, 1}, {"b", std::nullopt}};
  const DmResponseV3 built = dm::dm_response_v3_create(merged, MAY_17);
  const auto read = json::read_document<DmResponseV3>(dm_protocol_v3::to_json(built));
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(read->extra_codes, merged.extra_codes);
  EXPECT_EQ(read->verdict_reasons, merged.verdict_reasons);
  EXPECT_TRUE(*read == built);
}

// Without additional fields, nothing is logged. With them, each create call logs one ERRO line
// that lists the sorted names, with quotes escaped once in the list and again in the JSON, and
// leaves the fields out of the answer.
TEST(DmAnswers, AdditionalTarnFieldsAreReportedAndDropped) {
  platform::log::Capture capture;
  auto merged = merged_hold();
  (void)dm::dm_response_v3_create(merged, MAY_17);
  EXPECT_TRUE(capture.lines().empty());

  merged.additional_fields = {{"ZONE", "1"}, {"Agent \"x\"", "2"}};
  const std::string v3 = dm_protocol_v3::to_json(dm::dm_response_v3_create(merged, MAY_17));
  const std::string v2 = dm_protocol_v2::to_json(dm::dm_response_v2_create(merged, MAY_17));
  EXPECT_EQ(v3.find("ZONE"), std::string::npos);
  EXPECT_EQ(v2.find("ZONE"), std::string::npos);
  const std::string line =
      R"({"message":"Additional TARN response fields is not supported: [\"Agent \\\"x\\\"\", \"ZONE\"]",)"
      R"("level":"ERRO","@timestamp":"1970-01-01T00:00:00Z"})";
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{line, line}));
}

}  // namespace
}  // namespace drel
