/*
 * Checks that encode turns a Record, with its context chain and a list of root keys, into one JSON
 * line appended to a caller's string. The first test fixes member order and value formatting
 * against a fixed time. encoded_message strips the constant head and tail, so the escaping and
 * UTF-8 repair cases compare only the quoted message. The last test feeds every two-byte input and
 * many three-byte ones and has rapidjson validate each line.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/log/record.hpp"

namespace platform::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A fixed day makes the timestamp text exact: with the 7h 8min 9s 250ms added below, it prints as
// 07:08:09.250 with millisecond digits.
constexpr auto DAY = sys_days{2024y / 5 / 6};

// Builds a two-level context where inner is the record's own context and outer its parent, so the
// innermost-first walk writes inner's keys before outer's.
std::shared_ptr<const Context> chain(KeyValues inner, KeyValues outer) {
  auto parent = std::make_shared<const Context>(Context{std::move(outer), nullptr});
  return std::make_shared<const Context>(Context{std::move(inner), std::move(parent)});
}

TEST(LogEncode, MembersInFixedOrderContextInnermostFirstThenRootThenOwnKeys) {
  const Clock::time_point at = DAY + 7h + 8min + 9s + 250ms;
  const KeyValues root = {{"v", "1.45.0"}};
  const KeyValues no_root;
  // Each case pairs a record and its root keys with the full expected line. The second case shows
  // that duplicate keys are not merged: scope is written from the context and again from the
  // record's own keys, with the root key between them.
  const struct {
    Record record;
    // A reference member bound to root or no_root, both of which outlive the cases array.
    const KeyValues& root;
    std::string_view expected;
  } cases[] = {
      {{Level::Warning, "m", "probe failed", {{"scope", "health-check"}}, nullptr},
       root,
       R"({"message":"probe failed","level":"WARN","@timestamp":"2024-05-06T07:08:09.250Z",)"
       R"("v":"1.45.0","scope":"health-check"})"},
      {{Level::Error, "m", "x", {{"scope", "own"}}, chain({{"scope", "kafka"}}, {{"tx_id", "t"}})},
       root,
       R"({"message":"x","level":"ERRO","@timestamp":"2024-05-06T07:08:09.250Z",)"
       R"("scope":"kafka","tx_id":"t","v":"1.45.0","scope":"own"})"},
      {{Level::Info, "m", "", {}, chain({{"tx_id", "t1"}, {"mt_id", "7"}}, {{"org_id", 5}})},
       no_root,
       R"({"message":"","level":"INFO","@timestamp":"2024-05-06T07:08:09.250Z",)"
       R"("tx_id":"t1","mt_id":"7","org_id":5})"},
      {{Level::Critical,
        "m",
        "kinds",
        {{"neg", -42},
         {"max", UINT64_MAX},
         {"yes", true},
         {"no", false},
         {"none", std::monostate{}}},
        nullptr},
       no_root,
       R"({"message":"kinds","level":"CRIT","@timestamp":"2024-05-06T07:08:09.250Z",)"
       R"("neg":-42,"max":18446744073709551615,"yes":true,"no":false,"none":null})"},
      {{Level::Debug, "m", "d", {{"k\n", "v\t"}}, nullptr},
       no_root,
       R"({"message":"d","level":"DEBG","@timestamp":"2024-05-06T07:08:09.250Z","k\n":"v\t"})"},
      {{Level::Trace, "m", "t", {}, nullptr},
       no_root,
       R"({"message":"t","level":"TRCE","@timestamp":"2024-05-06T07:08:09.250Z"})"},
  };
  // Starting from a non-empty string shows that encode appends rather than overwrites, and that
  // every line ends in a newline.
  for (const auto& c : cases) {
    std::string out = "prefix ";
    encode(c.record, c.root, at, out);
    EXPECT_EQ(out, "prefix " + std::string(c.expected) + "\n");
  }
}

// Encodes the message alone, at the epoch and with no keys, and returns just its quoted JSON form.
// The epoch prints with no fraction digits, unlike the 250 ms case above.
std::string encoded_message(std::string_view message) {
  std::string out;
  encode({Level::Info, "m", std::string(message), {}, nullptr}, {}, Clock::time_point{}, out);
  const std::string_view head = R"({"message":)";
  const std::string_view tail = R"(,"level":"INFO","@timestamp":"1970-01-01T00:00:00Z"})"
                                "\n";
  EXPECT_TRUE(out.starts_with(head) && out.ends_with(tail)) << out;
  return out.substr(head.size(), out.size() - head.size() - tail.size());
}

TEST(LogEncode, EscapesControlCharactersAndReplacesInvalidUtf8) {
  // U+FFFD is "\xEF\xBF\xBD"; each broken sequence becomes one, cut at its longest valid start.
  const struct {
    std::string_view message;
    std::string_view expected;
  } cases[] = {
      {"plain / text", R"("plain / text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},                                              // cut short
      {"\xF0\x9F\x98x", "\"\xEF\xBF\xBDx\""},                                        // cut short
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                                  // overlong
      {"\xE0\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // > U+10FFFF
      {"\x80\xC3\xA9", "\"\xEF\xBF\xBD\xC3\xA9\""},  // stray continuation
      {"\xC3\n", "\"\xEF\xBF\xBD\\n\""},
  };
  // PrintToString shows the raw bytes of a failing case, since they may not print readably.
  for (const auto& c : cases) {
    EXPECT_EQ(encoded_message(c.message), c.expected) << testing::PrintToString(c.message);
  }
}

// Whatever bytes a message holds, the line is valid JSON in valid UTF-8, and valid text comes
// back unchanged.
TEST(LogEncode, AnyTwoOrThreeBytesGiveValidJson) {
  // The message serves as the record's message and also as a key and a value, so escaping is
  // checked in all three places.
  const auto check = [](const std::string& message) {
    std::string line;
    encode({Level::Info, "m", message, {{message, message}}, nullptr}, {}, Clock::time_point{},
           line);
    rapidjson::Document document;
    // The size minus one leaves out the trailing newline. kParseValidateEncodingFlag makes
    // rapidjson reject invalid UTF-8 in the line.
    document.Parse<rapidjson::kParseValidateEncodingFlag>(line.data(), line.size() - 1);
    ASSERT_FALSE(document.HasParseError())
        << testing::PrintToString(message) << ": " << GetParseError_En(document.GetParseError());
    rapidjson::Document original;
    // Wraps the raw message in a JSON array to learn whether it is already valid JSON string text.
    // rapidjson refuses raw control characters and invalid UTF-8 there, so only text that needs no
    // change is compared.
    const std::string quoted = "[\"" + message + "\"]";
    original.Parse<rapidjson::kParseValidateEncodingFlag>(quoted.data(), quoted.size());
    // Messages holding a quote or backslash are skipped, since inside the array they would be read
    // as JSON syntax and not as the characters themselves.
    if (!original.HasParseError() && message.find_first_of("\"\\") == std::string::npos) {
      const auto& decoded = document["message"];
      ASSERT_EQ(std::string(decoded.GetString(), decoded.GetStringLength()), message);
    }
  };
  // Covers all 65536 two-byte inputs. For each, a third byte is taken from NUL, an ASCII letter,
  // the edges of and points inside the continuation range, and several lead bytes, which gives
  // 655360 checks in all.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      check({static_cast<char>(a), static_cast<char>(b)});
      for (int c : {0x00, 0x41, 0x80, 0x9F, 0xA0, 0xBF, 0xC0, 0xE0, 0xF0}) {
        check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
      }
    }
  }
}

}  // namespace
}  // namespace platform::log
