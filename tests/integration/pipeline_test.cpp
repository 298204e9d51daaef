// The transaction pipeline of the real binary, end to end: the three message endpoints in front
// of scripted DM and TARN stand-ins and a mirroring target that never answers, the embedded
// Kafka broker behind, observed through the answers, the scrape, the log and the topics.
//
// One gateway serves every test (one worker, so that transactions interleave on it); each
// transaction carries its own id, and counters are compared before and after it.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "eventually.hpp"
#include "gateway.hpp"
#include "http.hpp"
#include "kafka.hpp"
#include "loopback_server.hpp"
#include "observation.hpp"
#include "platform/json/read.hpp"
#include "platform/json/value.hpp"

namespace {

using test_support::eventually;

using namespace std::chrono_literals;
using namespace std::string_literals;
using platform::json::Value;
using test_support::as_texts;
using test_support::content_type;
using test_support::Env;
using test_support::Gateway;
using test_support::HttpAnswer;
using test_support::KeptAnswer;
using test_support::Labels;
using test_support::LogRecord;
using test_support::member;
using test_support::parse_record;
using test_support::post_keeping_connection;
using test_support::read_tarn;
using test_support::series_value;
using test_support::TestServer;
using test_support::text;

constexpr auto LIMIT = 20s;
constexpr std::string_view V3 = "/api/v3/message";
// The version 2 format goes to this path; the refusal cases show it demands messageDomain, which a
// v3 body lacks.
constexpr std::string_view V2 = "/api/v1/message";
constexpr std::string_view XML = "/";

// ---- Transactions. Their payload members script the stand-ins (see below).

std::string v3(std::string_view mt_id, std::string_view tx_id, std::string_view members = "") {
  // `members` is spliced raw between the payload braces, so it must be member text without a
  // trailing comma; empty gives "payload":{}. orgId is always 1, so keys and records below carry
  // org 1.
  return R"({"messageTypeId":")" + std::string(mt_id) + R"(","orgId":1,"messageId":")" +
         std::string(tx_id) +
         R"(","unixTimestampMs":1715930130123,"timezoneId":"Europe/Moscow","payload":{)" +
         std::string(members) + "}}";
}

std::string v2(std::string_view mt_id, std::string_view tx_id, std::string_view members = "",
               std::string_view iso_timestamp = "2024-05-17T10:15:30Z") {
  // The v2 form has no orgId member; a date-only `iso_timestamp` such as "2024-05-17" is how the
  // refusal cases provoke a timestamp parse failure.
  return R"({"messageDomain":"cards","messageTypeId":")" + std::string(mt_id) +
         R"(","messageId":")" + std::string(tx_id) + R"(","isoTimestamp":")" +
         std::string(iso_timestamp) + R"(","payload":{)" + std::string(members) + "}}";
}

// `elements` are the fields, e.g. "<Amount>10.00</Amount>".
std::string xml(std::string_view mt_id, std::string_view tx_id, std::string_view elements = "") {
  // `elements` are appended unescaped after the opening tag, so callers pass ready-made XML such
  // as "<tarn_status>502</tarn_status>".
  return R"(<TARN MessageTypeId=")" + std::string(mt_id) + R"(" MessageId=")" + std::string(tx_id) +
         R"(">)" + std::string(elements) + "</TARN>";
}

// ---- Stand-ins. DM sees the payload as JSON members, TARN as elements; a member named
// dm_... or tarn_... tells the stand-in how to answer that transaction.

std::optional<std::string> json_member(const std::string& request, const std::string& name) {
  // A regex over the raw text, not a JSON parse: the optional quote lets one pattern take strings
  // and bare values alike, e.g. "dm_delay_ms":1000 gives "1000", "dm_hold":true gives "true",
  // "dm_body":"<html>" gives "<html>". A value is cut at its first quote, comma or closing brace,
  // and the first match in the text wins.
  std::smatch match;
  if (!std::regex_search(request, match, std::regex("\"" + name + "\":\"?([^\",}]*)"))) {
    return std::nullopt;
  }
  return match[1].str();
}

std::optional<std::string> xml_element(const std::string& request, const std::string& name) {
  std::smatch match;
  // The first element with this name whose content has no child elements; its text comes back as
  // written, with no entity decoding.
  if (!std::regex_search(request, match, std::regex("<" + name + ">([^<]*)</" + name + ">"))) {
    return std::nullopt;
  }
  return match[1].str();
}

// An absent directive means no pause; a present one must be an integer, as std::stoi throws
// otherwise.
void sleep_ms(const std::optional<std::string>& milliseconds) {
  if (milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(*milliseconds)));
  }
}

// Holds answers back until opened.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, 10 * LIMIT, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// dm_hold (wait for the gate), dm_delay_ms, then dm_status (that status, empty body) or
// dm_body (200 with that body) or a verdict: dm_verdict (default OK), score 30 and the reason
// "velocity" with the code 7.
void dm_stand_in(TestServer::Exchange& exchange, Gate& gate) {
  const auto directive = [&](const std::string& name) {
    // The directives are read from the request the gateway sent to DM, whose JSON carries the
    // transaction's payload members, so a dm_... member in the posted payload reaches here.
    return json_member(exchange.request(), name);
  };
  // The hold comes before the delay, so a transaction with both waits for the gate and then for
  // the delay.
  if (directive("dm_hold")) gate.wait();
  sleep_ms(directive("dm_delay_ms"));
  if (const auto status = directive("dm_status")) {
    // The status comes from the payload, e.g. "dm_status":503 gives a 503 with an empty body.
    exchange.answer(std::stoi(*status), "Scripted", "");
  } else if (const auto body = directive("dm_body")) {
    // Sent with a JSON content type even when it is not JSON, such as "<html>" or "not json
    // i-first", which is what makes the DM answer unreadable.
    exchange.answer(200, "OK", *body, "Content-Type: application/json\r\n");
  } else {
    // The messageId is echoed from the request; score 30 and the reason "velocity" with code 7 are
    // what the merged-answer test expects to see passed through.
    exchange.answer(200, "OK",
                    R"({"messageId":")" + directive("messageId").value_or("") + R"(","verdict":")" +
                        directive("dm_verdict").value_or("OK") +
                        R"(","unixTimestampMs":0,"score":30,)"
                        R"("verdictReasons":[{"reason":"velocity","code":7}]})",
                    "Content-Type: application/json\r\n");
  }
}

