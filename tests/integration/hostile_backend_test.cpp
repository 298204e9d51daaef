// A DM that answers with far more than any score takes, or that falls silent mid-answer: the
// real binary must answer each transaction within its type's time limit, log and count the
// failure, and hold no more than its answer size limit per exchange, whatever the back end
// streams.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "gateway.hpp"
#include "http.hpp"
#include "loopback_server.hpp"
#include "observation.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::Env;
using test_support::Gateway;
using test_support::HttpAnswer;
using test_support::LogRecord;
using test_support::TestServer;
using test_support::text;

constexpr std::string_view V3 = "/api/v3/message";
// 100 << 20 is 104857600 bytes (100 MiB). With 1 MiB pieces, the loop in hostile_dm sends 100 of
// them.
constexpr std::size_t HUGE_BODY = std::size_t{100} << 20;
constexpr std::size_t PIECE = std::size_t{1} << 20;
// Used as dm_stall's extServiceTimeoutMs and as the lower bound of the stalled test's elapsed
// time.
constexpr auto STALL_LIMIT = 300ms;  // of the type whose DM stalls

// The message id picks the hostile_dm behaviour; for example "chunked-3" makes DM stream chunks.
std::string v3(std::string_view mt_id, std::string_view tx_id) {
  return R"({"messageTypeId":")" + std::string(mt_id) + R"(","orgId":1,"messageId":")" +
         std::string(tx_id) +
         R"(","unixTimestampMs":1715930130123,"timezoneId":"Europe/Moscow","payload":{}})";
}

bool has_id_prefix(const TestServer::Exchange& exchange, std::string_view prefix) {
  // Matches only when the request forwarded to DM holds the messageId field written without spaces
  // around the colon.
  return exchange.request().find(R"("messageId":")" + std::string(prefix)) != std::string::npos;
}

// The transaction's id tells how to answer: "stall-..." sends the head and the first bytes of a
// short body, then nothing; "chunked-..." streams 100 MiB in chunks with no length announced;
// any other id streams 100 MiB announced by its Content-Length. Streaming stops once the
// gateway has closed the connection.
void hostile_dm(TestServer::Exchange& exchange) {
  if (has_id_prefix(exchange, "stall-")) {
    // 100 bytes are announced but only the 10 of `{"messageI` are sent, so the gateway waits for
    // 90 bytes that never come.
    exchange.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"messageI");
    return;
  }
  const bool chunked = has_id_prefix(exchange, "chunked-");
  const std::string head =
      chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
              : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(HUGE_BODY) + "\r\n\r\n";
  char size_line[16];
  // 1048576 in hex is "100000". With CRLF that is 8 characters, which fits the 16-byte buffer with
  // its terminator.
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", PIECE);
  const std::string piece =
      chunked ? size_line + std::string(PIECE, ' ') + "\r\n" : std::string(PIECE, ' ');
  // send fails once the gateway has closed the connection, and that ends the stream early.
  if (!exchange.send(head)) return;
  for (std::size_t sent = 0; sent < HUGE_BODY; sent += PIECE) {
    if (!exchange.send(piece)) return;
  }
  // The terminating zero chunk goes out only if all 100 pieces were accepted.
  if (chunked) exchange.send("0\r\n\r\n");
}

void tarn_ok(TestServer::Exchange& exchange) {
  exchange.answer(200, "OK", "<TARN><INTERCEPT>0</INTERCEPT></TARN>", "Content-Type: text/xml\r\n");
}

struct Stack {
  Stack() {
    // DM verdict OK maps to status 0, and TARN status 0 maps back to OK, so both routes agree on
    // success.
    const std::string dm = R"("dm": {"verdictToStatus": {"OK": 0}})";
    const std::string tarn_route = R"("tarn": {"host": "127.0.0.1", "port": )" +
                                   std::to_string(tarn.port()) +
                                   R"(, "statusToVerdict": {"0": "OK"}})";
    const auto entry = [](std::string mt_id, std::chrono::milliseconds limit, std::string routes) {
      return R"({"mtIds": [")" + mt_id + R"("], "extServiceTimeoutMs": )" +
             std::to_string(limit.count()) + R"(, "orgIdDefinition": {"constant": 1}, )" + routes +
             "}";
    };
    Env env = test_support::gateway_env();
    env["DM_HOST"] = "127.0.0.1";
    env["DM_PORT"] = std::to_string(dm_server.port());
    // dm_big and both_big get 20 s so that the answer size limit, not the time limit, ends their
    // exchanges; dm_stall gets STALL_LIMIT.
    env["CUSTOMIZATION_CONFIG"] = "[" + entry("dm_big", 20s, dm) + ",\n" +
                                  entry("both_big", 20s, dm + ", " + tarn_route) + ",\n" +
                                  entry("dm_stall", STALL_LIMIT, dm) + "]";
    // The constructor body runs after the members are built, so both servers' ports are known when
    // the environment is written.
    gateway.emplace(std::move(env));
  }

  std::string dm_url() const { return "http://127.0.0.1:" + std::to_string(dm_server.port()); }

  std::vector<LogRecord> records() {
    std::vector<LogRecord> parsed;
    // Lines that do not parse as records are skipped.
    for (const auto& line : gateway->process().out_lines()) {
      if (auto record = test_support::parse_record(line)) parsed.push_back(std::move(*record));
    }
    return parsed;
  }

