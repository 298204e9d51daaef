// The HTTPS listener of the real binary: its TLS profile, ALPN, HTTP/1.1 and HTTP/2 through the
// same routes, the configurations that switch it off, and HTTP/2 clients that try to exhaust
// the worker. A key and a self-signed certificate are made with `openssl req` for each run.

#include "tls.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "gateway.hpp"
#include "http.hpp"
#include "loopback_server.hpp"
#include "process.hpp"

namespace {

using test_support::eventually;
using test_support::regex_escaped;

using namespace std::chrono_literals;
using test_support::Env;
using test_support::Gateway;
using test_support::RawH2Client;
namespace frames = test_support::frames;

// Upper bound for every external tool run and for the gateway's exit.
constexpr auto LIMIT = 20s;

// Tools get only PATH, not the gateway's variables.
const std::map<std::string, std::string> TOOL_ENV = {{"PATH", "/usr/bin:/bin"}};

test_support::Finished tool(std::vector<std::string> argv) {
  return test_support::run(std::move(argv), TOOL_ENV, LIMIT);
}

const test_support::TlsFiles& files() { return test_support::tls_files(); }

// tls_env must run before url or https_addr, because it chooses https_port. gateway is optional so
// each loop case can emplace a fresh one.
class Tls : public ::testing::Test {
 protected:
  Env tls_env() {
    Env env = test_support::gateway_env();
    // A new free port on every call, so each case in a loop listens on its own HTTPS port.
    https_port = test_support::free_port();
    env["PROXY_HTTPS_ADDR"] = "127.0.0.1:" + std::to_string(https_port);
    env["SSL_KEY_PATH"] = files().path("key.pem");
    env["SSL_CERTIFICATE_PATH"] = files().path("cert.pem");
    return env;
  }

  void start(Env env) {
    // Emplacing destroys any previous Gateway first, which kills it unless it was stopped.
    gateway.emplace(std::move(env));
    // A fatal assertion inside a helper only leaves the helper, so callers wrap start in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(gateway->serving()) << gateway->process().err();
  }

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(https_port) + path;
  }

  std::string https_addr() const { return "127.0.0.1:" + std::to_string(https_port); }

  // `openssl s_client` against the listener with `options`; its standard output and error.
  std::string s_client(const std::vector<std::string>& options) {
    // Both streams are returned because s_client writes handshake details and errors to different
    // ones.
    std::vector<std::string> argv = {"/usr/bin/openssl", "s_client", "-connect", https_addr()};
    argv.insert(argv.end(), options.begin(), options.end());
    const auto finished = tool(argv);
    return finished.out + finished.err;
  }

  // The first line of the gateway's output that matches `pattern`; "" when none came.
  std::string wait_line(const std::regex& pattern) {
    return test_support::wait_for_line(gateway->process(), [&](const std::string& line) {
      return std::regex_search(line, pattern);
    });
  }

  std::uint16_t https_port = 0;
  std::optional<Gateway> gateway;
};