// tarn_hold (wait for the gate), tarn_delay_ms, then tarn_status (that status, empty body) or
// an answer with the intercept tarn_intercept (default 0) and, with tarn_reason, that reason
// text with the code 7.
void tarn_stand_in(TestServer::Exchange& exchange, Gate& gate) {
  const auto directive = [&](const std::string& name) {
    // Directives come as elements of the XML request the gateway sent to TARN, so payload members
    // of a JSON transaction must arrive there as elements of the same name.
    return xml_element(exchange.request(), name);
  };
  if (directive("tarn_hold")) gate.wait();
  sleep_ms(directive("tarn_delay_ms"));
  if (const auto status = directive("tarn_status")) {
    exchange.answer(std::stoi(*status), "Scripted", "");
    // Returns so that no intercept body follows the scripted status.
    return;
  }
  std::string body =
      "<TARN><INTERCEPT>" + directive("tarn_intercept").value_or("0") + "</INTERCEPT>";
  if (const auto reason = directive("tarn_reason")) {
    body += "<CASE_SCORE_VALUE>" + *reason + "</CASE_SCORE_VALUE><CASE_SCORE>7</CASE_SCORE>";
  }
  exchange.answer(200, "OK", body + "</TARN>", "Content-Type: text/xml\r\n");
}

// ---- The gateway's configuration: one message type per route.

std::string customization(std::uint16_t tarn_port, std::uint16_t mirror_port) {
  const auto tarn_at = [](std::string key, std::uint16_t port) {
    // `key` is "tarn" for the scripted TARN or "mirroringTarn" for the silent mirror; both map the
    // intercepts 0, 2 and 5 to OK, HOLD and BLOCK.
    return "\"" + key + R"(": {"host": "127.0.0.1", "port": )" + std::to_string(port) +
           R"(, "statusToVerdict": {"0": "OK", "2": "HOLD", "5": "BLOCK"}})";
  };
  // The inverse mapping for DM: e.g. a DM HOLD becomes status 2, which is the intercept the
  // merged-answer test finds.
  const std::string dm = R"("dm": {"verdictToStatus": {"OK": 0, "HOLD": 2, "BLOCK": 5}})";
  const std::string tarn = tarn_at("tarn", tarn_port);
  // Every route uses orgId 1 unless `org_id` names a payload field, as org_field does with "org"
  // so that a payload without it is refused.
  const auto entry = [](std::string mt_id, int timeout_ms, std::string routes,
                        std::string org_id = R"({"constant": 1})") {
    return R"({"mtIds": [")" + mt_id + R"("], "extServiceTimeoutMs": )" +
           std::to_string(timeout_ms) + R"(, "orgIdDefinition": )" + org_id + ", " + routes + "}";
  };
  // Most types time out after 500 ms, so a 1000 ms delay fails them; both_slow allows 3000 ms so
  // two 1000 ms delays fit; dm_slow and tarn_slow allow a minute so an abandoned exchange is never
  // ended by its limit. "unknown" and "nope" are left out on purpose.
  return "[" + entry("dm_only", 500, dm) + ",\n" + entry("tarn_only", 500, tarn) + ",\n" +
         entry("both", 500, dm + ", " + tarn) + ",\n" + entry("both_slow", 3000, dm + ", " + tarn) +
         ",\n" + entry("dm_slow", 60000, dm) + ",\n" + entry("tarn_slow", 60000, tarn) + ",\n" +
         entry("org_field", 500, dm + ", " + tarn, R"({"field": "org"})") + ",\n" +
         entry("mirrored", 500, dm + ", " + tarn_at("mirroringTarn", mirror_port)) + ",\n" +
         entry("mirror_only", 500, tarn_at("mirroringTarn", mirror_port)) + ",\n" +
         entry("prep", 500, dm) + "]";
}

// Everything the gateway talks to, and the gateway.
struct Stack {
  Stack() { start(); }
  ~Stack() {
    gateway.reset();
    gate.open();  // before the stand-ins join their threads
  }

  // Also called from SetUp to replace a gateway that ended; emplace destroys the old one before
  // starting the new one with a freshly built environment.
  void start() {
    Env env = test_support::gateway_env();
    env["DM_HOST"] = "127.0.0.1";
    env["DM_PORT"] = std::to_string(dm.port());
    env["KAFKA_BROKERS"] = brokers;
    env["CUSTOMIZATION_CONFIG"] = customization(tarn.port(), mirror.port());
    // The script records a field of its own, so that its work shows downstream.
    env["PREPROCESSING_CONFIG"] =
        R"json([{"mtIds": ["prep"],
                 "scripts": {"seen": "setresult('amount_seen', getpayload().amount)"}}])json";
    // "unknown" is listed so that dead ends reach Kafka; "prep" goes to all only, and both_slow is
    // in neither list, which the success-topic test relies on.
    env["ALL_MSG_KAFKA_WRITER_MTIDS"] = R"(["dm_only", "tarn_only", "both", "unknown", "prep"])";
    env["SUCCESS_MSG_KAFKA_WRITER_MTIDS"] = R"(["dm_only", "tarn_only", "both", "unknown"])";
    // Makes the gateway log TARN answers of both_slow, the "Response from TARN: " records the
    // interleaving test looks for.
    env["TARN_RESP_LOGGING_MT_IDS"] = R"(["both_slow"])";
    // Longer than the 1500 ms the mirror test allows for an answer, so an answer that waited for
    // the mirror would be caught.
    env["MIRRORING_REQUEST_TIMEOUT_MS"] = "2000";
    gateway.emplace(std::move(env));
  }

  // These URLs are the "endpoint" label of the per-service metrics.
  std::string dm_url() const { return "http://127.0.0.1:" + std::to_string(dm.port()); }
  std::string tarn_url() const { return "http://127.0.0.1:" + std::to_string(tarn.port()); }

  Gate gate;
  TestServer dm{[this](TestServer::Exchange& exchange) { dm_stand_in(exchange, gate); }};
  TestServer tarn{[this](TestServer::Exchange& exchange) { tarn_stand_in(exchange, gate); }};
  // Connections are accepted but never answered, so every mirroring request ends by its own 2 s
  // limit.
  test_support::HeldPort mirror{true};  // takes connections, never answers
  test_support::Broker broker{{"all", "success"}};
  // Initialised after broker because it is declared after it.
  std::string brokers = broker.address();
  std::optional<Gateway> gateway;
};

