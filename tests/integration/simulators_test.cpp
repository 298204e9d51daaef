// The DM and TARN simulators of the local stack: their scripted answers must read back
// through the gateway's own readers, their health answers must satisfy the gateway's probes
// whatever answer is scripted, and bad flags must end them with the usage.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "drel/dm_protocol_v3.hpp"
#include "drel/tarn/response_parse.hpp"
#include "drel/tarn/status.hpp"
#include "eventually.hpp"
#include "http.hpp"
#include "platform/json/read.hpp"
#include "process.hpp"
#include "simulator.hpp"

namespace {

using test_support::eventually;
using test_support::Simulator;

using namespace std::chrono_literals;
using drel::dm::TxVerdict;
using drel::dm_protocol_v3::DmResponseV3;
using drel::tarn::TarnResponseMsg;
using Args = std::vector<std::string>;

// Upper bound for each simulator run that is expected to exit.
constexpr auto LIMIT = 20s;
// The status request body that the TARN simulator's health probes get.
constexpr std::string_view TARN_STATUS_REQUEST =
    R"(<TARN Version="1" Message="StatusRequest"></TARN>)";

struct DmCase {
  const char* name;
  Args flags;
  std::string request;
  // Compared with the answer read back after its timestamp is set to zero.
  DmResponseV3 expected;  // unix_timestamp_ms is not compared
};

class DmSimulatorAnswers : public ::testing::TestWithParam<DmCase> {};

// The path is arbitrary; the answer must parse with the gateway's own version 3 reader, and its
// timestamp must be positive before it is zeroed for the comparison.
TEST_P(DmSimulatorAnswers, ReadBackAsTheScriptedVersion3Answer) {
  const DmCase& c = GetParam();
  Simulator dm(DM_SIMULATOR_BINARY, c.flags);
  ASSERT_NE(dm.port(), 0) << dm.err();
  const auto answer = test_support::http_request(dm.port(), "POST", "/any/path", c.request);
  ASSERT_EQ(answer.status, 200);
  auto read = platform::json::read_document<DmResponseV3>(answer.body);
  ASSERT_TRUE(read) << read.error().text << "\n" << answer.body;
  EXPECT_GT(read->unix_timestamp_ms, 0);
  read->unix_timestamp_ms = 0;
  EXPECT_EQ(*read, c.expected) << answer.body;
}

// Every member written out: designated initializers leaving some out draw warnings.
DmResponseV3 dm_answer(std::string message_id, TxVerdict verdict, std::uint16_t score,
                       std::optional<std::uint64_t> hold_seconds,
                       std::unordered_set<std::uint32_t> extra_codes,
                       drel::common::VerdictReasons reasons) {
  // Positional initialization, so the argument order must follow DmResponseV3's member order.
  return {std::move(message_id),  verdict,           0, score, hold_seconds,
          std::move(extra_codes), std::move(reasons)};
}

// Flags accept both "--flag value" and "--flag=value". A messageId is echoed only when it is a
// string at the request's top level: the payload's 7 is ignored, and unreadable JSON or the number
// 42 gives "".
INSTANTIATE_TEST_SUITE_P(
    Cases, DmSimulatorAnswers,
    ::testing::Values(
        DmCase{"Defaults",
               {},
               R"({"messageTypeId":"t","orgId":1,"messageId":"tx-1","unixTimestampMs":5,)"
               R"("timezoneId":"Etc/UTC","payload":{"messageId":7}})",
               dm_answer("tx-1", TxVerdict::Ok, 0, std::nullopt, {}, {})},
        DmCase{"EveryFlagAndAnUnreadableRequest",
               {"--verdict", "HOLD", "--score", "700", "--hold-seconds", "60", "--reason",
                "Card \"blocked\"", "--reason-code", "5", "--extra-code", "3", "--extra-code=9"},
               "not json",
               dm_answer("", TxVerdict::Hold, 700, 60, {3, 9}, {{"Card \"blocked\"", 5}})},
        DmCase{"ReasonCodeWithoutText",
               {"--verdict=BLOCK", "--reason-code", "0"},
               R"({"messageId":42})",
               dm_answer("", TxVerdict::Block, 0, std::nullopt, {}, {{std::nullopt, 0}})}),
    [](const auto& info) { return std::string(info.param.name); });

struct TarnCase {
  const char* name;
  Args flags;
  TarnResponseMsg expected;
};

class TarnSimulatorAnswers : public ::testing::TestWithParam<TarnCase> {};

// The request's MessageId holds an escaped ampersand, which must come back still escaped, and the
// body must parse with the gateway's TARN reader.
TEST_P(TarnSimulatorAnswers, ReadBackAsTheScriptedTarnAnswer) {
  const TarnCase& c = GetParam();
  Simulator tarn(TARN_SIMULATOR_BINARY, c.flags);
  ASSERT_NE(tarn.port(), 0) << tarn.err();
  const auto answer = test_support::http_request(
      tarn.port(), "POST", "/", R"(<TARN MessageId="m&amp;1" MessageTypeId="P2P"><A>1</A></TARN>)");
  ASSERT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find(R"(MessageId="m&amp;1")"), std::string::npos) << answer.body;
  const auto read = drel::tarn::tarn_response_parse(answer.body);
  ASSERT_TRUE(read) << answer.body;
  EXPECT_EQ(*read, c.expected) << answer.body;
}

