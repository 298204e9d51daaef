/*
 * Runs the `proxy` coroutine for one transaction at a time against `FakeBackends`, which record
 * each call, the payload it saw and the logger keys it was given. `proxy_config` routes each mt id
 * to a different mix of DM, TARN, a mirror and the two Kafka topics. `decide` builds a fresh
 * metrics registry and `Context`, runs `proxy` on its own `io_context` until it finishes, then
 * collects the outcome, the metric series and the log messages. The single table test checks, per
 * case, the merged verdict, the order of back-end and Kafka calls, the payload every call saw,
 * each call's logger keys, the counted series and the logged lines.
 */
#include "proxy/proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/read.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/capture.hpp"
#include "platform/metrics/registry.hpp"
#include "proxy/preprocessing.hpp"
#include "scoped_env.hpp"
#include "series_lines.hpp"

namespace zu_drel_antifraud_gateway::proxy {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using drel::dm::TxVerdict;
using drel::message::InnerMessage;
using Lines = std::vector<std::string>;

constexpr std::chrono::milliseconds LIMIT = 250ms;
const std::string TARN_URL = "http://tarn:9000";
const std::string MIRROR_URL = "http://mirror:9000";
const std::string PAYLOAD = R"({"amount":10})";

// The keys that `logger` gives its records, as JSON values: org_id, tx_id, mt_id and scope.
std::string keys_of(const platform::log::Logger& logger) {
  // Writes one info record through `logger` into a fresh capture and reads it back as JSON. The
  // four fields are rendered as JSON values with "-" for a missing one, e.g. `7 "tx-1" "DM_ONLY"
  // "dm"`. The two sentinel texts cover anything but exactly one readable record.
  platform::log::Capture capture;
  logger.info("proxy_test", "");
  const Lines lines = capture.lines();
  if (lines.size() != 1) return "(no record)";
  const auto record = platform::json::read_document<platform::json::Object>(lines[0]);
  if (!record) return "(unreadable record)";
  std::string keys;
  for (const char* name : {"org_id", "tx_id", "mt_id", "scope"}) {
    const auto found = record->find(name);
    keys += (keys.empty() ? "" : " ") +
            (found == record->end() ? "-" : platform::json::to_string(found->second));
  }
  return keys;
}

// The back ends of one transaction: each answers from the case's table and every call is
// written down, in the order the core makes them, with the payload it was given and the
// keys of the logger its records would go through.
class FakeBackends final : public Backends {
 public:
  FakeBackends(std::optional<DmAnswer> dm, std::optional<TarnAnswer> tarn)
      : dm_(std::move(dm)), tarn_(std::move(tarn)) {}

  awaitable<DmAnswer> ask_dm(std::chrono::milliseconds timeout, const InnerMessage& message,
                             platform::log::Logger logger) override {
    // The timeout shows up in the call text, so every row can confirm the customization's `LIMIT`
    // was passed (`dm 250ms`).
    note("dm " + std::to_string(timeout.count()) + "ms", message, logger);
    return answer(dm_);
  }
  awaitable<TarnAnswer> ask_tarn(const std::string& url, std::chrono::milliseconds timeout,
                                 const InnerMessage& message,
                                 platform::log::Logger logger) override {
    note("tarn " + url + " " + std::to_string(timeout.count()) + "ms", message, logger);
    return answer(tarn_);
  }
  void mirror_to_tarn(const std::string& url, const InnerMessage& message,
                      platform::log::Logger logger) override {
    note("mirror " + url, message, logger);
  }
  void write_to_topic(const std::string& topic, const InnerMessage& message) override {
    // The Kafka write is handed no logger, so the keys are taken from whichever logger is current
    // when the call is made.
    note("kafka " + topic, message, platform::log::current());
  }

  Lines calls;
  Lines payloads;
  Lines logger_keys;

