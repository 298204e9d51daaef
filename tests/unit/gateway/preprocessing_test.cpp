/*
 * Exercises preprocess_message, which runs each script of a ScriptSet in one shared Lua state
 * against a message payload and adds the fields scripts record through setresult. The fixture
 * builds the state once per test with the instruction limit unset. run() captures log lines and
 * returns the payload JSON, the script-failure flag and any error of the whole run. Tests cover
 * run order, failing scripts, field conflicts, getpayload copies, references kept past a run,
 * globals that persist, heap growth, and the limit read from LUA_SCRIPT_INSTRUCTION_LIMIT.
 */
#include "proxy/preprocessing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <lua.hpp>
#include <string>
#include <vector>

#include "lua_evaluate.hpp"
#include "platform/json/read.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/capture.hpp"
#include "scoped_env.hpp"

namespace zu_drel_antifraud_gateway::proxy {
namespace {

using config::ScriptSet;
using platform::log::Capture;
using Lines = std::vector<std::string>;

// Builds an expected JSON log line: the message escaped by to_string, the level, the epoch
// timestamp, then keys, which must start with a comma.
std::string line(std::string_view level, std::string_view message, std::string_view keys = "") {
  return R"({"message":)" + platform::json::to_string(message) + R"(,"level":")" +
         std::string(level) + R"(","@timestamp":"1970-01-01T00:00:00Z")" + std::string(keys) + "}";
}

std::string execution_error(std::string_view script, std::string_view error) {
  return line("ERRO",
              "Script: `" + std::string(script) + "`; Execution error " + std::string(error));
}

struct RunResult {
  std::string payload;  // as JSON text, after the run
  // True when the run finished but at least one script failed.
  bool failed = false;
  std::optional<std::string> error;  // the failure of the whole run
  // The log lines captured during the run.
  Lines lines;
};

class Preprocessing : public testing::Test {
 protected:
  // The payload must parse as a JSON object, since value() throws otherwise. failed is set only
  // when the run itself succeeded; error is set only when it did not.
  RunResult run(const ScriptSet& scripts, std::string_view payload = "{}") {
    Capture capture;
    drel::message::InnerMessage message;
    message.payload = platform::json::read_document<platform::json::Object>(payload).value();
    const auto outcome = preprocess_message(message, scripts, lua_);
    return {message.payload.json(), outcome && outcome->failed,
            outcome ? std::nullopt : std::optional(outcome.error().text()), capture.lines()};
  }

  // The text that a run of `script` records as the field "e".
  std::string recorded_text(const std::string& script) {
    const auto payload =
        platform::json::read_document<platform::json::Object>(run({{"script", script}}).payload);
    // A missing or non-string "e" gives "(no text)", so a test shows a readable mismatch instead
    // of dereferencing null.
    const auto found = payload->find("e");
    const std::string* text =
        found == payload->end() ? nullptr : found->second.get_if<std::string>();
    return text ? *text : "(no text)";
  }

  // Declared before lua_, so the variable is unset when create_lua_state reads it during fixture
  // construction.
  ScopedEnv env_{{"LUA_SCRIPT_INSTRUCTION_LIMIT", std::nullopt}};
  drel::lua::State lua_ = create_lua_state().value();
};

// Byte-wise, "10-a" sorts before "9-b". The first script sets the global order and the second
// appends to it, so globals from one script are visible to the next.
TEST_F(Preprocessing, ScriptsRunInByteWiseNameOrder) {
  const RunResult result =
      run({{"9-b", "setresult('order', order .. ', 9-b')"}, {"10-a", "order = '10-a'"}},
          R"({"amount": 5})");
  EXPECT_EQ(result.payload, R"({"amount":5,"order":"10-a, 9-b"})");
  EXPECT_FALSE(result.failed);
  EXPECT_EQ(result.lines, Lines{});
}

// A syntax error, and a runtime error after setresult, each log one line and set failed. Fields
// recorded before the error are kept ("c"), and a script's return value is discarded.
TEST_F(Preprocessing, AFailingScriptDoesNotStopTheOthers) {
  const RunResult result = run({{"a", "setresult('a', 1)"},
                                {"b", "this is not lua"},
                                {"c", "setresult('c', 3) error('boom', 0)"},
                                {"d", "setresult('d', 4) return 'ignored'"}});
  EXPECT_EQ(result.payload, R"({"a":1,"c":3,"d":4})");
  EXPECT_TRUE(result.failed);
  EXPECT_EQ(result.lines, (Lines{execution_error("b", R"([string "b"]:1: '=' expected near 'is')"),
                                 execution_error("c",
                                                 "boom\nstack traceback:\n\t[C]: in function "
                                                 "'error'\n\t[string \"c\"]:1: in main chunk")}));
}

