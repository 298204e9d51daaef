// The HTTP shell of the real binary: routing, the scrape, readiness against simulated DM and
// TARN health endpoints, binding, graceful stop and clients that try to exhaust the server.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "gateway.hpp"
#include "http.hpp"
#include "loopback_server.hpp"

namespace {

using test_support::eventually;
using test_support::regex_escaped;

using namespace std::chrono_literals;
using test_support::Env;
using test_support::Gateway;
using test_support::HttpAnswer;
using test_support::TestServer;

// Upper bound on any wait here, in seconds: the process exit after SIGTERM, the slow-head and
// huge-body loops.
constexpr auto LIMIT = 20s;

// Builds a handler that sleeps for `delay` before it answers. The lambda captures every argument
// by value, so the handler can outlive this call and be copied into each TestServer. A delay
// longer than the gateway's health-check timeout lets a case simulate a back end that is too slow.
TestServer::Handler answering(int status, std::string reason, std::string body,
                              std::string headers = "", std::chrono::milliseconds delay = 0ms) {
  return [=](TestServer::Exchange& exchange) {
    std::this_thread::sleep_for(delay);
    exchange.answer(status, reason, body, headers);
  };
}

// Spaces around '=' in the attribute; the slow TARN case writes it without them, so both spellings
// are expected to count as healthy.
const TestServer::Handler TARN_OK = answering(200, "OK", R"(<TARN InstanceStatus = "Ok"/>)");
const TestServer::Handler DM_OK = answering(200, "OK", "");

// Fixture holding at most one gateway process; the optional stays empty until start() succeeds,
// and each test starts its own gateway.
class Server : public ::testing::Test {
 protected:
  // ASSERT inside a void helper only returns from the helper, so callers wrap start() in
  // ASSERT_NO_FATAL_FAILURE to stop the test when the gateway is not serving. The message shows
  // the process's stderr.
  void start(Env env = test_support::gateway_env()) {
    gateway.emplace(std::move(env));
    ASSERT_TRUE(gateway->serving()) << gateway->process().err();
  }

  // Needs start() to have run: it reads the port of the running gateway.
  HttpAnswer request(std::string_view method, std::string_view path) {
    return test_support::http_request(gateway->port(), method, path);
  }

  // The first line of the gateway's output that contains `text`; "" when none came.
  std::string wait_line(const std::string& text) {
    return test_support::wait_for_line(
        gateway->process(), [&](const std::string& line) { return line.contains(text); });
  }

  // Emplaced by start(); reset only when the fixture is destroyed.
  std::optional<Gateway> gateway;
};

TEST_F(Server, RoutesAnswerWithEmptyBodies) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    std::string method;
    std::string path;
    int status;
  };
  // /live answers 200 to any method shown, while the message routes answer 405 to GET. A trailing
  // slash is not matched, and POST /metrics gets 404 rather than 405.
  const Case cases[] = {
      {"GET", "/live", 200},           {"POST", "/live", 200},          {"HEAD", "/live", 200},
      {"GET", "/api/v1/message", 405}, {"GET", "/api/v3/message", 405}, {"PUT", "/", 405},
      {"GET", "/nowhere", 404},        {"GET", "/live/", 404},          {"POST", "/metrics", 404},
  };
  for (const Case& c : cases) {
    const HttpAnswer answer = request(c.method, c.path);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(answer.body, "") << c.method << " " << c.path;
  }
}