 private:
  void note(std::string call, const InnerMessage& message, const platform::log::Logger& logger) {
    calls.push_back(std::move(call));
    // The payload is taken at call time, so edits made by preprocessing scripts are visible in
    // every later call.
    payloads.push_back(message.payload.json());
    logger_keys.push_back(keys_of(logger));
  }

  // A back end that the table leaves out must not be asked: asking fails the transaction.
  template <class Answer>
  static awaitable<Answer> answer(std::optional<Answer> given) {
    co_return given ? std::move(*given) : Answer(std::unexpected(error::TextError{"unexpected"}));
  }

  std::optional<DmAnswer> dm_;
  std::optional<TarnAnswer> tarn_;
};

// When both back ends are configured, a failed side shows up as -50 in the debug intercept, not as
// a failed transaction.
const Backends::DmAnswer DM_DOWN = std::unexpected(error::TextError{"dm down"});
const Backends::TarnAnswer TARN_DOWN = std::unexpected(error::TextError{"tarn down"});

Backends::DmAnswer dm_says(TxVerdict verdict) {
  drel::dm::DmInnerResponse answer;
  // The same message id as the transaction in `decide`.
  answer.message_id = "tx-1";
  answer.verdict = verdict;
  return answer;
}

Backends::TarnAnswer tarn_says(std::uint8_t status) {
  drel::tarn::TarnResponseMsg answer;
  // Interpreted through the `StatusToVerdict` map in `proxy_config`: 0 OK, 2 HOLD, 5 BLOCK.
  answer.intercept = status;
  return answer;
}

config::CustomizationConfig customization(std::optional<config::DmConfigSchema> dm,
                                          std::optional<config::TarnConfig> tarn,
                                          std::optional<config::TarnConfig> mirror = {}) {
  config::CustomizationConfig customization;
  customization.dm = std::move(dm);
  customization.tarn = std::move(tarn);
  customization.mirroring_tarn = std::move(mirror);
  // Every mt id gets the same 250 ms, which is why the expected call texts all end in "250ms".
  customization.ext_service_timeout = LIMIT;
  return customization;
}

// DM_ONLY, TARN_ONLY, BOTH, MIRRORED and NEITHER are configured (MIRRORED as DM only with a
// mirror copy), UNKNOWN is not; PREPROCESSED (DM only) has scripts, one of which fails.
config::ProxyConfig proxy_config() {
  // The DM codes match TARN's statuses, so the merged counter reports "0", "2" or "5" whichever
  // side decided.
  const config::DmConfigSchema dm{drel::dm::VerdictsMapping{.ok = 0, .hold = 2, .block = 5}};
  const config::TarnConfig tarn{
      TARN_URL,
      config::StatusToVerdict{{0, TxVerdict::Ok}, {2, TxVerdict::Hold}, {5, TxVerdict::Block}}};
  config::ProxyConfig config{};
  config.customization_configs = {
      {"DM_ONLY", customization(dm, {})},
      {"TARN_ONLY", customization({}, tarn)},
      {"BOTH", customization(dm, tarn)},
      {"MIRRORED", customization(dm, {}, config::TarnConfig{MIRROR_URL, {}})},
      {"NEITHER", customization({}, {})},
      {"PREPROCESSED", customization(dm, {})},
  };
  // `MIRRORED` is in neither list and `TARN_ONLY` only in the success list. `UNKNOWN` is in both
  // lists even though it has no customization.
  config.all_msg_kafka_writer = {{"DM_ONLY", "BOTH", "UNKNOWN", "PREPROCESSED"}, "all"};
  config.success_msg_kafka_writer = {{"DM_ONLY", "TARN_ONLY", "BOTH", "NEITHER", "UNKNOWN"},
                                     "success"};
  return config;
}

std::string verdicts(std::string_view source, std::string_view verdict, std::string_view mt_id) {
  // For instance `verdicts("dm", "OK", "DM_ONLY")` gives
  // `aml_proxy_verdicts_counter{source="dm",verdict="OK",mt_id="DM_ONLY"} 1`.
  return R"(aml_proxy_verdicts_counter{source=")" + std::string(source) + R"(",verdict=")" +
         std::string(verdict) + R"(",mt_id=")" + std::string(mt_id) + R"("} 1)";
}