// Payload fields, even ones holding null, are never replaced; each conflict logs an error and sets
// failed. A Lua table {1, 2} becomes an object with keys "1" and "2". Lines are sorted so the
// check does not depend on their order.
TEST_F(Preprocessing, RecordedFieldsNeverReplacePayloadFields) {
  const RunResult result =
      run({{"s", "setresult('a', 2) setresult('b', 'x') setresult('c', {1, 2})"}},
          R"({"a": null, "b": 1})");
  EXPECT_EQ(result.payload, R"({"a":null,"b":1,"c":{"1":1,"2":2}})");
  EXPECT_TRUE(result.failed);
  Lines lines = result.lines;
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(
      lines,
      (Lines{line("ERRO", "Postprocessing property `a` with value `2` already exists in a payload"),
             line("ERRO",
                  "Postprocessing property `b` with value `\"x\"` already exists in a payload")}));
}

// A second setresult for the same name raises a Lua error in the later script and keeps the first
// value.
TEST_F(Preprocessing, SetresultRefusesANameRecordedBefore) {
  const RunResult result = run({{"1", "setresult('a', {x = 'one'})"}, {"2", "setresult('a', 2)"}});
  EXPECT_EQ(result.payload, R"({"a":{"x":"one"}})");
  EXPECT_EQ(result.lines, Lines{execution_error(
                              "2",
                              "Preprocessing field a, already added with value {\"x\":\"one\"}. "
                              "New value Integer(2) discarded\nstack traceback:\n\t[C]: in "
                              "function 'setresult'\n\t[string \"2\"]:1: in main chunk")});
  // The rejected value is named in its debug form.
  const std::pair<std::string, std::string> forms[] = {
      {"nil", "Nil"},
      {"", "Nil"},
      {"true", "Boolean(true)"},
      {"-0", "Integer(0)"},
      {"-2^63", "Integer(-9223372036854775808)"},
      {"0.5", "Number(0.5)"},
      {"1e-7", "Number(0.0000001)"},
      {"2^63", "Number(9223372036854776000)"},
      {"1e20 + 0.5", "Number(100000000000000000000)"},
      {"-1/0", "Number(-inf)"},
      {"'tw\"o\\n'", R"(String("tw\"o\n"))"},
      {"{}", "Table(0x"},
      {"print", "Function(0x"},
  };
  // Each case records a = 1, then calls setresult for a again under pcall and records the error
  // message as e.
  for (const auto& [value, form] : forms) {
    const std::string error =
        recorded_text("setresult('a', 1) local ok, e = pcall(setresult, 'a'" +
                      (value.empty() ? "" : ", " + value) + ") setresult('e', e)");
    const std::string expected =
        "Preprocessing field a, already added with value 1. New value " + form;
    if (form.ends_with("(0x")) {  // followed by the value's address
      EXPECT_TRUE(error.starts_with(expected) && error.ends_with(") discarded")) << error;
    } else {
      EXPECT_EQ(error, expected + " discarded") << value;
    }
  }
}

// Number names become their text (5 gives "5", 1.5 gives "1.5"), and a missing value records null.
TEST_F(Preprocessing, SetresultNamesAndValues) {
  const RunResult result =
      run({{"s", "setresult(5, 'five') setresult(1.5, true) setresult('none')"}});
  EXPECT_EQ(result.payload, R"({"1.5":true,"5":"five","none":null})");
  EXPECT_FALSE(result.failed);
}

// Each getpayload call returns a new table, so p ~= q. A null field reads as nil, and writes to
// the copy do not reach the payload. Fields recorded by an earlier script are not seen by a later
// script's getpayload. The JSON array reads 1-based, so x[2] is 2.
TEST_F(Preprocessing, GetpayloadReadsACopyOfThePayload) {
  const RunResult result = run({{"1", R"(
      local p, q = getpayload(), getpayload()
      setresult('distinct', p ~= q)
      setresult('has_n', p.n ~= nil)
      p.a = 2
      setresult('a_after', getpayload().a)
      setresult('x2', p.nested.x[2]))"},
                                {"2", "setresult('sees_recorded', getpayload().distinct ~= nil)"}},
                               R"({"a": 1, "n": null, "nested": {"x": [1, 2]}})");
  EXPECT_EQ(result.payload,
            R"({"a":1,"a_after":1,"distinct":true,"has_n":false,"n":null,"nested":{"x":[1,2]},)"
            R"("sees_recorded":false,"x2":2})");
}