TEST_F(Tls, ServesHttp1AndHttp2ThroughTheSameRoutes) {
  ASSERT_NO_FATAL_FAILURE(start(tls_env()));
  struct Case {
    std::vector<std::string> argv;  // the URL is appended
    std::string path;
    std::string answer_start;  // of the client's output
    std::string access_log;    // what the access log shows of the request
  };
  // -k accepts the self-signed certificate, and -i with -o /dev/stdout puts the status line and
  // headers first on standard output.
  const std::vector<std::string> curl = {"/usr/bin/curl", "-sk", "-i", "-o", "/dev/stdout"};
  const auto with = [](std::vector<std::string> argv, std::vector<std::string> more) {
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  };
  // The access-log texts are literal, with JSON-escaped quotes. regex_escaped turns them into
  // patterns at the point of use.
  const Case cases[] = {
      {with(curl, {"--http1.1"}), "/live", "HTTP/1.1 200 OK\r\n",
       R"(\"GET /live HTTP/1.1\" 200 0 )"},
      {with(curl, {"--http2"}), "/live", "HTTP/2 200 \r\n", R"(\"GET /live HTTP/2.0\" 200 0 )"},
      {with(curl, {"--http2", "-X", "POST"}), "/live?x=1", "HTTP/2 200 \r\n",
       R"(\"POST /live?x=1 HTTP/2.0\" 200 0 )"},
      {with(curl, {"--http2"}), "/api/v1/message", "HTTP/2 405 \r\n",
       R"(\"GET /api/v1/message HTTP/2.0\" 405 0 )"},
      {with(curl, {"--http2", "-I"}), "/nowhere", "HTTP/2 404 \r\n",
       R"(\"HEAD /nowhere HTTP/2.0\" 404 0 )"},
      {{"/usr/bin/nghttp", "-n", "-v"}, "/metrics", "", R"(\"GET /metrics HTTP/2.0\" 404 0 )"},
  };
  for (const Case& c : cases) {
    // argv.back() is the protocol flag for curl, or "-v" for nghttp.
    SCOPED_TRACE(c.path + " with " + c.argv.back());
    // The URL always comes last on the command line.
    const auto answer = tool(with(c.argv, {url(c.path)}));
    EXPECT_EQ(answer.status, 0) << answer.err;
    EXPECT_TRUE(answer.out.starts_with(c.answer_start)) << answer.out;
    EXPECT_NE(wait_line(std::regex(regex_escaped(c.access_log))), "");
  }
  // The scrape is the metrics middleware's answer, over HTTP/2 as well, and counts the
  // requests of both protocols.
  const auto scrape = tool(with(curl, {"--http2", url("/metrics")}));
  // Each series is wrapped in newlines so it matches a whole line. The chosen triples each occur
  // in exactly one case above, hence the count 1.
  EXPECT_TRUE(scrape.out.starts_with("HTTP/2 200 \r\n")) << scrape.out;
  for (const std::string series : {R"({endpoint="/live",method="POST",status="200"} 1)",
                                   R"({endpoint="/api/v1/message",method="GET",status="405"} 1)",
                                   R"({endpoint="/nowhere",method="HEAD",status="404"} 1)"}) {
    EXPECT_NE(scrape.out.find("\napi_http_requests_total" + series + "\n"), std::string::npos)
        << series << "\n"
        << scrape.out;
  }
}

// When offered, h2 wins whatever the client's order. An unknown protocol alone gets no ALPN rather
// than a refused handshake.
TEST_F(Tls, AlpnPrefersHttp2) {
  ASSERT_NO_FATAL_FAILURE(start(tls_env()));
  struct Case {
    std::string offered;  // empty: no ALPN extension
    std::string outcome;
  };
  const Case cases[] = {
      {"h2", "ALPN protocol: h2"},          {"http/1.1", "ALPN protocol: http/1.1"},
      {"http/1.1,h2", "ALPN protocol: h2"}, {"spdy/3,http/1.1", "ALPN protocol: http/1.1"},
      {"spdy/3", "No ALPN negotiated"},     {"", "No ALPN negotiated"},
  };
  for (const Case& c : cases) {
    // An empty offer sends no -alpn option at all.
    const std::string out = c.offered.empty() ? s_client({}) : s_client({"-alpn", c.offered});
    EXPECT_NE(out.find(c.outcome), std::string::npos) << c.offered << "\n" << out;
  }
}

TEST_F(Tls, ServerProfileAllowsTls12Only) {
  ASSERT_NO_FATAL_FAILURE(start(tls_env()));
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string outcome;
  };
  // In the cipher case the client lists AES128-SHA first, yet the ECDHE-GCM suite is chosen.
  const Case cases[] = {
      {"TLS 1.3 is refused", {"-tls1_3"}, "alert protocol version"},
      {"TLS 1.2 is accepted", {"-tls1_2"}, "Protocol  : TLSv1.2"},
      {"the server's cipher order wins",
       {"-tls1_2", "-cipher", "AES128-SHA:ECDHE-RSA-AES128-GCM-SHA256"},
       "Cipher is ECDHE-RSA-AES128-GCM-SHA256"},
      {"DHE uses ffdhe2048",
       {"-tls1_2", "-cipher", "DHE-RSA-AES256-GCM-SHA384"},
       "Server Temp Key: DH, 2048 bits"},
      {"a suite outside the profile is refused",
       {"-tls1_2", "-cipher", "AES128-CCM"},
       "alert handshake failure"},
  };
  for (const Case& c : cases) {
    const std::string out = s_client(c.options);
    EXPECT_NE(out.find(c.outcome), std::string::npos) << c.name << "\n" << out;
  }
}

