#include "backends/health_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <regex>
#include <thread>

#include "http_test_server.hpp"
#include "platform/log/capture.hpp"

namespace zu_drel_antifraud_gateway::backends {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::log::Capture;
using Lines = std::vector<std::string>;

constexpr auto LIMIT = 5000ms;

TestServer::Handler answering(int status, std::string reason, std::string body,
                              std::chrono::milliseconds delay = 0ms) {
  return [=](TestServer::Exchange& exchange) {
    std::this_thread::sleep_for(delay);
    exchange.answer(status, reason, body);
  };
}

const TestServer::Handler TARN_OK = answering(200, "OK", R"(<TARN InstanceStatus = "Ok"/>)");

class HealthCheck : public ::testing::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto result = run_task(io, std::move(task));
    EXPECT_TRUE(result.has_value()) << "the check did not finish";
    return result ? std::move(*result) : T();
  }

  // The records with the elapsed time replaced by "{elapsed}".
  static Lines records(const Capture& capture) {
    Lines lines = capture.lines();
    for (auto& line : lines) {
      line = std::regex_replace(line, std::regex("Health check: [^ ]+\\. "),
                                "Health check: {elapsed}. ");
    }
    return lines;
  }

  static std::string record(std::string_view level, std::string_view message) {
    return R"({"message":")" + std::string(message) + R"(","level":")" + std::string(level) +
           R"(","@timestamp":"1970-01-01T00:00:00Z","scope":"health-check"})";
  }

  asio::io_context io;
  platform::http::Client client =
      platform::http::Client::create(io, {.connect_timeout = 1000ms}).value();
};

TEST_F(HealthCheck, DmIsHealthyOnStatus200Only) {
  struct Case {
    TestServer::Handler handler;
    std::string error;  // "{url}" stands for the probed URL; empty: healthy
  };
  const Case cases[] = {
      {answering(200, "OK", "whatever"), ""},
      {answering(204, "No Content", ""), "Http 204 No Content  from {url}"},
      {answering(503, "Service Unavailable", "down"),
       "Http 503 Service Unavailable down from {url}"},
  };
  for (const Case& c : cases) {
    TestServer dm(c.handler);
    const std::string url = dm.url("/readiness");
    SCOPED_TRACE(c.error);
    const ProbeResult result = run(dm_health_check(client, url, LIMIT));
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      EXPECT_EQ(result, std::unexpected(std::regex_replace(c.error, std::regex("\\{url\\}"), url)));
    }
    ASSERT_EQ(dm.requests().size(), 1u);
    EXPECT_THAT(dm.requests()[0], ::testing::StartsWith("GET /readiness HTTP/1.1\r\n"));
  }
}

TEST_F(HealthCheck, TarnIsHealthyWhenItReportsOk) {
  struct Case {
    TestServer::Handler handler;
    std::string error;  // "{url}" stands for the answer's URL; empty: healthy
  };
  const Case cases[] = {
      {TARN_OK, ""},
      {answering(200, "OK", "<TARN InstanceStatus=\"Ok\"\n/>"), ""},
      {answering(200, "OK", R"(<TARN InstanceStatus="OK"/>)"),
       "Unexpected TARN status check response text from {url}"},
      {answering(200, "OK", ""), "Unexpected TARN status check response text from {url}"},
      {answering(500, "Internal Server Error", "<Error/>"),
       "Http 500 Internal Server Error <Error/> from {url}"},
  };
  for (const Case& c : cases) {
    TestServer tarn(c.handler);
    const std::string url = "http://127.0.0.1:" + std::to_string(tarn.port());
    SCOPED_TRACE(c.error);
    const ProbeResult result = run(tarn_health_check(client, url, LIMIT));
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      EXPECT_EQ(result,
                std::unexpected(std::regex_replace(c.error, std::regex("\\{url\\}"), url + "/")));
    }
    ASSERT_EQ(tarn.requests().size(), 1u);
    const std::string request = tarn.requests()[0];
    EXPECT_THAT(request, ::testing::StartsWith("POST / HTTP/1.1\r\n"));
    EXPECT_THAT(request, ::testing::HasSubstr("\r\ncontent-type: text/xml\r\n"));
    EXPECT_THAT(request, ::testing::EndsWith(
                             "\r\n\r\n<TARN Version=\"1\" Message=\"StatusRequest\"></TARN>"));
  }
}

TEST_F(HealthCheck, ProbeFailureCarriesTheClientsText) {
  std::string url;
  {
    TestServer gone(TARN_OK);
    url = gone.url("/readiness");
  }
  const ProbeResult result = run(dm_health_check(client, url, LIMIT));
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), ::testing::HasSubstr("Connection refused"));
}

TEST_F(HealthCheck, ReadyWhileAnyBackEndIsHealthy) {
  TestServer dm(answering(200, "OK", ""));
  TestServer tarn_a(TARN_OK);
  TestServer tarn_b(answering(503, "Service Unavailable", ""));
  {
    Capture capture;
    EXPECT_EQ(run(readiness_check(client, {tarn_a.url("")}, dm.url("/readiness"), LIMIT)), 200);
    EXPECT_EQ(capture.lines(), Lines{});
  }
  Capture capture;
  EXPECT_EQ(
      run(readiness_check(client, {tarn_a.url(""), tarn_b.url("")}, dm.url("/readiness"), LIMIT)),
      200);
  EXPECT_EQ(records(capture),
            Lines{record("WARN",
                         "Health check: {elapsed}. Some services error: Http 503 Service "
                         "Unavailable  from " +
                             tarn_b.url("/"))});
}

TEST_F(HealthCheck, NotReadyWhenEveryBackEndFailsErrorsInFinishingOrder) {
  // The TARN probe starts first and finishes last.
  TestServer tarn(answering(500, "Internal Server Error", "", 300ms));
  TestServer dm(answering(204, "No Content", ""));
  Capture capture;
  EXPECT_EQ(run(readiness_check(client, {tarn.url("")}, dm.url("/readiness"), LIMIT)), 500);
  EXPECT_EQ(records(capture),
            Lines{record("ERRO",
                         "Health check: {elapsed}. All services error: Http 204 No Content "
                         " from " +
                             dm.url("/readiness") + ";Http 500 Internal Server Error  from " +
                             tarn.url("/"))});
}

TEST_F(HealthCheck, WithoutTarnReadinessIsDmAlone) {
  TestServer dm(answering(503, "Service Unavailable", ""));
  Capture capture;
  EXPECT_EQ(run(readiness_check(client, {}, dm.url("/readiness"), LIMIT)), 500);
  EXPECT_EQ(records(capture),
            Lines{record("ERRO",
                         "Health check: {elapsed}. All services error: Http 503 Service "
                         "Unavailable  from " +
                             dm.url("/readiness"))});
}

TEST(FormatElapsed, LargestUnitWithTheFractionTrimmed) {
  const std::pair<std::chrono::nanoseconds, std::string_view> cases[] = {
      {0ns, "0ns"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1µs"},
      {1500ns, "1.5µs"},
      {820us, "820µs"},
      {1001ns, "1.001µs"},
      {10ms, "10ms"},
      {951204us, "951.204ms"},
      {std::chrono::nanoseconds(951'204'001), "951.204001ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {std::chrono::nanoseconds(1'000'000'001), "1.000000001s"},
      {61s, "61s"},
  };
  for (const auto& [elapsed, text] : cases) {
    EXPECT_EQ(format_elapsed(elapsed), text) << elapsed.count();
  }
}

}  // namespace
}  // namespace zu_drel_antifraud_gateway::backends
