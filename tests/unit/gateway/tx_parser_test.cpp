/*
 * Tests how the gateway turns a request body into text, how it logs and counts the outcome of
 * parsing that text, and the random UUID helper. payload_to_text returns a view of the request's
 * own body when it is valid UTF-8. When the body needs repair, it writes the repaired text into a
 * string the caller passes in and returns a view of that string. When the body could not be read,
 * it logs the reason and returns it as a BodyReadError. log_and_measure_parsing takes a parse
 * result: a failure is logged with a bounded slice of the body and counted, and a success is
 * counted by its message type id. Each test collects log lines with platform::log::Capture, and in
 * those lines the timestamp is the epoch.
 */
#include "endpoints/tx_parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/log/capture.hpp"
#include "platform/metrics/registry.hpp"
#include "platform/text/uuid.hpp"

namespace zu_drel_antifraud_gateway::endpoints {
namespace {

// Builds a request; a set body_error marks a body that stopped short, while the bytes in body are
// what arrived.
platform::http::Request request_with(std::string body,
                                     std::optional<std::string> body_error = std::nullopt) {
  platform::http::Request request;
  request.body = std::move(body);
  request.body_error = std::move(body_error);
  return request;
}

// A valid body is read where it lies; only a repaired one is copied.
TEST(TxParser, BodyBytesThatAreNotUtf8BecomeReplacementCharacters) {
  platform::log::Capture capture;
  // The caller owns this buffer, so text returned for a repaired body stays valid after the call
  // returns.
  std::string repaired;
  const auto invalid = request_with("{\"a\":\"x\xff\"}");
  EXPECT_EQ(payload_to_text(invalid, repaired), "{\"a\":\"x\xEF\xBF\xBD\"}");
  EXPECT_EQ(repaired, "{\"a\":\"x\xEF\xBF\xBD\"}");

  const auto valid = request_with("caf\xC3\xA9");
  const auto text = payload_to_text(valid, repaired);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "caf\xC3\xA9");
  // The returned view points at the request's own bytes, which shows a valid body is not copied
  // into repaired.
  EXPECT_EQ(text->data(), valid.body.data());
  // Repairing a body logs nothing.
  EXPECT_EQ(capture.lines(), std::vector<std::string>{});
}

// What arrived of a body that stopped short is not read as a transaction.
TEST(TxParser, BodyThatCouldNotBeReadIsLoggedAndFailsWithItsReason) {
  platform::log::Capture capture;
  std::string repaired;
  // The bytes that arrived are ignored once body_error is set; the reason comes back as the
  // error's text.
  const auto text = payload_to_text(request_with("{\"messageId\":", "partial message"), repaired);
  ASSERT_FALSE(text.has_value());
  ASSERT_TRUE(std::holds_alternative<error::BodyReadError>(text.error()));
  EXPECT_EQ(error::to_string(text.error()), "partial message");
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{
                R"({"message":"Getting payload error","level":"ERRO",)"
                R"("@timestamp":"1970-01-01T00:00:00Z","error":"partial message"})"});
}

struct FailureCase {
  std::string body;
  std::string slice;
};

TEST(TxParser, FailedParseIsCountedAndLoggedWithASliceOfAtMostAHundredCharacters) {
  std::string two_byte;
  // 150 two-byte characters make a 300-byte body.
  for (int i = 0; i < 150; ++i) two_byte += "\xC3\xA9";
  // 100 characters take 200 bytes. Expecting that as the slice shows the cut counts characters,
  // not bytes.
  const std::string hundred_two_byte = two_byte.substr(0, 200);
  // Bodies of up to 100 characters are logged whole; at 101 characters the slice is cut to 100.
  // tx_full_len is the body size in bytes, for example 300 for two_byte.
  const std::vector<FailureCase> cases = {
      {"", ""},
      {"short", "short"},
      {two_byte, hundred_two_byte},
      {std::string(100, 'x'), std::string(100, 'x')},
      {std::string(101, 'x'), std::string(100, 'x')},
  };
  auto registry = std::make_shared<platform::metrics::Registry>();
  auto created = metrics::create_app_metrics(*registry);
  ASSERT_TRUE(created.has_value());
  const metrics::AppMetrics& metrics = **created;
  for (const auto& c : cases) {
    // A capture per case, so each case compares only its own log line.
    platform::log::Capture capture;
    const auto outcome =
        log_and_measure_parsing(std::unexpected(error::TextError{"broken"}), c.body, metrics);
    EXPECT_FALSE(outcome.has_value());
    EXPECT_EQ(
        capture.lines(),
        std::vector<std::string>{
            R"({"message":"Transaction parsing error for: )" + c.slice +
            R"(...","level":"ERRO","@timestamp":"1970-01-01T00:00:00Z","tx_slice":")" + c.slice +
            R"(","tx_full_len":)" + std::to_string(c.body.size()) + R"(,"error":"broken"})"})
        << c.body;
  }
  const std::string text = registry->text();
  // Each of the five failures adds to one counter labelled msg_parsing with an empty mt_id, so the
  // counter reaches 5.
  EXPECT_NE(text.find("tarn_proxy_errors_counter{type=\"msg_parsing\",mt_id=\"\"} 5"),
            std::string::npos)
      << text;

  drel::message::InnerMessage message;
  message.message_type_id = "P2P";
  platform::log::Capture capture;
  // A parsed message logs nothing and is counted under its message_type_id.
  EXPECT_TRUE(log_and_measure_parsing(message, "{}", metrics).has_value());
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_NE(registry->text().find("aml_proxy_mt_ids_counter{mt_id=\"P2P\"} 1"), std::string::npos);
}

TEST(RandomUuid, IsVersionFourInLowerCaseHyphenatedFormAndDoesNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string uuid = platform::text::random_uuid_v4();
    ASSERT_EQ(uuid.size(), 36u);
    for (std::size_t at = 0; at < uuid.size(); ++at) {
      if (at == 8 || at == 13 || at == 18 || at == 23) {
        ASSERT_EQ(uuid[at], '-') << uuid;
      } else {
        ASSERT_TRUE(std::isdigit(uuid[at]) || (uuid[at] >= 'a' && uuid[at] <= 'f')) << uuid;
      }
    }
    EXPECT_EQ(uuid[14], '4') << uuid;
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace zu_drel_antifraud_gateway::endpoints