// A scrape reports requests finished before it, so the first GET /metrics cannot see itself and
// shows up only in the second scrape.
TEST_F(Server, ScrapeCountsEveryRequestFromTheNextScrapeOn) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(request("GET", "/x/y").status, 404);
  ASSERT_EQ(request("POST", "/metrics").status, 404);

  const HttpAnswer first = request("GET", "/metrics");
  EXPECT_EQ(first.status, 200);
  // The CRLF on both sides makes the search match a whole header line, with the name in lower
  // case.
  EXPECT_NE(first.head.find("\r\ncontent-type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos)
      << first.head;
  // Both earlier 404s are counted once, the POST to /metrics included, under the path and method
  // as sent.
  for (const std::string series : {R"({endpoint="/x/y",method="GET",status="404"} 1)",
                                   R"({endpoint="/metrics",method="POST",status="404"} 1)"}) {
    EXPECT_NE(first.body.find("\napi_http_requests_total" + series + "\n"), std::string::npos)
        << series << "\n"
        << first.body;
  }
  const std::string scrape_series =
      R"(api_http_requests_total{endpoint="/metrics",method="GET",status="200"})";
  // Searched without a value, so any count of the first scrape itself would fail the check.
  EXPECT_EQ(first.body.find(scrape_series), std::string::npos) << first.body;
  // Routing answered 404 before the middleware replaced the answer; the access log shows that.
  EXPECT_NE(wait_line(R"(\"GET /metrics HTTP/1.1\" 404 )"), "");

  // Now the first scrape is counted once, under status 200.
  const HttpAnswer second = request("GET", "/metrics");
  EXPECT_NE(second.body.find("\n" + scrape_series + " 1\n"), std::string::npos) << second.body;
}

// A simulated back end: a handler behind a loopback server, or nothing listening.
struct Backend {
  // Empty means nothing listens on the back end's port, which gives a refused connection.
  std::optional<TestServer::Handler> handler;
};
const Backend DOWN{};

TEST_F(Server, ReadinessNeedsOneHealthyBackEnd) {
  struct Case {
    std::string name;
    std::vector<Backend> tarns;
    Backend dm;
    int status;
    std::string level;  // of the "Health check" record; empty: no record
    // Each error of the record, in any order, as a regex; "{tarn0}" and "{dm}" stand for the
    // URLs of the first TARN answer and of DM, "{tarn0_port}" and "{dm_port}" for their ports.
    std::vector<std::string> errors;
  };
  // Bytes in the charset that the answer's Content-Type header names, so the case checks how the
  // gateway renders an error body that is not UTF-8.
  const std::string cp1251_unavailable =
      "\xd1\xe5\xf0\xe2\xe8\xf1\x20\xed\xe5\xe4\xee\xf1\xf2\xf3\xef\xe5\xed";
  // Readiness is 200 while at least one back end answers well (record level WARN, "Some services
  // error") and 500 when every one fails (ERRO, "All services error"). The slow TARN waits 1 s
  // against the 200 ms timeout set below.
  const Case cases[] = {
      {"all healthy", {{TARN_OK}, {TARN_OK}}, {DM_OK}, 200, "", {}},
      {"one TARN down, one too slow",
       {DOWN, {answering(200, "OK", R"(<TARN InstanceStatus="Ok"/>)", "", 1s)}},
       {DM_OK},
       200,
       "WARN",
       {"[^;]*port {tarn0_port}[^;]*Connection refused[^;]*", "[^;]*timed out[^;]*"}},
      {"status in the wrong case, DM down",
       {{answering(200, "OK", R"(<TARN InstanceStatus="OK"/>)")}},
       DOWN,
       500,
       "ERRO",
       {"Unexpected TARN status check response text from {tarn0}",
        "[^;]*port {dm_port}[^;]*Connection refused[^;]*"}},
      {"DM error text in windows-1251",
       {{TARN_OK}},
       {answering(503, "Service Unavailable", cp1251_unavailable,
                  "Content-Type: text/plain; charset=windows-1251\r\n")},
       200,
       "WARN",
       {"Http 503 Service Unavailable Сервис недоступен from {dm}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<TestServer>> servers;
    // A DOWN back end gets a free port with no listener; any other starts a TestServer kept in
    // `servers` for the whole case, so its port stays served until the next case.
    const auto port_of = [&](const Backend& backend) {
      if (!backend.handler) return test_support::free_port();
      servers.push_back(std::make_unique<TestServer>(*backend.handler));
      return servers.back()->port();
    };
    std::vector<std::uint16_t> tarn_ports;
    std::string customization;
    // TARN entries are named t1, t2, ... after the count of ports taken so far and joined with
    // commas into the JSON array set below.
    for (const Backend& tarn : c.tarns) {
      tarn_ports.push_back(port_of(tarn));
      customization +=
          (customization.empty() ? "" : ",") +
          test_support::tarn_entry("t" + std::to_string(tarn_ports.size()), tarn_ports.back());
    }
    const std::uint16_t dm_port = port_of(c.dm);
    Env env = test_support::gateway_env();
    env["CUSTOMIZATION_CONFIG"] = "[" + customization + "]";
    env["DM_HOST"] = "127.0.0.1";
    env["DM_HEALTHCHECK_PORT"] = std::to_string(dm_port);
    // 200 ms is short enough to time out the 1 s delayed TARN, yet long enough for the quick
    // answers.
    env["ENDSERVICE_HEALTHCHECK_REQUEST_TIMEOUT_MS"] = "200";
    ASSERT_NO_FATAL_FAILURE(start(env));

    const HttpAnswer answer = request("GET", "/health");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, "");
    // One /health request makes every live back end see exactly one probe, the timed-out one
    // included.
    for (const auto& server : servers) EXPECT_EQ(server->requests().size(), 1u);
    // The check's record, if any, is written before the access-log line of the same request.
    ASSERT_NE(wait_line(R"(\"GET /health HTTP/1.1\" )" + std::to_string(c.status)), "");
    std::string record;
    // The last matching line wins, so a stray earlier record would not be the one checked.
    for (const auto& line : gateway->process().out_lines()) {
      if (line.find("Health check: ") != std::string::npos) record = line;
    }
    // Healthy cases must leave no record at all.
    if (c.level.empty()) {
      EXPECT_EQ(record, "");
      continue;
    }
    std::smatch match;
    // Group 1 is the optional fraction of the duration and group 2 its unit, so the joined error
    // list is group 3.
    ASSERT_TRUE(std::regex_match(
        record, match,
        std::regex(R"(\{"message":"Health check: \d+(\.\d+)?(s|ms|µs|ns)\. )" +
                   std::string(c.level == "WARN" ? "Some" : "All") +
                   R"x( services error: (.*)","level":")x" + c.level +
                   R"(","@timestamp":"[^"]+","v":"1\.45\.0","scope":"health-check"\})")))
        << record;
    std::vector<std::string> errors;
    // Splits on ';': "a;b" yields "a" then "b". The patterns use [^;]* so that no single error
    // spans a separator.
    std::string list = match[3];
    for (std::size_t at; (at = list.find(';')) != std::string::npos; list.erase(0, at + 1)) {
      errors.push_back(list.substr(0, at));
    }
    errors.push_back(list);
    // Counts must match before the any-order search, or one error could satisfy two patterns.
    ASSERT_EQ(errors.size(), c.errors.size()) << record;
    for (std::string pattern : c.errors) {
      // Built inside the loop because tarn_ports[0] exists in every case; the DM URL carries the
      // /readiness path the probe asks for.
      const std::string tarn0 = "http://127.0.0.1:" + std::to_string(tarn_ports[0]) + "/";
      const std::string dm = "http://127.0.0.1:" + std::to_string(dm_port) + "/readiness";
      // URLs are escaped because their dots would otherwise match any character; ports are digits
      // and go in as they are.
      pattern = std::regex_replace(pattern, std::regex(R"(\{tarn0\})"), regex_escaped(tarn0));
      pattern = std::regex_replace(pattern, std::regex(R"(\{tarn0_port\})"),
                                   std::to_string(tarn_ports[0]));
      pattern = std::regex_replace(pattern, std::regex(R"(\{dm\})"), regex_escaped(dm));
      pattern = std::regex_replace(pattern, std::regex(R"(\{dm_port\})"), std::to_string(dm_port));
      EXPECT_TRUE(std::ranges::any_of(
          errors, [&](const std::string& e) { return std::regex_match(e, std::regex(pattern)); }))
          << pattern << "\n"
          << record;
    }
  }
}

