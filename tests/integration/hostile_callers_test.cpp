// Callers that break the protocol on purpose or by accident, against the real binary: HTTP/1.1
// heads that a proxy could read otherwise than the gateway, bodies that stop short, and HTTP/2
// clients that reset streams in a flood or while their transaction is with DM. Each time the
// gateway answers or ends that caller and goes on serving the others.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "eventually.hpp"
#include "gateway.hpp"
#include "http.hpp"
#include "loopback_server.hpp"
#include "observation.hpp"
#include "process.hpp"
#include "tls.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::Env;
using test_support::Gateway;
using test_support::RawH2Client;
using test_support::TestServer;
namespace frames = test_support::frames;

constexpr std::uint32_t INTERNAL_ERROR = 0x2;

// A DM stand-in that takes every request and never answers it.
class HostileCallers : public ::testing::Test {
 protected:
  void start(Env changes = {}) {
    Env env = test_support::gateway_env();
    https_port_ = test_support::free_port();
    env["PROXY_HTTPS_ADDR"] = "127.0.0.1:" + std::to_string(https_port_);
    env["SSL_KEY_PATH"] = test_support::tls_files().path("key.pem");
    env["SSL_CERTIFICATE_PATH"] = test_support::tls_files().path("cert.pem");
    env["DM_HOST"] = "127.0.0.1";
    env["DM_PORT"] = std::to_string(dm_.port());
    env["CUSTOMIZATION_CONFIG"] =
        R"([{"mtIds": ["dm_wait"], "extServiceTimeoutMs": 60000, "orgIdDefinition": {"constant": 1},
             "dm": {"verdictToStatus": {"OK": 0}}}])";
    for (auto& [name, value] : changes) env[name] = value;
    gateway_.emplace(std::move(env));
    ASSERT_TRUE(gateway_->serving()) << gateway_->process().err();
  }

  std::uint16_t port() const { return gateway_->port(); }

  // Another client, on the plain listener and over HTTP/2: both answered.
  void expect_others_served() {
    EXPECT_EQ(test_support::http_request(port(), "GET", "/live").status, 200);
    const auto h2 = test_support::run(
        {"/usr/bin/curl", "-sk", "--http2", "-o", "/dev/null", "-w", "%{http_code}",
         "https://127.0.0.1:" + std::to_string(https_port_) + "/live"},
        {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(h2.out, "200");
  }

  double metric(std::string_view name, const test_support::Labels& labels) const {
    return test_support::series_value(test_support::http_request(port(), "GET", "/metrics").body,
                                      name, labels);
  }

  TestServer dm_{[](TestServer::Exchange&) {}};
  std::uint16_t https_port_ = 0;
  std::optional<Gateway> gateway_;
};

std::string v3_body(std::string_view tx_id) {
  return R"({"messageTypeId":"dm_wait","orgId":1,"messageId":")" + std::string(tx_id) +
         R"(","unixTimestampMs":1715930130123,"timezoneId":"Europe/Moscow","payload":{}})";
}

