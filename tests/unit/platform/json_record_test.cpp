// Records read through a field table: object and array forms, required, optional and
// defaulted members, and the errors with their positions.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/record.hpp"

namespace json = platform::json;

namespace {

// Target record whose field table in Read<Message> sets both the member names of the object form
// and the element order of the array form, as ["A",1,"B",5,"Etc/UTC",{...}] shows.
struct Message {
  std::string message_type_id;
  // Read as a 16-bit unsigned: 65535 is accepted, 70000 and 65536 fail as out-of-range values, and
  // "1", 1.5 and 1e3 fail as wrong types even where the number would fit.
  std::uint16_t org_id = 0;
  std::string message_id;
  std::int64_t unix_timestamp_ms = 0;
  std::string timezone_id;
  // The only member marked DEFAULTED in its table: it may be absent from an object or left off the
  // end of an array and then stays an empty Object, but an explicit null is still rejected as
  // "expected a map".
  json::Object payload;
};

// Optional and defaulted members; the default of `codes` is not empty so that keeping it
// shows.
struct Answer {
  std::string id;
  // Optional without DEFAULTED: both an absent member and a null leave it nullopt, and it accepts
  // the full unsigned 64-bit range up to 18446744073709551615.
  std::optional<std::uint64_t> hold_seconds;
  // Unlike the optional member, a null here is rejected with "expected a sequence", while an
  // explicit [] replaces the default with an empty vector.
  std::vector<std::uint32_t> codes{9};
};

}  // namespace

// Specialization through which read_document<Message> reaches read_record; the name "DmMessageV3"
// passed there appears in the errors for a value of the wrong type and for an array of the wrong
// length.
template <>
struct platform::json::Read<Message> {
  static std::expected<Message, Error> from(Reader& r) {
    // A field with neither DEFAULTED nor an optional type is required, so leaving out
    // unixTimestampMs or messageTypeId fails with "missing field".
    return read_record<Message>(
        r, "DmMessageV3",
        {field<&Message::message_type_id>("messageTypeId"), field<&Message::org_id>("orgId"),
         field<&Message::message_id>("messageId"),
         field<&Message::unix_timestamp_ms>("unixTimestampMs"),
         field<&Message::timezone_id>("timezoneId"),
         field<&Message::payload>("payload", DEFAULTED)});
  }
};

// Answer's table puts a required, an optional and a defaulted field side by side, so both forms
// can be checked against each kind.
template <>
struct platform::json::Read<Answer> {
  static std::expected<Answer, Error> from(Reader& r) {
    return read_record<Answer>(
        r, "Answer",
        {field<&Answer::id>("id"), field<&Answer::hold_seconds>("holdSeconds"),
         field<&Answer::codes>("codes", DEFAULTED)});
  }
};

namespace {

// Reduces a read to one comparable string, the error text with its line and column, or "no error",
// so an unexpected success still fails the comparison.
std::string message_error(std::string_view text) {
  const auto message = json::read_document<Message>(text);
  return message ? "no error" : message.error().text;
}

TEST(JsonRecord, ReadsTheObjectForm) {
  const auto message = json::read_document<Message>(
      R"({"payload":{"amount":12.5,"n":[1]},"messageTypeId":"A","orgId":65535,"x":[1,2],)"
      R"("messageId":"B","unixTimestampMs":-5,"timezoneId":"Etc/UTC"})");
  ASSERT_TRUE(message.has_value()) << message.error().text;
  EXPECT_EQ(message->message_type_id, "A");
  EXPECT_EQ(message->org_id, 65535);
  EXPECT_EQ(message->message_id, "B");
  EXPECT_EQ(message->unix_timestamp_ms, -5);
  EXPECT_EQ(message->timezone_id, "Etc/UTC");
  EXPECT_EQ(message->payload,
            (json::Object{{"amount", 12.5}, {"n", json::Array{std::uint64_t{1}}}}));
}

TEST(JsonRecord, DefaultedMemberMayBeAbsent) {
  const auto message = json::read_document<Message>(
      R"({"messageTypeId":"A","orgId":1,"messageId":"B","unixTimestampMs":5,"timezoneId":"Etc/UTC"})");
  ASSERT_TRUE(message.has_value()) << message.error().text;
  EXPECT_TRUE(message->payload.empty());
}

struct RecordErrorCase {
  std::string_view text;
  std::string_view error;
};

class JsonRecordError : public testing::TestWithParam<RecordErrorCase> {};

TEST_P(JsonRecordError, Fails) { EXPECT_EQ(message_error(GetParam().text), GetParam().error); }

// Positions point at the last character read when the error is found: 70000 occupies columns 30 to
// 34, so its error is at 34, and the missing unixTimestampMs is reported at the closing brace,
// column 64.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonRecordError,
    testing::Values(
        RecordErrorCase{R"({"messageTypeId":"A","orgId":70000,"messageId":"B"})",
                        "invalid value: integer `70000`, expected u16 at line 1 column 34"},
        RecordErrorCase{R"({"messageTypeId":"A","orgId":"1","messageId":"B"})",
                        "invalid type: string \"1\", expected u16 at line 1 column 32"},
        RecordErrorCase{R"({"messageTypeId":"A","orgId":1.5})",
                        "invalid type: floating point `1.5`, expected u16 at line 1 column 32"},
        RecordErrorCase{R"({"messageTypeId":"A","orgId":1e3})",
                        "invalid type: floating point `1000.0`, expected u16 at line 1 column 32"},
        RecordErrorCase{R"({"messageTypeId":7})",
                        "invalid type: integer `7`, expected a string at line 1 column 18"},
        RecordErrorCase{R"({"messageTypeId":"A","messageTypeId":"B"})",
                        "duplicate field `messageTypeId` at line 1 column 36"},
        RecordErrorCase{R"({"messageTypeId":"A","orgId":1,"messageId":"B","timezoneId":"U"})",
                        "missing field `unixTimestampMs` at line 1 column 64"},
        RecordErrorCase{R"({"orgId":1})", "missing field `messageTypeId` at line 1 column 11"},
        RecordErrorCase{R"({"messageTypeId":"A","payload":null})",
                        "invalid type: null, expected a map at line 1 column 35"},
        RecordErrorCase{
            R"("A")", "invalid type: string \"A\", expected struct DmMessageV3 at line 1 column 3"},
        // An unknown member is skipped, but its value must still be well formed.
        RecordErrorCase{R"({"x":[1,{"y":tru}],"messageTypeId":"A"})",
                        "expected value at line 1 column 17"},
        RecordErrorCase{R"({"messageTypeId":"A","orgId":1,"messageId":"B","unixTimestampMs":5,)"
                        R"("timezoneId":"Etc/UTC"} x)",
                        "trailing characters at line 1 column 92"},
        // The array form.
        RecordErrorCase{
            R"(["A",1,"B"])",
            "invalid length 3, expected struct DmMessageV3 with 6 elements at line 1 column 10"},
        RecordErrorCase{
            R"([])",
            "invalid length 0, expected struct DmMessageV3 with 6 elements at line 1 column 1"},
        RecordErrorCase{R"(["A",1,"B",5,"U",{},7])", "trailing characters at line 1 column 21"},
        RecordErrorCase{R"(["A","1"])",
                        "invalid type: string \"1\", expected u16 at line 1 column 8"}));