// The first `count` characters of the UTF-8 text `text`.
std::string first_chars(const std::string& text, std::size_t count) {
  std::size_t end = 0;
  // Counts code points: each step takes one lead byte, then skips continuation bytes (10xxxxxx).
  // For 150 two-byte "Ж" and count 100 the result is 200 bytes; a text shorter than `count` comes
  // back whole, e.g. "x" stays "x".
  for (std::size_t chars = 0; end < text.size() && chars < count; ++chars) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

// Lowercase only, version nibble 4 and variant 8, 9, a or b, so an uppercase or differently
// versioned id fails the match.
const std::string UUID_V4 = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

class Pipeline : public ::testing::Test {
 protected:
  // One stack for the whole suite, built before the first test and deleted after the last, so
  // counters and logs accumulate across tests.
  static void SetUpTestSuite() { stack = new Stack; }
  static void TearDownTestSuite() {
    delete stack;
    stack = nullptr;
  }

  // A gateway that ended in an earlier test is started again, so that one crash does not hide
  // the findings of the other tests.
  void SetUp() override {
    // wait(0ms) gives an exit status only when the process has already ended; the failure is
    // recorded here and the gateway restarted, so later tests still run.
    if (stack->gateway->process().wait(0ms)) {
      ADD_FAILURE() << "the gateway had ended: " << stack->gateway->process().err();
      stack->start();
    }
    // A fatal assertion in SetUp skips the test body.
    ASSERT_TRUE(stack->gateway->serving()) << stack->gateway->process().err();
  }

  static std::uint16_t port() { return stack->gateway->port(); }

  static HttpAnswer post(std::string_view path, std::string_view body) {
    return test_support::http_request(port(), "POST", path, body);
  }

  static std::string scrape() { return test_support::http_request(port(), "GET", "/metrics").body; }
  static double metric(std::string_view name, const Labels& labels) {
    return series_value(scrape(), name, labels);
  }

  // Re-reads and re-parses the whole output on each call, so later calls see every record from the
  // start of the suite; lines that parse_record does not take are skipped.
  static std::vector<LogRecord> records() {
    std::vector<LogRecord> parsed;
    for (const auto& line : stack->gateway->process().out_lines()) {
      if (auto record = parse_record(line)) parsed.push_back(std::move(*record));
    }
    return parsed;
  }
  static std::vector<LogRecord> records_of(std::string_view tx_id) {
    std::vector<LogRecord> found;
    for (auto& record : records()) {
      if (text(record, "tx_id") == tx_id) found.push_back(std::move(record));
    }
    return found;
  }

  // Waits until every record written before this call is on the output: the access-log line
  // of a request made now comes after them.
  static void flush_log() {
    // The counter makes each path unique, and matching it followed by " HTTP/1.1" keeps
    // "/flush-log-1" from matching the line of "/flush-log-10". The request's answer does not
    // matter, only its access-log line.
    static int flushes = 0;
    const std::string path = "/flush-log-" + std::to_string(++flushes);
    test_support::http_request(port(), "GET", path);
    // A fatal failure here leaves only this function, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(eventually([&] {
      return std::ranges::any_of(stack->gateway->process().out_lines(), [&](const std::string& l) {
        return l.find(path + " HTTP/1.1") != std::string::npos;
      });
    })) << path;
  }

  // The transaction record of `tx_id`, once written.
  static std::optional<LogRecord> txn_record(std::string_view tx_id) {
    std::optional<LogRecord> found;
    // The result of eventually is dropped: when no "Txn " record appears in time the empty
    // optional is returned, and when several appear the last one wins.
    eventually([&] {
      for (auto& record : records_of(tx_id)) {
        if (text(record, "message").starts_with("Txn ")) found = std::move(record);
      }
      return found.has_value();
    });
    return found;
  }

  static Stack* stack;
};

Stack* Pipeline::stack = nullptr;

// The series a refused request moves: parse errors of type msg_parsing and parse dead ends, with
// the mt_id labels the gateway gives a request that never got a type.
const Labels PARSE_ERRORS{{"type", "msg_parsing"}, {"mt_id", ""}};
const Labels PARSE_DEAD_ENDS{{"cause", "tx_parsing"}, {"mt_id", "None"}};
const Labels UNNAMED_MT_ID{{"mt_id", ""}};

// What a refused request is answered with.
enum class Refusal {
  EMPTY_500,   // 500, empty body
  V2_BLOCK,    // 200 with a version 2 BLOCK answer
  TARN_BLOCK,  // 200 with a TARN document: Intercept 100, MessageId ""
};