// Each head is followed by a request that must not be answered: it would be the one smuggled
// in if the gateway read the first request's end otherwise than a proxy in front of it.
TEST_F(HostileCallers, HeadsThatCouldBeReadTwoWaysAreRefusedAndTheConnectionClosed) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char* name;
    std::string head;
    std::string status_line;
  };
  const std::string post = "POST /api/v3/message HTTP/1.1\r\nhost: gateway\r\n";
  const Case cases[] = {
      {"length and chunked", post + "content-length: 5\r\ntransfer-encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"another coding and length", post + "transfer-encoding: gzip\r\ncontent-length: 5\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunked not last", post + "transfer-encoding: chunked, identity\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"lengths that differ", post + "content-length: 5\r\ncontent-length: 6\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"bare LF line ends", "GET /live HTTP/1.1\nhost: gateway\n\n", "HTTP/1.1 400 Bad Request"},
      {"NUL in a field value", std::string("GET /live HTTP/1.1\r\nx-a: 1\0 2\r\n\r\n", 33),
       "HTTP/1.1 400 Bad Request"},
  };
  const std::string smuggled = "GET /metrics HTTP/1.1\r\nhost: gateway\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = test_support::raw_exchange(port(), c.head + smuggled);
    EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << answer;
    EXPECT_NE(answer.find("\r\nconnection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
  }
  expect_others_served();
}

// Only the module of the body reading passes the log filter, so the record comes from there.
TEST_F(HostileCallers, BodyCutShortIsLoggedAndAnswered500) {
  ASSERT_NO_FATAL_FAILURE(start({{"LOG_FILTER", "zu_drel_antifraud_gateway::tx_parser=error"}}));
  for (const std::string path : {"/", "/api/v1/message", "/api/v3/message"}) {
    SCOPED_TRACE(path);
    const std::size_t lines = gateway_->process().out_lines().size();
    const std::string answer = test_support::raw_exchange(
        port(),
        "POST " + path + " HTTP/1.1\r\nhost: gateway\r\ncontent-length: 100\r\n\r\n" +
            R"({"messageTypeId")",
        true);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << answer;
    EXPECT_NE(answer.find("\r\ncontent-length: 0\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nconnection: close\r\n"), std::string::npos) << answer;
    ASSERT_TRUE(
        test_support::eventually([&] { return gateway_->process().out_lines().size() > lines; }));
    const auto record = test_support::parse_record(gateway_->process().out_lines().at(lines));
    ASSERT_TRUE(record);
    EXPECT_EQ(test_support::text(*record, "message"), "Getting payload error");
    EXPECT_EQ(test_support::text(*record, "level"), "ERRO");
    EXPECT_EQ(test_support::text(*record, "error"), "partial message");
  }
  expect_others_served();
}

// Rounds of streams opened and reset at once, each followed by a PING whose answer shows that
// the gateway has read the round: the GOAWAY comes within the bucket of resets.
TEST_F(HostileCallers, Http2ResetFloodIsCutOffWithGoaway) {
  ASSERT_NO_FATAL_FAILURE(start());
  RawH2Client client(https_port_);
  ASSERT_TRUE(client.h2());
  ASSERT_EQ(client.send(frames::PREFACE), RawH2Client::Sent::All);
  constexpr std::uint32_t ROUND = 64;
  std::optional<frames::Frame> goaway;
  std::uint32_t resets = 0;
  const auto start_time = std::chrono::steady_clock::now();
  for (std::uint32_t id = 1; !goaway && !client.ended() && resets < 4096;) {
    std::string round;
    for (std::uint32_t i = 0; i < ROUND; ++i, id += 2) {
      round += frames::get(id, "/live") + frames::rst_stream(id);
    }
    resets += ROUND;
    if (client.send(round + frames::ping()) != RawH2Client::Sent::All) break;
    for (const auto& frame : client.read_until(frames::PING, frames::ACK)) {
      if (frame.type == frames::GOAWAY) goaway = frame;
    }
  }
  const auto seconds =
      std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - start_time)
          .count();
  ASSERT_TRUE(goaway) << resets << " resets";
  ASSERT_EQ(goaway->payload.size(), 8u);
  EXPECT_EQ(static_cast<std::uint8_t>(goaway->payload[7]), INTERNAL_ERROR);
  // The GOAWAY names the last stream the gateway had received when the bucket ran dry, the one
  // whose reset found it empty. The client may have sent a round more before reading it: the
  // PING's answer goes out ahead of the GOAWAY, so the round's read can end before it.
  const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(goaway->payload[at]); };
  const std::uint32_t last_stream =
      static_cast<std::uint32_t>(byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3)) &
      0x7fffffffu;
  const std::uint32_t counted = (last_stream + 1) / 2;
  // A burst of twice the 128 concurrent streams, 128 more a second, and the reset that ran dry.
  EXPECT_GT(counted, 2u * 128) << resets << " resets sent";
  EXPECT_LE(counted, 2 * 128 + 128 * seconds + 1) << resets << " resets sent";
  expect_others_served();
  client.read_until(frames::GOAWAY);  // to the end of the connection
  EXPECT_TRUE(client.ended());
}

// The handler of a reset stream is cancelled, and with it the DM exchange: DM sees the
// connection closed long before the exchange's time limit, the exchange is timed but not
// counted as failed, and nothing is logged for the transaction.
TEST_F(HostileCallers, StreamResetWhileWithDmEndsTheDmExchange) {
  ASSERT_NO_FATAL_FAILURE(start());
  const test_support::Labels exchange{
      {"server", "dm"},
      {"mt_id", "dm_wait"},
      {"endpoint", "http://127.0.0.1:" + std::to_string(dm_.port())}};
  RawH2Client client(https_port_);
  ASSERT_TRUE(client.h2());
  const std::string body = v3_body("reset-while-with-dm");
  ASSERT_EQ(client.send(frames::PREFACE + frames::request(1, "POST", "/api/v3/message", true) +
                        frames::data(1, body)),
            RawH2Client::Sent::All);
  ASSERT_TRUE(dm_.wait_for_requests(1));
  ASSERT_EQ(client.send(frames::rst_stream(1)), RawH2Client::Sent::All);
  EXPECT_TRUE(dm_.wait_for_client_closes(1));
  EXPECT_TRUE(test_support::eventually(
      [&] { return metric("aml_proxy_timeouts_seconds_count", exchange) == 1; }));
  EXPECT_EQ(metric("aml_proxy_service_errors_counter", exchange), 0);
  // The access-log line of a request made now comes after anything logged for the transaction.
  ASSERT_EQ(test_support::http_request(port(), "GET", "/flush").status, 404);
  ASSERT_TRUE(test_support::eventually([&] {
    return std::ranges::any_of(gateway_->process().out_lines(), [](const std::string& line) {
      return line.find("GET /flush HTTP/1.1") != std::string::npos;
    });
  }));
  for (const auto& line : gateway_->process().out_lines()) {
    EXPECT_EQ(line.find("reset-while-with-dm"), std::string::npos) << line;
  }
}

}  // namespace