std::string dead_end(std::string_view mt_id) {
  return R"(tarn_proxy_dead_end_requests_counter{cause="config",mt_id=")" + std::string(mt_id) +
         R"("} 1)";
}

// The transaction log line's message; no back end in these cases gives reasons.
std::string txn(std::string_view mt_id, std::string_view intercept, std::string_view debug) {
  // For instance `txn("DM_ONLY", "0", "tarn=-10|dm=0")` gives "Txn DM_ONLY:7:tx-1 intercept=0
  // tarn=-10|dm=0; {}", where 7 and tx-1 are the org and message ids set in `decide`.
  return "Txn " + std::string(mt_id) + ":7:tx-1 intercept=" + std::string(intercept) + " " +
         std::string(debug) + "; {}";
}

// The first line of each record's message: a script's failure goes on with Lua's traceback.
Lines messages_of(const Lines& records) {
  Lines messages;
  for (const std::string& record : records) {
    const auto object = platform::json::read_document<platform::json::Object>(record);
    const std::string* text = nullptr;
    if (object) {
      if (const auto found = object->find("message"); found != object->end()) {
        text = found->second.get_if<std::string>();
      }
    }
    // A record that is not JSON, or that has no string message, is kept whole behind a prefix, so
    // a mismatch prints what was actually written.
    messages.push_back(text ? text->substr(0, text->find('\n')) : "(no message) " + record);
  }
  return messages;
}

std::string outcome_of(const Result& result) {
  // A failure prints its error; a finished run prints the debug intercept and the verdict, or "no
  // verdict" when it has none.
  if (!result) return "failed: " + error::to_string(result.error());
  return result->debug_intercept + " " +
         (result->verdict ? std::string(drel::dm::to_string(*result->verdict)) : "no verdict");
}

class Proxy : public ::testing::Test {
 protected:
  // What one transaction leaves behind.
  struct Decided {
    // "<debug intercept> <verdict>", or "failed: <error>"; empty when it did not finish.
    std::string outcome;
    Lines series;   // without buckets and sums
    Lines records;  // the messages of the records written meanwhile
  };

  Decided decide(const std::string& mt_id, Backends& backends) {
    // A fresh registry per transaction, so the series hold only what this one call counted.
    platform::metrics::Registry registry;
    const auto metrics = metrics::create_app_metrics(registry).value();
    const Context context{.config = config_,
                          .scripts = scripts_,
                          .metrics = *metrics,
                          .lua = lua_,
                          .backends = backends};
    platform::log::Capture capture;
    Decided decided;
    InnerMessage message{
        .message_type_id = mt_id,
        .message_id = "tx-1",
        .org_id = 7,
        .unix_timestamp_ms = 1700000000000,
        .timezone_id = "UTC",
        .attributes = {},
        .payload = platform::json::read_document<platform::json::Object>(PAYLOAD).value()};
    boost::asio::io_context io;
    // The handler rethrows, so an exception inside `proxy` fails the test instead of being
    // dropped. If the coroutine never completes, `outcome` stays empty.
    boost::asio::co_spawn(io, proxy(std::move(message), context),
                          [&](std::exception_ptr error, Result result) {
                            if (error) std::rethrow_exception(error);
                            decided.outcome = outcome_of(result);
                          });
    // Returns once `proxy` has finished; the series and records are collected only after that.
    io.run();
    decided.series = series_lines(registry);
    decided.records = messages_of(capture.lines());
    return decided;
  }