TEST_F(Pipeline, RequestsThatDoNotMakeATransactionAreRefusedAndCounted) {
  struct Case {
    std::string name;
    std::string_view path;
    std::string body;
    Refusal answer;
    std::string error;   // regex of the "error" of the parse-failure record
    int parse_errors;    // tarn_proxy_errors {msg_parsing, ""}
    int unnamed_mt_ids;  // aml_proxy_mt_ids {""}
    int missing_ids;     // tarn_proxy_no_message_id {""}
  };
  std::string two_byte_characters;  // 300 bytes
  // 150 two-byte characters make 300 bytes; the record's slice holds the first 100 characters, 200
  // bytes, while tx_full_len says 300.
  for (int i = 0; i < 150; ++i) two_byte_characters += "\xd0\x96";
  // An XML document without MessageTypeId counts two parse errors and one unnamed mtId, and one
  // without either id also counts a missing id and names a generated UUID. A missing organisation
  // field is still refused, but answered 200 with a BLOCK in the request's own format.
  const Case cases[] = {
      {"v3 not JSON", V3, R"({"messageTypeId":"dm_only",)", Refusal::EMPTY_500,
       ".+ at line 1 column \\d+", 1, 0, 0},
      {"v3 empty body", V3, "", Refusal::EMPTY_500, ".+", 1, 0, 0},
      {"v3 body of 150 two-byte characters", V3, two_byte_characters, Refusal::EMPTY_500, ".+", 1,
       0, 0},
      {"v3 without messageTypeId", V3,
       R"({"orgId":1,"messageId":"r-v3","unixTimestampMs":0,"timezoneId":"Etc/UTC"})",
       Refusal::EMPTY_500, "missing field `messageTypeId`.*", 1, 0, 0},
      {"v3 body on the v2 path", V2, v3("dm_only", "r-v3-on-v2"), Refusal::EMPTY_500,
       "missing field `messageDomain`.*", 1, 0, 0},
      {"v2 mtId not in customization", V2, v2("nope", "r-v2-nope"), Refusal::EMPTY_500,
       "No message type id nope in customization config", 1, 0, 0},
      {"v2 bad timestamp", V2, v2("dm_only", "r-v2-time", "", "2024-05-17"), Refusal::EMPTY_500,
       "Unable to parse timestamp 2024-05-17: .+", 1, 0, 0},
      {"v2 organisation id field missing", V2, v2("org_field", "r-v2-org", R"("amount":1)"),
       Refusal::V2_BLOCK, "No field org with OrgId in payload", 1, 0, 0},
      {"XML malformed", XML, R"(<TARN MessageTypeId="tarn_only" MessageId="r-x-bad"><A>1</TARN>)",
       Refusal::EMPTY_500, ".+", 1, 0, 0},
      {"XML without MessageTypeId", XML, R"(<TARN MessageId="r-x-no-mt"><A>1</A></TARN>)",
       Refusal::EMPTY_500, "No message type id for message id r-x-no-mt", 2, 1, 0},
      {"XML without either id", XML, R"(<TARN><Amount>2</Amount></TARN>)", Refusal::EMPTY_500,
       "No message type id for message id " + UUID_V4, 2, 1, 1},
      {"XML mtId not in customization", XML, xml("nope", "r-x-nope", "<A>1</A>"),
       Refusal::EMPTY_500, "No message type id nope in customization config", 1, 0, 0},
      {"XML organisation id field missing", XML, xml("org_field", "r-x-org", "<A>1</A>"),
       Refusal::TARN_BLOCK, "No field org with OrgId in payload", 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stack is shared, so each case compares scrapes and request counts taken around its own
    // request only.
    const std::string before = scrape();
    const std::size_t dm_requests = stack->dm.requests().size();
    const std::size_t tarn_requests = stack->tarn.requests().size();

    // A raw exchange that also tells whether the gateway kept the connection after answering.
    const KeptAnswer kept = post_keeping_connection(port(), c.path, c.body);
    const HttpAnswer& answer = kept.answer;
    switch (c.answer) {
      case Refusal::EMPTY_500:
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.body, "");
        // A refusal with an empty 500 also closes the connection.
        EXPECT_FALSE(kept.kept_open);
        break;
      case Refusal::V2_BLOCK:
        EXPECT_EQ(answer.status, 200);
        EXPECT_TRUE(kept.kept_open);
        EXPECT_EQ(content_type(answer.head), "text/json");
        // A UTC timestamp written with "+00:00", optionally with a fraction, and score 0.
        EXPECT_TRUE(std::regex_match(
            answer.body, std::regex(R"(\{"action":"BLOCK","isoTimestamp":"\d{4}-\d\d-\d\dT\d\d:)"
                                    R"(\d\d:\d\d(\.\d+)?\+00:00","score":0\})")))
            << answer.body;
        break;
      case Refusal::TARN_BLOCK: {
        EXPECT_EQ(answer.status, 200);
        EXPECT_TRUE(kept.kept_open);
        EXPECT_EQ(content_type(answer.head), "text/xml");
        const auto document = read_tarn(answer.body);
        ASSERT_TRUE(document) << answer.body;
        // The refusal in TARN form has an empty MessageId and ErrorCode "0", whatever id the
        // request carried.
        EXPECT_EQ(document->attributes,
                  (std::map<std::string, std::string>{{"Version", "1"},
                                                      {"Message", "ModelResponse"},
                                                      {"MessageId", ""},
                                                      {"ErrorCode", "0"}}));
        EXPECT_EQ(document->fields, (std::map<std::string, std::string>{{"Intercept", "100"}}));
        break;
      }
    }
    // None of them reaches the back ends.
    EXPECT_EQ(stack->dm.requests().size(), dm_requests);
    EXPECT_EQ(stack->tarn.requests().size(), tarn_requests);

    const std::string after = scrape();
    const auto delta = [&](std::string_view name, const Labels& labels) {
      return series_value(after, name, labels) - series_value(before, name, labels);
    };
    EXPECT_EQ(delta("tarn_proxy_errors_counter", PARSE_ERRORS), c.parse_errors);
    // Each case makes exactly one parse dead end, however many parse errors it counts.
    EXPECT_EQ(delta("tarn_proxy_dead_end_requests_counter", PARSE_DEAD_ENDS), 1);
    EXPECT_EQ(delta("aml_proxy_mt_ids_counter", UNNAMED_MT_ID), c.unnamed_mt_ids);
    EXPECT_EQ(delta("tarn_proxy_no_message_id_counter", UNNAMED_MT_ID), c.missing_ids);

    // Each body is refused once; the record shows its first 100 characters.
    const std::string slice = first_chars(c.body, 100);
    std::vector<LogRecord> failures;
    eventually([&] {
      // Cleared on every attempt so records collected by an earlier poll are not counted twice;
      // matching tx_slice as well as the message ties the record to this case's body.
      failures.clear();
      for (auto& record : records()) {
        if (text(record, "message").starts_with("Transaction parsing error for: ") &&
            text(record, "tx_slice") == slice) {
          failures.push_back(std::move(record));
        }
      }
      return !failures.empty();
    });
    ASSERT_EQ(failures.size(), 1u);
    // "..." is appended even when the body is shorter than 100 characters, e.g. an empty body
    // gives the prefix followed by "...".
    EXPECT_EQ(text(failures[0], "message"), "Transaction parsing error for: " + slice + "...");
    EXPECT_EQ(text(failures[0], "level"), "ERRO");
    // tx_full_len is the byte length of the body, not its character count.
    EXPECT_EQ(member(failures[0], "tx_full_len"), Value(c.body.size()));
    // regex_match must cover the whole error text, so each case's pattern ends in ".+" or ".*"
    // where the text goes on.
    EXPECT_TRUE(std::regex_match(text(failures[0], "error"), std::regex(c.error)))
        << text(failures[0], "error");
  }
}