// Each broken TLS setting must leave the gateway running on plain HTTP with the HTTPS port closed,
// after one ERRO record.
TEST_F(Tls, UnusableConfigurationLeavesThePlainListener) {
  struct Case {
    std::string name;
    std::function<void(Env&)> change;
    std::string error;  // regex of the record's "error"
  };
  // When both paths are unset, the certificate error is reported, so the certificate variable is
  // read first.
  const Case cases[] = {
      {"key path unset", [](Env& env) { env.erase("SSL_KEY_PATH"); },
       "Unable to init SSL config\\. Environment variable SSL_KEY_PATH is missing"},
      {"both unset: the certificate is read first",
       [](Env& env) {
         env.erase("SSL_KEY_PATH");
         env.erase("SSL_CERTIFICATE_PATH");
       },
       "Unable to init SSL config\\. Environment variable SSL_CERTIFICATE_PATH is missing"},
      {"key file missing", [](Env& env) { env["SSL_KEY_PATH"] = files().path("absent.pem"); },
       "Unable to set SSL Key file\\. error:[0-9A-F]{8}:.*No such file or directory.*"},
      {"key file holds no key", [](Env& env) { env["SSL_KEY_PATH"] = files().path("not_pem.txt"); },
       "Unable to set SSL Key file\\. error:[0-9A-F]{8}:.+"},
      {"certificate file holds no certificate",
       [](Env& env) { env["SSL_CERTIFICATE_PATH"] = files().path("key.pem"); },
       "Unable to set SSL Certificate file\\. error:[0-9A-F]{8}:.*no start line.*"},
      {"certificate of another key",
       [](Env& env) { env["SSL_CERTIFICATE_PATH"] = files().path("other_cert.pem"); },
       "Unable to set SSL Certificate file\\. error:[0-9A-F]{8}:.*key values mismatch.*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = tls_env();
    c.change(env);
    ASSERT_NO_FATAL_FAILURE(start(env));
    // The record is anchored at both ends and has no "scope" field. Each case's `error` is already
    // a regex, unlike the access-log texts.
    const std::regex record(
        R"(^\{"message":"HTTPS endpoint disabled, due to error or misconfiguration","level":"ERRO","@timestamp":"[^"]+","v":"1\.45\.0","error":")" +
        c.error + R"("\}$)");
    EXPECT_NE(wait_line(record), "") << gateway->process().out();
    EXPECT_EQ(test_support::http_request(gateway->port(), "GET", "/live").status, 200);
    // connect_to returns -1 when the connection is refused, which is the expected outcome here.
    const int https = test_support::connect_to(https_port);
    EXPECT_LT(https, 0) << "the HTTPS port accepts connections";
    if (https >= 0) close(https);
    // Stopping each case leaves no process holding ports when the next case starts.
    EXPECT_EQ(gateway->stop(), 0);
  }
}

TEST_F(Tls, BindFailureOfTheHttpsListenerEndsTheProcess) {
  Env env = tls_env();
  // Something else listens on the HTTPS address already.
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(https_port);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  env["PROXY_HTTP_ADDR"] = "127.0.0.1:" + std::to_string(test_support::free_port());

  // run is called directly rather than through Gateway, since the process is expected to exit by
  // itself.
  const auto finished = test_support::run({GATEWAY_BINARY}, env);
  // The port is held until the gateway has finished.
  close(taken);
  EXPECT_EQ(finished.status, 1);
  const auto error = test_support::bind_failure_error(finished, https_addr());
  ASSERT_TRUE(error.has_value()) << finished.out;
  // The exit line is the system error text taken from the log record, followed by the variable
  // name.
  EXPECT_EQ(finished.err, "Error: " + *error + ": PROXY_HTTPS_ADDR\n");
}

TEST_F(Tls, ManyConcurrentStreamsOnOneConnectionAreAnswered) {
  ASSERT_NO_FATAL_FAILURE(start(tls_env()));
  // More streams at once than the server allows open: the rest wait for their turn.
  const auto load = tool({"/usr/bin/h2load", "-n", "3000", "-c", "1", "-m", "500", url("/live")});
  EXPECT_NE(load.out.find("requests: 3000 total, 3000 started, 3000 done, 3000 succeeded"),
            std::string::npos)
      << load.out << load.err;
  EXPECT_NE(load.out.find("status codes: 3000 2xx"), std::string::npos) << load.out;
}

TEST_F(Tls, GracefulStopSendsGoawayAndFinishesTheStreamInFlight) {
  using test_support::TestServer;
  TestServer dm([](TestServer::Exchange& exchange) {
    std::this_thread::sleep_for(1s);
    exchange.answer(200, "OK", "");
  });
  Env env = tls_env();
  env["CUSTOMIZATION_CONFIG"] =
      R"([{"mtIds": ["dm"], "extServiceTimeoutMs": 100, "orgIdDefinition": {"constant": 1},
           "dm": {"verdictToStatus": {"HOLD": 2}}}])";
  env["DM_HOST"] = "127.0.0.1";
  env["DM_HEALTHCHECK_PORT"] = std::to_string(dm.port());
  // A 3 s health-check timeout outlasts the 1 s delay, so the stream ends with 200, not a timeout.
  env["ENDSERVICE_HEALTHCHECK_REQUEST_TIMEOUT_MS"] = "3000";
  ASSERT_NO_FATAL_FAILURE(start(env));

  // Runs asynchronously so the request is still open when the signal is sent.
  auto answer = std::async(std::launch::async, [&] {
    return tool({"/usr/bin/nghttp", "-v", url("/health")});
  });
  // Once DM has seen the request, the stream is inside the gateway, and only then is SIGTERM sent.
  ASSERT_TRUE(dm.wait_for_requests(1));
  gateway->process().signal(SIGTERM);
  const auto finished = answer.get();
  // The GOAWAY comes first, then the answer of the stream it let finish.
  EXPECT_TRUE(std::regex_search(
      finished.out, std::regex(R"(recv GOAWAY frame[^]*recv \(stream_id=\d+\) :status: 200)")))
      << finished.out;
  // The gateway must also exit with status 0 within LIMIT after finishing the stream.
  EXPECT_EQ(gateway->process().wait(LIMIT), 0);
}