// Functions saved in globals outlive their run. The saved getpayload and setresult then raise
// errors, caught by pcall and recorded as text, while rx.find keeps working.
TEST_F(Preprocessing, KeptReferencesStopWorkingWhenTheirRunEnds) {
  ASSERT_FALSE(
      run({{"keep", "kept_get, kept_set, kept_find = getpayload, setresult, rx.find"}}).failed);
  EXPECT_EQ(run({{"use", R"(
      setresult('get', select(2, pcall(kept_get)))
      setresult('set', select(2, pcall(kept_set, 'x', 1)))
      setresult('find', kept_find('b', 'abc')[1]))"}})
                .payload,
            R"({"find":"b","get":"getpayload called after the end of its preprocessing run",)"
            R"("set":"setresult called after the end of its preprocessing run"})");
}

// Globals persist in the shared state, so the second run starts from counter 1.
TEST_F(Preprocessing, GlobalsStayForLaterRuns) {
  const ScriptSet count{{"count", "counter = (counter or 0) + 1 setresult('counter', counter)"}};
  EXPECT_EQ(run(count).payload, R"({"counter":1})");
  EXPECT_EQ(run(count).payload, R"({"counter":2})");
}

// Replacing the global string succeeds for its own run, but later runs fail before any script
// runs. The payload stays as given, "ran" is never set, and the error is logged with an "error"
// key. Two attempts show the state does not recover.
TEST_F(Preprocessing, AReplacedStringTableFailsEveryLaterRun) {
  EXPECT_FALSE(run({{"break", "string = 5"}}).failed);
  const std::string lua_error = "global 'string' is a number value, not a table";
  for (int attempt = 0; attempt < 2; ++attempt) {
    const RunResult result = run({{"s", "ran = true setresult('x', 1)"}}, R"({"a": 1})");
    EXPECT_EQ(result.error, "String Lua lib initialisation error: " + lua_error);
    EXPECT_EQ(result.payload, R"({"a":1})");
    EXPECT_EQ(result.lines, Lines{line("ERRO", "String Lua lib initialisation error: " + lua_error,
                                       R"(,"error":")" + lua_error + "\"")});
  }
  EXPECT_EQ(evaluate(lua_.get(), "ran"), "null");
}

TEST_F(Preprocessing, TheLuaHeapDoesNotGrowOverRuns) {
  const ScriptSet scripts{{"1", R"(
        local p = getpayload()
        if rx.is_match('^\\d+$', p.card) then setresult('digest', hash.md5(p.card)) end
        setresult('parts', string.split(p.card, '1'))
        seen = (seen or 0) + 1
        kept = setresult)"}};
  const auto heap_after = [&](int runs) {
    for (int i = 0; i < runs; ++i) run(scripts, R"({"card": "4111111111111111"})");
    lua_gc(lua_.get(), LUA_GCCOLLECT, 0);
    // A second full collection also frees objects whose finalizers ran during the first.
    lua_gc(lua_.get(), LUA_GCCOLLECT, 0);
    return lua_.heap_size();
  };
  const std::size_t after_100 = heap_after(100);
  // Measures after 100 warm-up runs and again after 900 more. Growth must stay under 1024 bytes,
  // so a leak of 2 bytes per run would fail (1800 > 1024).
  const std::size_t after_1000 = heap_after(900);
  EXPECT_LT(after_1000, after_100 + 1024) << after_100 << " then " << after_1000;
}

// With a limit of 100000 instructions, the endless loop in "a" is stopped and logged, and "b"
// still runs and records its field.
TEST(PreprocessingLimit, InstructionLimitFromTheEnvironment) {
  ScopedEnv env{{"LUA_SCRIPT_INSTRUCTION_LIMIT", "100000"}};
  drel::lua::State lua = create_lua_state().value();
  drel::message::InnerMessage message;
  Capture capture;
  const auto outcome =
      preprocess_message(message, {{"a", "while true do end"}, {"b", "setresult('b', 1)"}}, lua);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->failed);
  EXPECT_EQ(message.payload.json(), R"({"b":1})");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.lines()[0].starts_with(
      R"({"message":"Script: `a`; Execution error script exceeded its instruction limit\nstack traceback:)"))
      << capture.lines()[0];
}

TEST(PreprocessingLimit, UnreadableLimitsAreIgnored) {
  // "0" logs nothing. "lots" and 3000000000 (too large for the target type) each log a warning. In
  // every case a loop of 3 million iterations still finishes, showing no limit applies.
  const std::pair<std::string, Lines> cases[] = {
      {"0", {}},
      {"lots",
       {line("WARN",
             "invalid digit found in string for `LUA_SCRIPT_INSTRUCTION_LIMIT`, scripts "
             "run without an instruction limit")}},
      {"3000000000",
       {line("WARN",
             "number too large to fit in target type for `LUA_SCRIPT_INSTRUCTION_LIMIT`, "
             "scripts run without an instruction limit")}},
  };
  for (const auto& [value, lines] : cases) {
    ScopedEnv env{{"LUA_SCRIPT_INSTRUCTION_LIMIT", value}};
    Capture capture;
    drel::lua::State lua = create_lua_state().value();
    EXPECT_EQ(capture.lines(), lines) << value;
    EXPECT_TRUE(lua.run("long", "for i = 1, 3e6 do end").has_value()) << value;
  }
}

}  // namespace
}  // namespace zu_drel_antifraud_gateway::proxy