// The document's MessageId is made up, counted, sent to TARN and given back.
TEST_F(Pipeline, XmlWithoutMessageIdGetsAFreshUuid) {
  const Labels tarn_only{{"mt_id", "tarn_only"}};
  const double missing = metric("tarn_proxy_no_message_id_counter", tarn_only);
  const HttpAnswer answer =
      post(XML, R"(<TARN MessageTypeId="tarn_only"><Amount>3</Amount></TARN>)");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(content_type(answer.head), "text/xml");
  auto document = read_tarn(answer.body);
  ASSERT_TRUE(document) << answer.body;
  const std::string id = document->attributes["MessageId"];
  EXPECT_TRUE(std::regex_match(id, std::regex(UUID_V4))) << id;
  EXPECT_EQ(document->fields["Intercept"], "0");
  EXPECT_EQ(metric("tarn_proxy_no_message_id_counter", tarn_only), missing + 1);
  // The generated id is found in a request TARN received, so the same made-up id was sent and
  // given back.
  EXPECT_TRUE(std::ranges::any_of(stack->tarn.requests(), [&](const std::string& request) {
    return request.find("MessageId=\"" + id + "\"") != std::string::npos;
  }));
}

TEST_F(Pipeline, BackEndFailuresFailOnlySingleBackEndRoutes) {
  struct Case {
    std::string name;
    std::string_view path;
    std::string tx_id;
    std::string body;
    int status;
    std::string debug_intercept;  // of the transaction record; "" when none is written
  };
  // A 1000 ms delay exceeds the 500 ms limit of these types. A route with one back end answers
  // with that back end's failure status, or 500 for a time-out or an unreadable answer; with both
  // back ends the answer is 200 and the failed side shows -50 in the record.
  const Case cases[] = {
      {"DM time-out, DM only", V3, "f-dm-timeout",
       v3("dm_only", "f-dm-timeout", R"("dm_delay_ms":1000)"), 500, ""},
      {"DM 503, DM only", V3, "f-dm-503", v3("dm_only", "f-dm-503", R"("dm_status":503)"), 503, ""},
      {"DM unreadable, DM only", V2, "f-dm-html",
       v2("dm_only", "f-dm-html", R"("dm_body":"<html>")"), 500, ""},
      {"TARN 502, TARN only", XML, "f-tarn-502",
       xml("tarn_only", "f-tarn-502", "<tarn_status>502</tarn_status>"), 502, ""},
      {"TARN time-out, TARN only", V3, "f-tarn-timeout",
       v3("tarn_only", "f-tarn-timeout", R"("tarn_delay_ms":1000)"), 500, ""},
      {"DM time-out, DM and TARN", V3, "f-both-dm-timeout",
       v3("both", "f-both-dm-timeout", R"("dm_delay_ms":1000)"), 200, "tarn=0|dm=-50"},
      {"DM 503, DM and TARN", V2, "f-both-dm-503",
       v2("both", "f-both-dm-503", R"("dm_status":503)"), 200, "tarn=0|dm=-50"},
      {"TARN 502, DM and TARN", XML, "f-both-tarn-502",
       xml("both", "f-both-tarn-502", "<tarn_status>502</tarn_status>"), 200, "tarn=-50|dm=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KeptAnswer kept = post_keeping_connection(port(), c.path, c.body);
    EXPECT_EQ(kept.answer.status, c.status);
    // Only a failed answer gives up the connection.
    EXPECT_EQ(kept.kept_open, c.status == 200);
    if (c.status != 200) {
      EXPECT_EQ(kept.answer.body, "");
    }
    if (c.debug_intercept.empty()) {
      // Flushing first makes the absence of a "Txn " record meaningful rather than just early.
      ASSERT_NO_FATAL_FAILURE(flush_log());
      for (const auto& record : records_of(c.tx_id)) {
        EXPECT_FALSE(text(record, "message").starts_with("Txn ")) << text(record, "message");
      }
    } else {
      const auto record = txn_record(c.tx_id);
      ASSERT_TRUE(record);
      EXPECT_EQ(text(*record, "debug_intercept"), c.debug_intercept);
    }
  }
}

TEST_F(Pipeline, UnknownMtIdIsADeadEndThatPasses) {
  const Labels dead_end{{"cause", "config"}, {"mt_id", "unknown"}};
  const double dead_ends = metric("tarn_proxy_dead_end_requests_counter", dead_end);
  // "unknown" has no customization but is in both topic lists, so it is answered and logged as a
  // dead end and still written to Kafka.
  const HttpAnswer answer = post(V3, v3("unknown", "d-unknown"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(std::regex_match(
      answer.body,
      std::regex(R"(\{"messageId":"d-unknown","verdict":"OK","unixTimestampMs":\d+,"score":0\})")))
      << answer.body;
  EXPECT_EQ(metric("tarn_proxy_dead_end_requests_counter", dead_end), dead_ends + 1);
  const auto txn = txn_record("d-unknown");
  ASSERT_TRUE(txn);
  // Neither back end was asked, so both show -100 and the intercept is empty in the message and
  // null as a member.
  EXPECT_EQ(text(*txn, "message"), "Txn unknown:1:d-unknown intercept= tarn=-100|dm=-100; {}");
  const auto members = as_texts(*txn);
  EXPECT_NE(std::ranges::find(members, std::pair<std::string, std::string>{"intercept", "null"}),
            members.end());
  const auto logged = records_of("d-unknown");
  const auto error = std::ranges::find_if(logged, [](const LogRecord& r) {
    return text(r, "message") == "Received mtId: unknown not found in config.";
  });
  ASSERT_NE(error, logged.end());
  EXPECT_EQ(text(*error, "level"), "ERRO");
  EXPECT_EQ(text(*error, "mt_id"), "unknown");
  // The org id comes from the v3 body's orgId, as no customization supplies one for this type.
  EXPECT_EQ(member(*error, "org_id"), Value(1));
}

TEST_F(Pipeline, SuccessTopicGetsOnlyTransactionsLetThrough) {
  struct Case {
    std::string tx_id;
    std::string_view path;
    std::string body;
    bool listed;  // its mtId is in both topic lists
    bool passes;  // OK or no verdict
  };
  // DM HOLD and BLOCK and TARN intercept 5 (BLOCK) do not pass; the dead end passes; k-unlisted is
  // in neither topic list.
  const Case cases[] = {
      {"k-ok", V3, v3("dm_only", "k-ok"), true, true},
      {"k-hold", V3, v3("dm_only", "k-hold", R"("dm_verdict":"HOLD")"), true, false},
      {"k-block", V2, v2("dm_only", "k-block", R"("dm_verdict":"BLOCK")"), true, false},
      {"k-tarn-block", V3, v3("both", "k-tarn-block", R"("tarn_intercept":"5")"), true, false},
      {"k-xml-ok", XML, xml("tarn_only", "k-xml-ok", "<Amount>1</Amount>"), true, true},
      {"k-dead-end", V3, v3("unknown", "k-dead-end"), true, true},
      {"k-unlisted", V3, v3("both_slow", "k-unlisted"), false, true},
  };
  // The count of the delivery timing histogram for one topic, which rises once per record whose
  // delivery has ended.
  const auto deliveries = [](std::string topic) {
    return metric("tarn_proxy_kafka_writer_timeout_seconds_count", {{"topic", topic}});
  };
  const double all_before = deliveries("all"), success_before = deliveries("success");
  // bools add as 0 or 1: six cases are listed and three of those pass, so the all topic expects 6
  // more deliveries and success 3.
  double to_all = 0, to_success = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(post(c.path, c.body).status, 200) << c.tx_id;
    to_all += c.listed;
    to_success += c.listed && c.passes;
  }
  // ">=" tolerates deliveries of earlier tests' transactions that land during this wait.
  ASSERT_TRUE(eventually([&] {
    return deliveries("all") >= all_before + to_all &&
           deliveries("success") >= success_before + to_success;
  }));

  const auto message_ids = [](const std::string& topic) {
    std::vector<std::string> ids;
    // consume returns the whole topic, including records of earlier tests; tx ids are unique
    // across the suite, so counting one id isolates its case.
    for (const auto& record : test_support::consume(stack->brokers, topic)) {
      if (const auto id = json_member(record.value, "messageId")) ids.push_back(*id);
    }
    return ids;
  };
  const std::vector<std::string> all = message_ids("all"), success = message_ids("success");
  for (const Case& c : cases) {
    // Exactly one record per listed transaction, so a duplicate delivery fails as well as a
    // missing one.
    EXPECT_EQ(std::ranges::count(all, c.tx_id), c.listed ? 1 : 0) << c.tx_id;
    EXPECT_EQ(std::ranges::count(success, c.tx_id), c.listed && c.passes ? 1 : 0) << c.tx_id;
  }
}

TEST_F(Pipeline, BothBackEndsAreAskedAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  // both_slow allows 3000 ms, so neither 1000 ms delay times out.
  const HttpAnswer answer =
      post(V3, v3("both_slow", "t-parallel", R"("dm_delay_ms":1000,"tarn_delay_ms":1000)"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer.status, 200);
  // One after the other would take 2 s at least.
  EXPECT_LT(elapsed, 1900ms);
  const auto txn = txn_record("t-parallel");
  ASSERT_TRUE(txn);
  EXPECT_EQ(text(*txn, "debug_intercept"), "tarn=0|dm=0");
}

// Mirroring happens for a routed type and for a dead end alike; the target never answers, and
// the mirroring request gives up after 2 s.
TEST_F(Pipeline, SilentMirrorDelaysNothingAndFailsUnderItsTransaction) {
  struct Case {
    std::string mt_id;
    std::string debug_intercept;
  };
  // "mirrored" routes to DM and mirrors TARN traffic, "mirror_only" has only the mirror and gets
  // the same -100 pair as a dead end.
  const Case cases[] = {{"mirrored", "tarn=-10|dm=0"}, {"mirror_only", "tarn=-100|dm=-100"}};
  // The endpoint label of mirror failures is the mirror's URL.
  const std::string mirror_url = "http://127.0.0.1:" + std::to_string(stack->mirror.port());
  const auto failures = [&](const std::string& mt_id) {
    return metric("aml_proxy_service_errors_counter",
                  {{"server", "tarn"}, {"mt_id", mt_id}, {"endpoint", mirror_url}});
  };
  std::map<std::string, double> failures_before;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mt_id);
    failures_before[c.mt_id] = failures(c.mt_id);
    const auto start = std::chrono::steady_clock::now();
    const HttpAnswer answer = post(V3, v3(c.mt_id, "m-" + c.mt_id));
    // 1500 ms is under the 2000 ms mirroring limit, so an answer that waited for the mirror would
    // be too late.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_EQ(answer.status, 200);
    const auto txn = txn_record("m-" + c.mt_id);
    ASSERT_TRUE(txn);
    EXPECT_EQ(text(*txn, "debug_intercept"), c.debug_intercept);
  }
  // Checked only after both transactions were posted, so their 2 s mirror time-outs run side by
  // side.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mt_id);
    std::optional<LogRecord> error;
    eventually([&] {
      for (auto& record : records_of("m-" + c.mt_id)) {
        if (text(record, "message") == "TARN request error") error = std::move(record);
      }
      return error.has_value();
    });
    ASSERT_TRUE(error) << "no \"TARN request error\" with the transaction's tx_id";
    EXPECT_EQ(text(*error, "level"), "ERRO");
    EXPECT_EQ(text(*error, "scope"), "tarn_mirroring");
    EXPECT_EQ(text(*error, "mt_id"), c.mt_id);
    EXPECT_EQ(member(*error, "org_id"), Value(1));
    EXPECT_NE(text(*error, "error"), "");
    // Exactly one failure per transaction, under its own mt_id.
    EXPECT_EQ(failures(c.mt_id), failures_before[c.mt_id] + 1);
  }
}

