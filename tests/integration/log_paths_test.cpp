// Operators select records by module path in LOG_FILTER, so a module's path is part of the
// service's interface and must not move when the code does. For each module the gateway is run
// with a filter that admits that one path, and one record of the module is provoked.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "gateway.hpp"
#include "http.hpp"
#include "loopback_server.hpp"
#include "observation.hpp"

namespace {

using test_support::Env;
using test_support::Gateway;
using test_support::TestServer;

// Rules are chosen by the longest module prefix: the two "off" rules drop any path that goes on
// past `path` as a longer module name ("_config") or a module below it ("::..."), so a record
// comes through only when its path is `path` itself.
std::string admitting_only(const std::string& path) {
  return "off," + path + "=trace," + path + "_=off," + path + ":=off";
}

// A TARN answer whose status does not convert and that carries a field no caller's protocol has.
constexpr std::string_view TARN_ANSWER =
    R"(<TARN Version="1" Message="ModelResponse" MessageId="1">)"
    R"(<INTERCEPT>x</INTERCEPT><EXTRA>y</EXTRA></TARN>)";

std::string v3_message(const std::string& mt_id) {
  return R"({"messageTypeId":")" + mt_id +
         R"(","orgId":1,"messageId":"1","unixTimestampMs":0,"timezoneId":"Etc/UTC","payload":{}})";
}

struct Row {
  std::string path;
  // What makes the module write a record once the gateway serves; nothing for start-up records.
  std::function<void(std::uint16_t port)> provoke;
  std::string message;  // the beginning of the record's message
};

void post_v3(std::uint16_t port, const std::string& body) {
  test_support::http_request(port, "POST", "/api/v3/message", body);
}

TEST(LogPaths, EachModuleWritesUnderItsOwnPath) {
  TestServer tarn([](TestServer::Exchange& exchange) { exchange.answer(200, "OK", TARN_ANSWER); });
  test_support::HeldPort dm(false);  // refuses connections

  Env env = test_support::gateway_env();
  env["DM_HOST"] = "127.0.0.1";
  env["DM_PORT"] = std::to_string(dm.port());
  env["CUSTOMIZATION_CONFIG"] =
      "[" + test_support::tarn_entry("both", tarn.port()) +
      R"(, {"mtIds": ["dead"], "extServiceTimeoutMs": 100, "orgIdDefinition": {"constant": 1}}])";
  env["TARN_RESP_LOGGING_MT_IDS"] = R"(["both"])";
  // "nope" has no customization: its scripts still run, then the proxy finds no route.
  env["PREPROCESSING_CONFIG"] = R"json([{"mtIds": ["nope"],
      "scripts": {"fail": "error('boom')", "conv": "setresult('f', print)"}}])json";

  const auto both = [](std::uint16_t port) { post_v3(port, v3_message("both")); };
  const auto nope = [](std::uint16_t port) { post_v3(port, v3_message("nope")); };
  const std::string GATEWAY = "zu_drel_antifraud_gateway";
  const Row rows[] = {
      {GATEWAY, {}, "Listening on 127.0.0.1:"},
      {GATEWAY + "::config", {}, "Unable to load env SUCCESS_MSG_KAFKA_WRITER_MTIDS"},
      {GATEWAY + "::customization_config",
       {},
       R"(Dead end mtids ["dead"] in customization config)"},
      {GATEWAY + "::preprocessing_config",
       {},
       "Preprocessing configs loaded for message type ids: "},
      {GATEWAY + "::preprocessing", nope, "Script: `fail`; Execution error "},
      {GATEWAY + "::proxy", nope, "Received mtId: nope not found in config."},
      {GATEWAY + "::tx_parser", [](std::uint16_t port) { post_v3(port, "x"); },
       "Transaction parsing error for: x..."},
      {GATEWAY + "::dm_client", both, "DM request error"},
      {GATEWAY + "::tarn_client", both, "Response from TARN: "},
      {GATEWAY + "::health_check",
       [](std::uint16_t port) { test_support::http_request(port, "GET", "/health"); },
       "Health check: "},
      {GATEWAY + "::kafka_msg_sender", {}, "librdkafka: "},
      {"drel::config", {}, "environment variable not found for `KEEPALIVE_TIMEOUT_S`"},
      {"drel::dm", both, R"(Additional TARN response fields is not supported: ["EXTRA"])"},
      {"drel::tarn", both, "Unable to parse INTERCEPT in tarn response"},
      {"drel::xml_patch",
       [](std::uint16_t port) {
         test_support::http_request(port, "POST", "/",
                                    R"(<TARN MessageId="1"><Note>x &foo; y</Note></TARN>)");
       },
       "XML text parsing error, unescaped text `x &foo; y`"},
      {"drel::lua::lua_json_converters", nope,
       "Lua type function conversion to JSON is not supported, using null"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    env["LOG_FILTER"] = admitting_only(row.path);
    Gateway gateway(env);
    ASSERT_TRUE(gateway.serving()) << gateway.process().err();
    if (row.provoke) row.provoke(gateway.port());
    const std::string line =
        test_support::wait_for_line(gateway.process(), [&](const std::string& line) {
          const auto record = test_support::parse_record(line);
          return record && test_support::text(*record, "message").starts_with(row.message);
        });
    EXPECT_NE(line, "") << gateway.process().out();
  }
}

}  // namespace