  // The "DM request error" records written so far, as their error texts.
  std::vector<std::string> dm_request_errors() {
    std::vector<std::string> errors;
    for (const auto& record : records()) {
      if (text(record, "message") == "DM request error") errors.push_back(text(record, "error"));
    }
    return errors;
  }

  double dm_errors_counted(const std::string& mt_id) {
    const std::string scrape = test_support::http_request(gateway->port(), "GET", "/metrics").body;
    // Matched by endpoint as well, so the series must carry the DM URL exactly as dm_url() builds
    // it.
    return test_support::series_value(scrape, "aml_proxy_service_errors_counter",
                                      {{"server", "dm"}, {"mt_id", mt_id}, {"endpoint", dm_url()}});
  }

  TestServer dm_server{hostile_dm};
  TestServer tarn{tarn_ok};
  // Declared after both servers, so the gateway is destroyed before the back ends it talks to.
  std::optional<Gateway> gateway;
};

TEST(HostileBackend, OversizedAnswersFailTheExchangeWithoutBeingBuffered) {
  Stack stack;
  ASSERT_TRUE(stack.gateway->serving()) << stack.gateway->process().err();
  const auto& process = stack.gateway->process();
  const long rss_before = process.resident_kib();

  // Eight at once, half of them announcing their length, half in chunks.
  constexpr int EXCHANGES = 8;
  // Sized before the threads start, so each thread writes only its own slot and the vector never
  // reallocates.
  std::vector<HttpAnswer> answers(EXCHANGES);
  std::vector<std::thread> clients;
  for (int i = 0; i < EXCHANGES; ++i) {
    clients.emplace_back([&, i] {
      const std::string id = (i % 2 == 0 ? "length-" : "chunked-") + std::to_string(i);
      answers[i] = test_support::http_request(stack.gateway->port(), "POST", V3, v3("dm_big", id));
    });
  }
  for (auto& client : clients) client.join();
  // The peak, not the current resident size, catches any buffering that was freed before the
  // answers came back.
  const long peak_after = process.peak_resident_kib();

  for (int i = 0; i < EXCHANGES; ++i) {
    SCOPED_TRACE(i);
    // A failed DM exchange gives 500 with an empty body.
    EXPECT_EQ(answers[i].status, 500);
    EXPECT_EQ(answers[i].body, "");
  }
  const long growth = peak_after - rss_before;
  std::cout << "[ figure   ] peak RSS " << peak_after << " KiB, " << growth << " KiB above the "
            << rss_before << " KiB resident before " << EXCHANGES << " answers of "
            << (HUGE_BODY >> 20) << " MiB\n";
  ASSERT_GT(rss_before, 0);
  // 100 * 1024 KiB is 100 MiB, the size of one answer, while the eight answers stream 800 MiB in
  // all.
  EXPECT_LT(growth, 100 * 1024);

  // 1048576 bytes equals PIECE, so each exchange fails within its first or second piece, and each
  // logs exactly one error.
  const std::vector<std::string> expected(EXCHANGES, "Response body larger than 1048576 bytes");
  EXPECT_TRUE(test_support::eventually([&] { return stack.dm_request_errors() == expected; }));
  // Checked again after the wait, so a failure shows the texts and any extra record is caught.
  EXPECT_EQ(stack.dm_request_errors(), expected);
  EXPECT_EQ(stack.dm_errors_counted("dm_big"), EXCHANGES);
}

TEST(HostileBackend, OversizedDmAnswerIsAFailedDmVerdictBesideTarn) {
  Stack stack;
  ASSERT_TRUE(stack.gateway->serving()) << stack.gateway->process().err();
  const HttpAnswer answer =
      test_support::http_request(stack.gateway->port(), "POST", V3, v3("both_big", "chunked-m"));
  // TARN's verdict still stands, so the caller gets 200 although DM failed.
  EXPECT_EQ(answer.status, 200) << answer.body;
  std::string debug_intercept;
  EXPECT_TRUE(test_support::eventually([&] {
    for (const auto& record : stack.records()) {
      // The last "Txn " record wins; the loop keeps going until one carries a non-empty
      // debug_intercept.
      if (text(record, "message").starts_with("Txn ")) {
        debug_intercept = text(record, "debug_intercept");
      }
    }
    return !debug_intercept.empty();
  }));
  EXPECT_EQ(debug_intercept, "tarn=0|dm=-50");
  EXPECT_EQ(stack.dm_request_errors(),
            std::vector<std::string>{"Response body larger than 1048576 bytes"});
  EXPECT_EQ(stack.dm_errors_counted("both_big"), 1);
}

TEST(HostileBackend, StalledAnswerIsCutAtTheTypesTimeLimit) {
  Stack stack;
  ASSERT_TRUE(stack.gateway->serving()) << stack.gateway->process().err();
  const auto start = std::chrono::steady_clock::now();
  const HttpAnswer answer =
      test_support::http_request(stack.gateway->port(), "POST", V3, v3("dm_stall", "stall-1"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer.status, 500);
  EXPECT_GE(elapsed, STALL_LIMIT);
  // The 2 s margin lets the gateway take longer than the limit, but it must not wait for the 90
  // missing bytes.
  EXPECT_LT(elapsed, STALL_LIMIT + 2s);
  std::vector<std::string> errors;
  EXPECT_TRUE(test_support::eventually([&] {
    errors = stack.dm_request_errors();
    return !errors.empty();
  }));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Operation timed out after ")) << errors[0];
  EXPECT_EQ(stack.dm_errors_counted("dm_stall"), 1);
}

}  // namespace