 private:
  // Declared before `lua_`, so members initialise in that order and the variable is already unset
  // when `create_lua_state` runs.
  ScopedEnv env_{{"LUA_SCRIPT_INSTRUCTION_LIMIT", std::nullopt}};
  const config::ProxyConfig config_ = proxy_config();
  const config::PreprocessingConfigs scripts_{
      {"PREPROCESSED", {{"a", "setresult('added', 1)"}, {"b", "error('boom', 0)"}}}};
  drel::lua::State lua_ = create_lua_state().value();
};

TEST_F(Proxy, RoutesMergesCountsHandsOffAndLogs) {
  struct Case {
    std::string name;
    std::string mt_id;
    std::optional<Backends::DmAnswer> dm;  // none: DM is not to be asked
    std::optional<Backends::TarnAnswer> tarn;
    std::string outcome;  // see Decided
    Lines calls;
    Lines series;                   // in any order
    Lines records;                  // their messages
    std::string payload = PAYLOAD;  // as every call saw it
  };
  const std::string DM = "dm 250ms";
  const std::string TARN = "tarn " + TARN_URL + " 250ms";
  // Debug intercepts in these rows: -10 for a back end the mt id does not use, -50 for a failed
  // call, -100 for both sides when there is no route. "kafka all" comes before the back-end calls,
  // TARN before DM, and "kafka success" after the verdict, only for OK or no verdict.
  const Case cases[] = {
      {"DM only, OK: the success topic too",
       "DM_ONLY",
       dm_says(TxVerdict::Ok),
       {},
       "tarn=-10|dm=0 OK",
       {"kafka all", DM, "kafka success"},
       {verdicts("dm", "OK", "DM_ONLY"), verdicts("merged", "0", "DM_ONLY")},
       {txn("DM_ONLY", "0", "tarn=-10|dm=0")}},
      {"DM only, BLOCK: not the success topic",
       "DM_ONLY",
       dm_says(TxVerdict::Block),
       {},
       "tarn=-10|dm=5 BLOCK",
       {"kafka all", DM},
       {verdicts("dm", "BLOCK", "DM_ONLY"), verdicts("merged", "5", "DM_ONLY")},
       {txn("DM_ONLY", "5", "tarn=-10|dm=5")}},
      {"DM only, failed: nothing counted or logged",
       "DM_ONLY",
       DM_DOWN,
       {},
       "failed: dm down",
       {"kafka all", DM},
       {},
       {}},
      {"TARN only, OK",
       "TARN_ONLY",
       {},
       tarn_says(0),
       "tarn=0|dm=-10 OK",
       {TARN, "kafka success"},
       {verdicts("tarn", "0", "TARN_ONLY"), verdicts("merged", "0", "TARN_ONLY")},
       {txn("TARN_ONLY", "0", "tarn=0|dm=-10")}},
      {"TARN only, HOLD",
       "TARN_ONLY",
       {},
       tarn_says(2),
       "tarn=2|dm=-10 HOLD",
       {TARN},
       {verdicts("tarn", "2", "TARN_ONLY"), verdicts("merged", "2", "TARN_ONLY")},
       {txn("TARN_ONLY", "2", "tarn=2|dm=-10")}},
      {"TARN only, failed", "TARN_ONLY", {}, TARN_DOWN, "failed: tarn down", {TARN}, {}, {}},
      {"both, the stricter TARN wins",
       "BOTH",
       dm_says(TxVerdict::Ok),
       tarn_says(5),
       "tarn=5|dm=0 BLOCK",
       {"kafka all", TARN, DM},
       {verdicts("dm", "OK", "BOTH"), verdicts("tarn", "5", "BOTH"),
        verdicts("merged", "5", "BOTH")},
       {txn("BOTH", "5", "tarn=5|dm=0")}},
      {"both, DM failed",
       "BOTH",
       DM_DOWN,
       tarn_says(0),
       "tarn=0|dm=-50 OK",
       {"kafka all", TARN, DM, "kafka success"},
       {verdicts("tarn", "0", "BOTH"), verdicts("merged", "0", "BOTH")},
       {txn("BOTH", "0", "tarn=0|dm=-50")}},
      {"both, TARN failed",
       "BOTH",
       dm_says(TxVerdict::Hold),
       TARN_DOWN,
       "tarn=-50|dm=2 HOLD",
       {"kafka all", TARN, DM},
       {verdicts("dm", "HOLD", "BOTH"), verdicts("merged", "2", "BOTH")},
       {txn("BOTH", "2", "tarn=-50|dm=2")}},
      {"both failed: no verdict, the success topic",
       "BOTH",
       DM_DOWN,
       TARN_DOWN,
       "tarn=-50|dm=-50 no verdict",
       {"kafka all", TARN, DM, "kafka success"},
       {},
       {txn("BOTH", "", "tarn=-50|dm=-50")}},
      {"mirrored, listed for no topic",
       "MIRRORED",
       dm_says(TxVerdict::Ok),
       {},
       "tarn=-10|dm=0 OK",
       {"mirror " + MIRROR_URL, DM},
       {verdicts("dm", "OK", "MIRRORED"), verdicts("merged", "0", "MIRRORED")},
       {txn("MIRRORED", "0", "tarn=-10|dm=0")}},
      {"configured with neither back end",
       "NEITHER",
       {},
       {},
       "tarn=-100|dm=-100 no verdict",
       {"kafka success"},
       {dead_end("NEITHER")},
       {txn("NEITHER", "", "tarn=-100|dm=-100")}},
      {"not configured",
       "UNKNOWN",
       {},
       {},
       "tarn=-100|dm=-100 no verdict",
       {"kafka all", "kafka success"},
       {dead_end("UNKNOWN")},
       {"Received mtId: UNKNOWN not found in config.", txn("UNKNOWN", "", "tarn=-100|dm=-100")}},
      {"preprocessed, one script failing",
       "PREPROCESSED",
       dm_says(TxVerdict::Ok),
       {},
       "tarn=-10|dm=0 OK",
       {"kafka all", DM},
       {verdicts("dm", "OK", "PREPROCESSED"), verdicts("merged", "0", "PREPROCESSED"),
        R"(tarn_proxy_lua_timeouts_seconds_count{mt_id="PREPROCESSED"} 1)",
        R"(tarn_proxy_errors_counter{type="preprocessing",mt_id="PREPROCESSED"} 1)"},
       {"Script: `b`; Execution error boom", txn("PREPROCESSED", "0", "tarn=-10|dm=0")},
       R"({"added":1,"amount":10})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackends backends(c.dm, c.tarn);
    const Decided decided = decide(c.mt_id, backends);
    EXPECT_EQ(decided.outcome, c.outcome);
    EXPECT_EQ(backends.calls, c.calls);
    // Every call, Kafka writes included, must see the same payload: for `PREPROCESSED` that is the
    // script-edited one, so scripts run before the first hand-off.
    EXPECT_EQ(backends.payloads, Lines(c.calls.size(), c.payload));
    Lines keys;
    // The expected keys are org 7, "tx-1", the mt id and a scope named after the call's first
    // word, with "mirror" mapped to "tarn_mirroring". For example "kafka all" expects scope
    // "kafka".
    for (const std::string& call : backends.calls) {
      const std::string kind = call.substr(0, call.find(' '));
      keys.push_back(R"(7 "tx-1" ")" + c.mt_id + R"(" ")" +
                     (kind == "mirror" ? "tarn_mirroring" : kind) + '"');
    }
    EXPECT_EQ(backends.logger_keys, keys);
    // Series are compared as a set, since the test does not rely on the registry's output order.
    EXPECT_THAT(decided.series, ::testing::UnorderedElementsAreArray(c.series));
    EXPECT_EQ(decided.records, c.records);
  }
}

}  // namespace
}  // namespace zu_drel_antifraud_gateway::proxy