// The client leaves while its only back end still holds the answer, and the time limit is a
// minute away: the abandoned exchange is timed, and only timed.
TEST_F(Pipeline, ExchangeOfADepartedClientIsTimedOnly) {
  struct Opener {
    ~Opener() { stack->gate.open(); }
  } opener;
  struct Case {
    std::string mt_id;
    std::string server;
    TestServer* stand_in;
    std::string url;
    std::string hold;  // the payload member that holds the answer back
  };
  // Both types allow 60000 ms, so within this test only the client's departure can end the
  // exchange.
  const Case cases[] = {
      {"dm_slow", "dm", &stack->dm, stack->dm_url(), R"("dm_hold":true)"},
      {"tarn_slow", "tarn", &stack->tarn, stack->tarn_url(), R"("tarn_hold":true)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mt_id);
    const Labels exchanges{{"server", c.server}, {"mt_id", c.mt_id}, {"endpoint", c.url}};
    const double timed = metric("aml_proxy_timeouts_seconds_count", exchanges);
    const double failed = metric("aml_proxy_service_errors_counter", exchanges);
    const std::size_t requests = c.stand_in->requests().size();

    // A raw socket, because the client must leave before any answer, and a full request would wait
    // for it.
    const int fd = test_support::connect_to(port());
    ASSERT_GE(fd, 0);
    const std::string tx_id = "c-departed-" + c.mt_id;
    const std::string body = v3(c.mt_id, tx_id, c.hold);
    const std::string request =
        "POST /api/v3/message HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE ending the test
    // binary.
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(c.stand_in->wait_for_requests(requests + 1));
    close(fd);

    // The exchange is timed once, long before its one-minute limit, which shows the departure
    // ended it.
    EXPECT_TRUE(eventually([&] {
      return metric("aml_proxy_timeouts_seconds_count", exchanges) == timed + 1;
    })) << metric("aml_proxy_timeouts_seconds_count", exchanges) - timed;
    // Abandoned, not failed: nothing is logged or counted for it, and the transaction is not
    // decided.
    EXPECT_EQ(metric("aml_proxy_service_errors_counter", exchanges), failed);
    ASSERT_NO_FATAL_FAILURE(flush_log());
    // Any record carrying the abandoned transaction's id is a failure: no error, no decision and
    // no transaction record.
    for (const auto& record : records_of(tx_id)) {
      ADD_FAILURE() << "record of the abandoned transaction: " << text(record, "message");
    }
  }
}

TEST_F(Pipeline, PreprocessedPayloadIsWhatDmAndKafkaGet) {
  const auto delivered = [] {
    return metric("tarn_proxy_kafka_writer_timeout_seconds_count", {{"topic", "all"}});
  };
  const double before = delivered();
  // The amount is a string; the "prep" script copies it into amount_seen, which shows whether
  // later stages got the script's output.
  EXPECT_EQ(post(V3, v3("prep", "p-seen", R"("amount":"10.00")")).status, 200);

  const auto requests = stack->dm.requests();
  // DM's request must carry both the original amount and the script's field.
  EXPECT_TRUE(std::ranges::any_of(requests, [](const std::string& r) {
    return r.find(R"("messageId":"p-seen")") != std::string::npos &&
           r.find(R"("amount_seen":"10.00")") != std::string::npos;
  }));

  ASSERT_TRUE(eventually([&] { return delivered() >= before + 1; }));
  std::optional<test_support::KafkaRecord> sent;
  for (auto& record : test_support::consume(stack->brokers, "all")) {
    // The last record with this messageId wins if the topic held more than one.
    if (json_member(record.value, "messageId") == "p-seen") sent = std::move(record);
  }
  ASSERT_TRUE(sent);
  // The key is the mtId's bytes followed by orgId 1 as two bytes, low byte first.
  EXPECT_EQ(sent->key, "prep\x01\x00"s);
  const auto value = platform::json::read_document<Value>(sent->value);
  ASSERT_TRUE(value) << sent->value;
  const auto* message = value->get_if<platform::json::Object>();
  ASSERT_TRUE(message && message->contains("payload")) << sent->value;
  // Compared as parsed JSON, so member order and spacing do not matter; Kafka gets the
  // preprocessed payload.
  EXPECT_EQ(message->at("payload"),
            Value(platform::json::Object{{"amount", "10.00"}, {"amount_seen", "10.00"}}));
}

// Two transactions on the one worker, the second started and finished while the first waits
// for its back ends: each record names the transaction it was written for.
TEST_F(Pipeline, InterleavedTransactionsKeepTheirOwnKeys) {
  const auto body = [](std::string tx_id, int delay_ms) {
    const std::string delay = std::to_string(delay_ms);
    // Equal delays on both back ends, an unreadable DM body and a TARN reason that both contain
    // the tx id, so the DM error and the logged TARN answer name the transaction in their message
    // text.
    return v3("both_slow", tx_id,
              R"("dm_delay_ms":)" + delay + R"(,"tarn_delay_ms":)" + delay +
                  R"(,"dm_body":"not json )" + tx_id + R"(","tarn_reason":")" + tx_id + "\"");
  };
  // The first transaction waits 1500 ms on both back ends, on its own thread.
  auto first = std::async(std::launch::async, [&] { return post(V3, body("i-first", 1500)); });
  const auto arrived = [](const TestServer& server) {
    return std::ranges::any_of(server.requests(), [](const std::string& r) {
      return r.find("i-first") != std::string::npos;
    });
  };
  ASSERT_TRUE(eventually([&] { return arrived(stack->dm) && arrived(stack->tarn); }));
  // No delay: it finishes while the first is still waiting.
  EXPECT_EQ(post(V3, body("i-second", 0)).status, 200);
  EXPECT_EQ(first.get().status, 200);
  ASSERT_NO_FATAL_FAILURE(flush_log());

  std::vector<std::string> txn_order;
  const std::vector<LogRecord> all = records();
  for (const auto& record : all) {
    if (text(record, "message").starts_with("Txn both_slow:1:i-")) {
      txn_order.push_back(text(record, "tx_id"));
    }
  }
  // The second's record before the first's shows that the single worker interleaved them.
  ASSERT_EQ(txn_order, (std::vector<std::string>{"i-second", "i-first"})) << "not interleaved";

  struct Expected {
    std::string prefix;
    std::string scope;
  };
  const Expected expected[] = {
      {"Response from TARN: ", "tarn"},
      {"DM response parsing error: not json ", "dm"},
      {"Txn both_slow:1:", "tx_logging"},
  };
  // Each record whose message names a transaction must carry that transaction's tx_id and mt_id,
  // so a record written under the other one's logger fails here.
  for (const std::string tx_id : {"i-first", "i-second"}) {
    SCOPED_TRACE(tx_id);
    std::vector<LogRecord> naming;  // the records whose message names the transaction
    for (const auto& record : all) {
      if (text(record, "message").find(tx_id) != std::string::npos) naming.push_back(record);
    }
    for (const auto& record : naming) {
      EXPECT_EQ(text(record, "tx_id"), tx_id) << text(record, "message");
      EXPECT_EQ(text(record, "mt_id"), "both_slow") << text(record, "message");
    }
    for (const Expected& e : expected) {
      const auto found = std::ranges::find_if(
          naming, [&](const LogRecord& r) { return text(r, "message").starts_with(e.prefix); });
      ASSERT_NE(found, naming.end()) << e.prefix;
      EXPECT_EQ(text(*found, "scope"), e.scope) << e.prefix;
    }
  }
}