// Each case floods one TLS HTTP/2 connection with one kind of frame. The server must then either
// close it or stop reading it, keep serving other clients, and grow by less than 64 MiB.
TEST_F(Tls, FloodingClientsDoNotExhaustTheWorker) {
  struct Case {
    std::string name;
    // The frames of round `n` (from 0).
    std::function<std::string(std::uint32_t n)> round;
    bool closed;  // whether the server ends the connection (else it stops taking frames)
  };
  // Client-initiated stream ids must be odd and rising: round 0 uses 1, round 1 uses 3.
  const auto stream = [](std::uint32_t n) { return 1 + 2 * n; };
  const Case cases[] = {
      {"SETTINGS never acknowledged", [](std::uint32_t) { return frames::settings(); }, true},
      {"PING never answered", [](std::uint32_t) { return frames::ping(); }, true},
      {"streams reset at once",
       [&](std::uint32_t n) {
         return frames::get(stream(n), "/live") + frames::rst_stream(stream(n));
       },
       true},
      {"streams whose answers are never read",
       [&](std::uint32_t n) { return frames::get(stream(n), "/metrics"); }, false},
  };
  constexpr std::size_t BATCH = 256;           // rounds per write
  // 64 << 20 is 67,108,864 bytes.
  constexpr std::size_t MAX_BYTES = 64 << 20;  // the most one client sends
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start(tls_env()));
    const long rss_before = gateway->process().resident_kib();
    auto client = std::make_unique<RawH2Client>(https_port);
    ASSERT_TRUE(client->h2());
    // The connection preface must precede all frames.
    ASSERT_EQ(client->send(frames::PREFACE), RawH2Client::Sent::All);
    RawH2Client::Sent sent = RawH2Client::Sent::All;
    std::size_t bytes = 0;
    const auto deadline = std::chrono::steady_clock::now() + LIMIT;
    // n is never reset, so stream ids keep rising across batches: the first batch uses 1 to 511.
    // The loop ends when a send is cut short, the byte cap is reached or time runs out.
    for (std::uint32_t n = 0; sent == RawH2Client::Sent::All && bytes < MAX_BYTES &&
                              std::chrono::steady_clock::now() < deadline;) {
      std::string batch;
      for (std::size_t i = 0; i < BATCH; ++i) batch += c.round(n++);
      sent = client->send(batch);
      bytes += batch.size();
    }
    // If the cap or deadline ended the loop, sent is still All and this check fails.
    EXPECT_EQ(sent, c.closed ? RawH2Client::Sent::Closed : RawH2Client::Sent::Blocked)
        << bytes << " bytes sent";
    // While the flooding connection is still open, others are served.
    const auto answer = tool(
        {"/usr/bin/curl", "-sk", "--http2", "-o", "/dev/null", "-w", "%{http_code}", url("/live")});
    EXPECT_EQ(answer.out, "200");
    const long rss_after = gateway->process().resident_kib();
    // resident_kib reports KiB, so 64 * 1024 is 64 MiB.
    EXPECT_LT(rss_after - rss_before, 64 * 1024) << rss_before << " KiB -> " << rss_after << " KiB";
    // Closing the flooding connection first lets stop end the gateway cleanly.
    client.reset();
    EXPECT_EQ(gateway->stop(), 0);
  }
}

}  // namespace