// The second process uses the first one's exact address, so its bind must fail.
TEST_F(Server, SecondProcessOnTheSameAddressExits) {
  ASSERT_NO_FATAL_FAILURE(start());
  Env env = test_support::gateway_env();
  env["PROXY_HTTP_ADDR"] = gateway->addr();
  const auto second = test_support::run({GATEWAY_BINARY}, env);
  // Exit status 1, and stderr must be the single line naming the bind error and the variable at
  // fault.
  EXPECT_EQ(second.status, 1);
  const auto error = test_support::bind_failure_error(second, gateway->addr());
  ASSERT_TRUE(error.has_value()) << second.out;
  EXPECT_EQ(second.err, "Error: " + *error + ": PROXY_HTTP_ADDR\n");
  // The failed second start must leave the first gateway serving.
  EXPECT_EQ(request("GET", "/live").status, 200);
}

TEST_F(Server, SigtermLetsARequestInFlightFinish) {
  // DM answers after 1 s, long enough to send SIGTERM while the health request waits on it.
  TestServer dm(answering(200, "OK", "", "", 1s));
  Env env = test_support::gateway_env();
  env["CUSTOMIZATION_CONFIG"] =
      R"([{"mtIds": ["dm"], "extServiceTimeoutMs": 100, "orgIdDefinition": {"constant": 1},
           "dm": {"verdictToStatus": {"HOLD": 2}}}])";
  env["DM_HOST"] = "127.0.0.1";
  env["DM_HEALTHCHECK_PORT"] = std::to_string(dm.port());
  // 3000 ms keeps the 1 s DM answer inside the timeout, so the check succeeds rather than timing
  // out.
  env["ENDSERVICE_HEALTHCHECK_REQUEST_TIMEOUT_MS"] = "3000";
  ASSERT_NO_FATAL_FAILURE(start(env));

  auto answer = std::async(std::launch::async, [&] { return request("GET", "/health"); });
  // SIGTERM goes only after DM has the probe, which guarantees a request is in flight when the
  // stop starts.
  ASSERT_TRUE(dm.wait_for_requests(1));
  gateway->process().signal(SIGTERM);
  // The in-flight request still gets its answer, and then the process exits with status 0 within
  // LIMIT.
  EXPECT_EQ(answer.get().status, 200);
  EXPECT_EQ(gateway->process().wait(LIMIT), 0);
}