TEST_F(Pipeline, TransactionRecordOfAMergedAnswer) {
  // Verdict counters per source: "dm", "tarn" and "merged", each for mt_id both.
  const auto verdicts = [](std::string source, std::string verdict) {
    return metric("aml_proxy_verdicts_counter",
                  {{"source", source}, {"verdict", verdict}, {"mt_id", "both"}});
  };
  const double dm_hold = verdicts("dm", "HOLD"), tarn_0 = verdicts("tarn", "0"),
               merged_2 = verdicts("merged", "2");
  // DM says HOLD, TARN status 0 (OK): DM wins, and both give the same reason.
  const HttpAnswer answer =
      post(V3, v3("both", "x-merged", R"("dm_verdict":"HOLD","tarn_reason":"velocity")"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(content_type(answer.head), "text/json");
  EXPECT_TRUE(std::regex_match(
      answer.body,
      std::regex(R"(\{"messageId":"x-merged","verdict":"HOLD","unixTimestampMs":\d+,"score":30,)"
                 R"("verdictReasons":\[\{"reason":"velocity","code":7\}\]\})")))
      << answer.body;
  EXPECT_EQ(verdicts("dm", "HOLD"), dm_hold + 1);
  EXPECT_EQ(verdicts("tarn", "0"), tarn_0 + 1);
  EXPECT_EQ(verdicts("merged", "2"), merged_2 + 1);

  const auto txn = txn_record("x-merged");
  ASSERT_TRUE(txn);
  const auto members = as_texts(*txn);
  // The first four members come in a fixed order: message, level, @timestamp, then v.
  ASSERT_GE(members.size(), 4u);
  EXPECT_EQ(members[0].first, "message");
  EXPECT_EQ(members[0].second,
            R"("Txn both:1:x-merged intercept=2 tarn=0|dm=2; {Reason(velocity: 7)}")");
  EXPECT_EQ(members[1], (std::pair<std::string, std::string>{"level", R"("INFO")"}));
  EXPECT_EQ(members[2].first, "@timestamp");
  EXPECT_EQ(members[3], (std::pair<std::string, std::string>{"v", R"("1.45.0")"}));
  // The record's own members come in no particular order.
  std::vector<std::pair<std::string, std::string>> own(members.begin() + 4, members.end());
  // Sorted by name, then value, before comparing, since only the first four members have a fixed
  // place.
  std::ranges::sort(own);
  // Values are raw JSON text: strings keep their quotes, while intercept and org_id are numbers.
  EXPECT_EQ(own, (std::vector<std::pair<std::string, std::string>>{
                     {"case_score_value", R"("{Reason(velocity: 7)}")"},
                     {"debug_intercept", R"("tarn=0|dm=2")"},
                     {"intercept", "2"},
                     {"mt_id", R"("both")"},
                     {"org_id", "1"},
                     {"scope", R"("tx_logging")"},
                     {"tx_id", R"("x-merged")"},
                 }));
}

}  // namespace