TEST(JsonRecord, ErrorPositionsOnSeveralLines) {
  EXPECT_EQ(message_error("{\n  \"messageTypeId\": \"A\",\n  \"orgId\": 65536\n}"),
            "invalid value: integer `65536`, expected u16 at line 3 column 16");
  EXPECT_EQ(message_error("{\n  \"messageTypeId\": \"A\",\n  \"orgId\": 1\n}"),
            "missing field `messageId` at line 4 column 1");
  EXPECT_EQ(message_error("{\n  \"orgId\": 1,\n\n    \"orgId\": 2}"),
            "duplicate field `orgId` at line 4 column 11");
}

// Elements bind by position in table order; five elements suffice because only the last member is
// DEFAULTED, while three fail with a length error that asks for 6.
TEST(JsonRecord, ReadsTheArrayForm) {
  const auto full = json::read_document<Message>(R"(["A",1,"B",5,"Etc/UTC",{"k":true}])");
  ASSERT_TRUE(full.has_value()) << full.error().text;
  EXPECT_EQ(full->timezone_id, "Etc/UTC");
  EXPECT_EQ(full->payload, (json::Object{{"k", true}}));
  // A trailing defaulted member may be left out.
  const auto short_form = json::read_document<Message>(R"(["A",1,"B",5,"Etc/UTC"])");
  ASSERT_TRUE(short_form.has_value()) << short_form.error().text;
  EXPECT_TRUE(short_form->payload.empty());
}

// In the array form, ["a",3] fills holdSeconds and codes keeps {9}, and a null in the second place
// again gives nullopt.
TEST(JsonRecord, OptionalAndDefaultedMembers) {
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> hold_seconds;
    std::vector<std::uint32_t> codes;
  } cases[] = {
      {R"({"id":"a"})", std::nullopt, {9}},
      {R"({"id":"a","holdSeconds":null,"codes":[]})", std::nullopt, {}},
      {R"({"codes":[1,2],"holdSeconds":18446744073709551615,"id":"a"})",
       18446744073709551615u,
       {1, 2}},
      {R"(["a"])", std::nullopt, {9}},
      {R"(["a",3])", 3, {9}},
      {R"(["a",null,[4]])", std::nullopt, {4}},
  };
  for (const auto& c : cases) {
    const auto answer = json::read_document<Answer>(c.text);
    ASSERT_TRUE(answer.has_value()) << c.text << ": " << answer.error().text;
    EXPECT_EQ(answer->id, "a");
    EXPECT_EQ(answer->hold_seconds, c.hold_seconds) << c.text;
    EXPECT_EQ(answer->codes, c.codes) << c.text;
  }
  // A null is accepted for the optional member but not for the defaulted vector; column 22 is the
  // final letter of null.
  const auto null_codes = json::read_document<Answer>(R"({"id":"a","codes":null})");
  ASSERT_FALSE(null_codes.has_value());
  EXPECT_EQ(null_codes.error().text, "invalid type: null, expected a sequence at line 1 column 22");
}

}  // namespace