// Whether the peer closes the connection within `limit`, reading and dropping what it sends.
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
  // Data read is dropped so that the receive buffer never fills while waiting for the close.
  pollfd waiting{fd, POLLIN, 0};
  char buffer[4096];
  // Ends with false when poll times out (0) or fails (-1), so `limit` is the longest gap allowed
  // between reads.
  while (poll(&waiting, 1, static_cast<int>(limit.count())) > 0) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // EOF or a reset both count as the peer closing; any other recv error counts as not closed.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
  return false;
}

TEST_F(Server, ClientSendingItsHeadSlowlyIsDropped) {
  ASSERT_NO_FATAL_FAILURE(start());
  const int fd = test_support::connect_to(gateway->port());
  ASSERT_GE(fd, 0);
  // The head never ends: after these bytes only 'a's follow into the x-slow value, so no blank
  // line arrives.
  const std::string head = "GET /live HTTP/1.1\r\nhost: 127.0.0.1\r\nx-slow: ";
  bool closed = false;
  const auto deadline = std::chrono::steady_clock::now() + LIMIT;
  // One byte per step, each followed by up to 500 ms of waiting, so the client trickles about two
  // bytes a second until the server closes or LIMIT passes.
  for (std::size_t sent = 0; !closed && std::chrono::steady_clock::now() < deadline; ++sent) {
    const char byte = sent < head.size() ? head[sent] : 'a';
    // A failed send also counts as closed; MSG_NOSIGNAL turns a write to a closed socket into an
    // error instead of SIGPIPE.
    closed = send(fd, &byte, 1, MSG_NOSIGNAL) != 1 || closed_by_peer(fd, 500ms);
  }
  close(fd);
  EXPECT_TRUE(closed);
}