// With no flags the answer reads back as a default TarnResponseMsg. Hold minutes become seconds (2
// gives 120), extra codes keep their order, and "--field=Note=a=b" splits at the first '=' after
// the flag, giving the value "a=b".
INSTANTIATE_TEST_SUITE_P(
    Cases, TarnSimulatorAnswers,
    ::testing::Values(TarnCase{"Defaults", {}, {}},
                      TarnCase{"EveryFlag",
                               {"--intercept", "5", "--hold-minutes", "2", "--reason",
                                "Card blocked", "--reason-code", "17", "--extra-code", "4",
                                "--extra-code", "8", "--field", "Channel=web", "--field=Note=a=b"},
                               {.intercept = 5,
                                .hold_seconds = 120,
                                .reason = drel::common::VerdictReason{"Card blocked", 17},
                                .extra_codes = {4, 8},
                                .additional_fields = {{"Channel", "web"}, {"Note", "a=b"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Health probes ignore the scripted failure and delay; every other request gets the failing
// status with an empty body.
struct FailingCase {
  const char* name;
  const char* binary;
  std::string probe_method;
  std::string probe_body;
  std::string scored_body;
};

class FailingSimulator : public ::testing::TestWithParam<FailingCase> {};

// The scripted 503 must not reach /readiness; for TARN the probe body must also pass the gateway's
// status check. Any other POST gets 503 with an empty body.
TEST_P(FailingSimulator, StaysHealthyWhileScoredAnswersFail) {
  const FailingCase& c = GetParam();
  Simulator failing(c.binary, {"--status", "503"});
  ASSERT_NE(failing.port(), 0) << failing.err();
  const auto probe =
      test_support::http_request(failing.port(), c.probe_method, "/readiness", c.probe_body);
  EXPECT_EQ(probe.status, 200);
  // Compares the texts through string_view, since the two pointers need not be equal for the same
  // binary.
  if (c.binary == std::string_view(TARN_SIMULATOR_BINARY)) {
    EXPECT_TRUE(drel::tarn::status_ok(probe.body)) << probe.body;
  }
  const auto scored = test_support::http_request(failing.port(), "POST", "/", c.scored_body);
  EXPECT_EQ(scored.status, 503);
  EXPECT_EQ(scored.body, "");

  // A probe is answered while a scored answer is held back for a minute: once the simulator
  // has logged the held request, the probe goes in.
  Simulator slow(c.binary, {"--delay-ms", "60000"});
  ASSERT_NE(slow.port(), 0) << slow.err();
  // A raw socket, so the test can send the held request without waiting for its answer.
  const int held = test_support::connect_to(slow.port());
  ASSERT_GE(held, 0);
  const std::string request = "POST /held HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: " +
                              std::to_string(c.scored_body.size()) + "\r\n\r\n" + c.scored_body;
  ASSERT_EQ(::send(held, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // The held request must be logged first, or the probe could be answered before the delay has
  // started.
  EXPECT_TRUE(eventually([&] { return slow.out().find("POST /held ") != std::string::npos; }));
  // The probe must get 200 while the held request still waits out its 60 s delay.
  EXPECT_EQ(
      test_support::http_request(slow.port(), c.probe_method, "/readiness", c.probe_body).status,
      200);
  ::close(held);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailingSimulator,
    ::testing::Values(FailingCase{"Dm", DM_SIMULATOR_BINARY, "GET", "", R"({"messageId":"1"})"},
                      FailingCase{"Tarn", TARN_SIMULATOR_BINARY, "POST",
                                  std::string(TARN_STATUS_REQUEST), "<TARN MessageId=\"1\"/>"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadFlagCase {
  const char* name;
  const char* binary;
  Args args;
  std::string error;
};

class BadFlags : public ::testing::TestWithParam<BadFlagCase> {};

// The binary is put in as argv[0] and run with an empty environment. It must exit with status 2
// and print the error, a blank line, then the usage.
TEST_P(BadFlags, EndWithStatus2AndTheUsage) {
  const BadFlagCase& c = GetParam();
  Args argv = c.args;
  argv.insert(argv.begin(), c.binary);
  const auto finished = test_support::run(argv, {}, LIMIT);
  EXPECT_EQ(finished.status, 2);
  EXPECT_NE(finished.err.find(c.error + "\n\nusage: "), std::string::npos) << finished.err;
}

// 65536 is one past the largest value a uint16_t holds, and "-1" fails because the intercept reads
// only digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadFlags,
    ::testing::Values(
        BadFlagCase{"UnknownFlag", DM_SIMULATOR_BINARY, {"--bogus", "1"}, "unknown flag --bogus"},
        BadFlagCase{"MissingValue", DM_SIMULATOR_BINARY, {"--score"}, "--score needs a value"},
        BadFlagCase{"LowerCaseVerdict",
                    DM_SIMULATOR_BINARY,
                    {"--verdict", "ok"},
                    "--verdict: ok is not one of OK, HOLD, BLOCK"},
        BadFlagCase{"ScoreOutOfRange",
                    DM_SIMULATOR_BINARY,
                    {"--score", "65536"},
                    "--score: number too large to fit in target type"},
        BadFlagCase{"StatusBelow200",
                    TARN_SIMULATOR_BINARY,
                    {"--status=199"},
                    "--status: 199 is not between 200 and 599"},
        BadFlagCase{"NegativeIntercept",
                    TARN_SIMULATOR_BINARY,
                    {"--intercept", "-1"},
                    "--intercept: invalid digit found in string"},
        BadFlagCase{"FieldWithoutValue",
                    TARN_SIMULATOR_BINARY,
                    {"--field", "Channel"},
                    "--field: NAME=VALUE expected"},
        BadFlagCase{"FieldNameNotAnElement",
                    TARN_SIMULATOR_BINARY,
                    {"--field", "a b=1"},
                    "--field: a b is not an element name"},
        BadFlagCase{
            "PositionalArgument", TARN_SIMULATOR_BINARY, {"5"}, "unexpected argument \"5\""}),
    [](const auto& info) { return std::string(info.param.name); });

// The second simulator asks for the port the first one holds, so its listen must fail with status
// 1.
TEST(SimulatorListen, AnAddressInUseEndsWithStatus1) {
  Simulator first(DM_SIMULATOR_BINARY, {});
  ASSERT_NE(first.port(), 0) << first.err();
  const auto second = test_support::run(
      {DM_SIMULATOR_BINARY, "--listen", "127.0.0.1:" + std::to_string(first.port())}, {}, LIMIT);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("cannot listen on"), std::string::npos) << second.err;
}

}  // namespace