TEST_F(Server, ManyIdleConnectionsDoNotStopServing) {
  constexpr rlim_t WANTED = 10'000;
  constexpr rlim_t SPARE = 200;  // descriptors of the process besides the connections
  // The gateway inherits the limit from this process.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Raises the soft limit toward 10200 but never above the hard limit nor below its current value.
  // With a hard limit of 4096 the soft limit becomes 4096 and `count` 3896.
  limit.rlim_cur = std::max(limit.rlim_cur, std::min(limit.rlim_max, WANTED + SPARE));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  // Leaves SPARE descriptors for this process's own files besides the connections it opens.
  const std::size_t count = std::min(WANTED, limit.rlim_cur - SPARE);
  if (count < WANTED) {
    std::cout << "descriptor limit " << limit.rlim_cur << ": only " << count << " connections\n";
  }
  ASSERT_NO_FATAL_FAILURE(start());

  // Each connection asks once, leaves the answer unread and stays open between requests, as
  // a keep-alive client does. One that never sent a request would be closed at the request
  // head's time limit, and the count below would race that limit on a slow run.
  const std::string ask = "GET /live HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
  std::vector<int> idle;
  std::size_t asked = 0;
  // Stops at the first failed connect or short send, so `asked` shows how far it got.
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = test_support::connect_to(gateway->port());
    if (fd < 0) break;
    idle.push_back(fd);
    if (send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) break;
    ++asked;
  }
  EXPECT_EQ(asked, count);
  // Every accepted connection is an entry under the gateway's /proc fd directory; other
  // descriptors only add to the total, so the check is a lower bound.
  const std::filesystem::path descriptors =
      "/proc/" + std::to_string(gateway->process().pid()) + "/fd";
  EXPECT_TRUE(eventually([&] {
    // Counts the entries from a fresh iterator on each poll by eventually.
    const auto entries = std::distance(std::filesystem::directory_iterator(descriptors), {});
    return static_cast<std::size_t>(entries) >= count;
  })) << "the gateway did not accept every connection";
  // A new connection is still served while all the idle ones stay open.
  EXPECT_EQ(request("GET", "/live").status, 200);
  for (const int fd : idle) close(fd);
}

TEST_F(Server, HugeBodyIsRefusedWithoutBeingBuffered) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Resident size in KiB, so the bound below is 32768 KiB, which is 32 MiB.
  const long rss_before = gateway->process().resident_kib();
  const int fd = test_support::connect_to(gateway->port());
  ASSERT_GE(fd, 0);
  fcntl(fd, F_SETFL, O_NONBLOCK);
  const std::string head =
      "POST /api/v1/message HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: 1073741824\r\n\r\n";
  // The head declares 1 GiB while only 8 MiB (8 << 20 bytes) follow; the server must refuse from
  // the head and not wait for the whole body.
  const std::string outgoing = head + std::string(8 << 20, 'x');
  std::size_t sent = 0;
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + LIMIT;
  // Sends the head and the first megabytes of the body while reading whatever comes back,
  // until the server closes the connection.
  bool open = true;
  while (open && std::chrono::steady_clock::now() < deadline) {
    const bool sending = sent < outgoing.size();
    // Asks for POLLOUT only while bytes remain, so once all is sent poll wakes only for reads.
    pollfd waiting{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (poll(&waiting, 1, 100) <= 0) continue;
    // POLLHUP and POLLERR also lead to recv, which then reports the close as 0 or as an error.
    if (waiting.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
      // Stays open only while data keeps coming or the socket merely has nothing yet (EAGAIN).
      open = n > 0 || (n < 0 && errno == EAGAIN);
    }
    if (open && sending && (waiting.revents & POLLOUT)) {
      // Non-blocking, so a partial send just advances `sent` and the next poll resumes it.
      const ssize_t n = send(fd, outgoing.data() + sent, outgoing.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (errno != EAGAIN) {
        sent = outgoing.size();  // the server stopped reading
      }
    }
  }
  close(fd);
  // The refusal must reach the client before the close, with status 413.
  EXPECT_TRUE(received.starts_with("HTTP/1.1 413 ")) << received;
  const long rss_after = gateway->process().resident_kib();
  // The bound is far below the 1 GiB declared, so the declared length must not be read into
  // memory.
  EXPECT_LT(rss_after - rss_before, 32 * 1024) << rss_before << " KiB -> " << rss_after << " KiB";
}

}  // namespace
