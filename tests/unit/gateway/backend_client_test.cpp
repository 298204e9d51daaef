// The DM and TARN clients against a loopback back end: what they send, how they read or
// reject the answer, and what they log and count on the way.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <sstream>
#include <thread>

#include "backends/dm_client.hpp"
#include "backends/tarn_client.hpp"
#include "drel/tarn/raw_message.hpp"
#include "http_test_server.hpp"
#include "platform/log/capture.hpp"
#include "series_lines.hpp"

namespace zu_drel_antifraud_gateway {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using namespace std::chrono_literals;
using drel::message::InnerMessage;
using ::testing::AllOf;
using ::testing::Eq;
using ::testing::Field;
using ::testing::Matcher;
using Lines = std::vector<std::string>;

constexpr auto LIMIT = 5000ms;  // for exchanges that are not about time limits
// The trace key some failure records carry; each case puts it where its record has it, since
// records compare as whole strings.
constexpr std::string_view NO_STACK = R"(,"stack_trace":"disabled backtrace")";

// Builds a handler that answers after `delay`; the delay lets a shorter client limit expire before
// the answer is sent.
TestServer::Handler answering(int status, std::string reason, std::string body,
                              std::chrono::milliseconds delay = 0ms) {
  return [=](TestServer::Exchange& exchange) {
    std::this_thread::sleep_for(delay);
    exchange.answer(status, reason, body);
  };
}

// Never answers: the exchange ends by its time limit or by being abandoned.
void silent(TestServer::Exchange&) {}

// Sends the head and the first bytes of a body, then falls silent.
void stalling(TestServer::Exchange& exchange) {
  // The head promises 100 bytes but fewer follow, so the client keeps waiting for the body until
  // its time limit.
  exchange.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<TARN><INTER");
}

// One byte beyond what the clients accept by default.
const std::string OVERSIZED(http::DEFAULT_MAX_BODY_BYTES + 1, ' ');

// A record written through the clients' logger; `keys` are the record's own, each with its
// leading comma.
std::string record(std::string_view level, std::string_view message, std::string_view keys) {
  // The keys come in a fixed order, scope and tx_id from the fixture's logger, because records are
  // compared as whole strings.
  return R"({"message":")" + std::string(message) + R"(","level":")" + std::string(level) +
         R"(","@timestamp":"1970-01-01T00:00:00Z","scope":"backend","tx_id":"tx-1")" +
         std::string(keys) + "}";
}

// The exchanges borrow the message: callers keep it in a named local while they run.
InnerMessage message_of_type(std::string mt_id) {
  // Only Channel is an attribute; the DM document leaves it out, while the TARN document is built
  // from the whole message.
  return InnerMessage{.message_type_id = std::move(mt_id),
                      .message_id = "tx-1",
                      .org_id = 7,
                      .unix_timestamp_ms = 1700000000000,
                      .timezone_id = "UTC",
                      .attributes = {{"Channel", "web"}},
                      .payload = {{"amount", 10.5}, {"pan", "4111"}}};
}

template <class T>
Matcher<const std::expected<T, error::Error>&> succeeds_with(T value) {
  // Projects a successful outcome to a pointer to its value and a failed one to null, which
  // Pointee never matches, so any failure fails the matcher.
  return ::testing::ResultOf(
      [](const std::expected<T, error::Error>& outcome) -> const T* {
        return outcome ? &*outcome : nullptr;
      },
      ::testing::Pointee(Eq(std::move(value))));
}

// Matches an outcome that failed with an error of type E matching `m`.
template <class E, class T>
Matcher<const std::expected<T, error::Error>&> fails_with(Matcher<const E&> m) {
  // Projects to the error or to null, then VariantWith checks that the error holds alternative E
  // before applying m.
  return ::testing::ResultOf(
      [](const std::expected<T, error::Error>& outcome) -> const error::Error* {
        return outcome ? nullptr : &outcome.error();
      },
      ::testing::Pointee(::testing::VariantWith<E>(m)));
}

template <class T>
Matcher<const std::expected<T, error::Error>&> times_out() {
  // A transport failure of kind Timeout, whatever its text.
  return fails_with<error::HttpClientError, T>(
      Field(&error::HttpClientError::error,
            Field(&http::ClientError::kind, http::ClientError::Kind::Timeout)));
}

template <class T>
Matcher<const std::expected<T, error::Error>&> too_large() {
  // The client's body limit appears in the text; OVERSIZED is one byte over it.
  return fails_with<error::HttpClientError, T>(
      Field(&error::HttpClientError::error,
            AllOf(Field(&http::ClientError::kind, http::ClientError::Kind::Other),
                  Field(&http::ClientError::text, "Response body larger than 1048576 bytes"))));
}

template <class T>
Matcher<const std::expected<T, error::Error>&> status_error(std::uint16_t status,
                                                            std::string text) {
  // A status failure keeps both the status and the body text of the answer.
  return fails_with<error::HttpStatusError, T>(Field(
      &error::HttpStatusError::response, AllOf(Field(&backends::NaiveResponse::status, status),
                                               Field(&backends::NaiveResponse::text, text))));
}

// What one exchange leaves behind: its records and its metric series.
struct Traces {
  // The series without buckets and sums, which depend on the time taken.
  Lines series() const { return series_lines(registry); }

  // Collects the records written while this Traces lives.
  platform::log::Capture capture;
  platform::metrics::Registry registry;
  // Declared after registry, which it is built from; value() throws if the metrics cannot be
  // created.
  std::shared_ptr<const metrics::AppMetrics> metrics =
      metrics::create_app_metrics(registry).value();
};

// The records an exchange leaves: `expected`, if any, with "{error}" standing for the text of
// the exchange's failure.
Lines records_of(std::string_view expected, const error::Error* failure) {
  if (expected.empty()) return {};
  std::string line(expected);
  // 7 is the length of {error}; the marker is replaced only when there is a failure, otherwise it
  // stays in the expected text.
  if (const auto at = line.find("{error}"); at != std::string::npos && failure != nullptr) {
    line.replace(at, 7, error::to_string(*failure));
  }
  return {line};
}

// The series an exchange leaves: its timing, and its failure when `counted`.
Lines exchange_series(std::string_view server, std::string_view mt_id, std::string_view url,
                      bool counted) {
  const std::string labels = R"({server=")" + std::string(server) + R"(",mt_id=")" +
                             std::string(mt_id) + R"(",endpoint=")" + std::string(url) + "\"}";
  Lines lines;
  // The error counter appears only for counted failures, while every exchange, failed or not, adds
  // one timing count.
  if (counted) lines.push_back("aml_proxy_service_errors_counter" + labels + " 1");
  lines.push_back("aml_proxy_timeouts_seconds_count" + labels + " 1");
  return lines;
}

class BackendClient : public ::testing::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> task) {
    // An exchange that never completes yields an unexpected TextError, so the case fails without
    // touching an empty result; T must be an expected type.
    auto result = run_task(io, std::move(task));
    EXPECT_TRUE(result.has_value()) << "the exchange did not finish";
    return result ? std::move(*result) : T(std::unexpected(error::TextError{"unfinished"}));
  }

  // Runs the event loop until `done` holds, for at most 10 s.
  bool run_until(const std::function<bool()>& done) {
    // run_for leaves the context stopped once it runs out of work, and a stopped context runs
    // nothing until restarted.
    io.restart();
    // At most 1000 slices of 10 ms, checking done between them.
    for (int i = 0; i < 1000 && !done(); ++i) io.run_for(10ms);
    return done();
  }

  // Starts `exchange` against `server` (silent), destroys the client while the exchange waits
  // for the answer, and checks that the exchange is gone without a word.
  template <typename T>
  void abandon(TestServer& server, asio::awaitable<T> exchange, const Traces& traces) {
    // Its destructor marks the coroutine frame as gone, whether the task finished or was destroyed
    // unfinished.
    struct Flag {
      bool* set;
      ~Flag() { *set = true; }
    };
    bool destroyed = false;
    bool finished = false;
    // The exchange moves into a detached coroutine, so only the io_context holds it.
    asio::co_spawn(
        io,
        [&, task = std::move(exchange)]() mutable -> asio::awaitable<void> {
          Flag flag{&destroyed};
          co_await std::move(task);
          finished = true;
        },
        asio::detached);
    // Waits until the request reached the server, so the exchange is awaiting the answer when the
    // client goes.
    ASSERT_TRUE(run_until([&] { return !server.requests().empty(); }));
    // Destroying the client must end the pending exchange by destroying its frame rather than
    // resuming it.
    client.reset();
    EXPECT_TRUE(run_until([&] { return destroyed; }));
    // The frame went away without resuming past the await, and nothing was logged.
    EXPECT_FALSE(finished);
    EXPECT_EQ(traces.capture.lines(), Lines{});
  }

  asio::io_context io;
  // Declared after io, which the client is created on.
  std::unique_ptr<http::Client> client =
      std::make_unique<http::Client>(http::Client::create(io, {.connect_timeout = 1000ms}).value());
  // Adds the scope and tx_id keys that record() expects in every line.
  platform::log::Logger logger =
      platform::log::Logger().child({{"scope", "backend"}, {"tx_id", "tx-1"}});
};

using DmClient = BackendClient;
using TarnClient = BackendClient;

TEST_F(DmClient, PostsTheV3DocumentWithoutAttributesToTheUrlAsConfigured) {
  Traces traces;
  TestServer dm(answering(200, "OK",
                          R"({"messageId":"1","verdict":"OK","unixTimestampMs":0,)"
                          R"("score":0})"));
  // Kept in a named local because the exchange borrows the message.
  const InnerMessage message = message_of_type("P2P");
  const std::string url = dm.url("/s?v=3");
  const auto outcome =
      run(backends::request_dm(LIMIT, message, url, *client, *traces.metrics, logger));
  EXPECT_TRUE(outcome.has_value()) << error::to_string(outcome.error());
  ASSERT_EQ(dm.requests().size(), 1u);
  const std::string request = dm.requests()[0];
  // The path and query are sent as configured.
  EXPECT_THAT(request, ::testing::StartsWith("POST /s?v=3 HTTP/1.1\r\n"));
  EXPECT_THAT(request, ::testing::HasSubstr("\r\nContent-Type: application/json\r\n"));
  // The body has a fixed key order, carries no attributes and passes the payload through as JSON.
  EXPECT_THAT(request, ::testing::EndsWith("\r\n\r\n"
                                           R"({"messageTypeId":"P2P","orgId":7,"messageId":"tx-1",)"
                                           R"("unixTimestampMs":1700000000000,"timezoneId":"UTC",)"
                                           R"("payload":{"amount":10.5,"pan":"4111"}})"));
}

TEST_F(DmClient, ReadsTheAnswerOrLogsAndCountsTheFailure) {
  using Outcome = std::expected<drel::dm::DmInnerResponse, error::Error>;
  struct Case {
    std::string name;
    TestServer::Handler handler;
    std::chrono::milliseconds timeout;
    Matcher<const Outcome&> outcome;
    std::string record;        // "{error}" stands for the failure's text; empty: none
    std::size_t requests = 1;  // that reach the back end
  };
  // What the first case's answer must read as; other fields keep their defaults.
  drel::dm::DmInnerResponse block;
  block.message_id = "1";
  block.verdict = drel::dm::TxVerdict::Block;
  block.score = 900;
  // A 204 with an empty body fails JSON parsing like any empty answer, and a zero limit expires
  // before the request goes out, so the server sees none.
  const Case cases[] = {
      {"verdict",
       answering(200, "OK",
                 R"({"messageId":"1","verdict":"BLOCK","unixTimestampMs":0,"score":900})"),
       LIMIT, succeeds_with(block), ""},
      {"empty answer", answering(204, "No Content", ""), LIMIT,
       fails_with<error::JsonError, drel::dm::DmInnerResponse>(Field(
           &error::JsonError::error,
           Field(&platform::json::Error::text, "EOF while parsing a value at line 1 column 0"))),
       record("ERRO", "DM response parsing error: ", R"(,"error":"{error}")")},
      {"unavailable", answering(503, "Service Unavailable", "busy"), LIMIT,
       status_error<drel::dm::DmInnerResponse>(503, "busy"),
       record("ERRO", "Http code 503 Service Unavailable DM response",
              std::string(NO_STACK) + R"(,"status":"503")")},
      {"late answer",
       answering(200, "OK", R"({"messageId":"1","verdict":"OK","unixTimestampMs":0,"score":0})",
                 500ms),
       50ms, times_out<drel::dm::DmInnerResponse>(),
       record("ERRO", "DM request error", R"(,"error":"{error}")" + std::string(NO_STACK))},
      {"oversized answer", answering(200, "OK", OVERSIZED), LIMIT,
       too_large<drel::dm::DmInnerResponse>(),
       record("ERRO", "DM request error", R"(,"error":"{error}")" + std::string(NO_STACK))},
      {"answer that stalls", stalling, 50ms, times_out<drel::dm::DmInnerResponse>(),
       record("ERRO", "DM request error", R"(,"error":"{error}")" + std::string(NO_STACK))},
      {"no time at all", answering(200, "OK", ""), 0ms, times_out<drel::dm::DmInnerResponse>(),
       record("ERRO", "DM request error", R"(,"error":"{error}")" + std::string(NO_STACK)), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh traces and server per case, so records and series belong to this exchange only.
    Traces traces;
    TestServer dm(c.handler);
    const std::string url = dm.url("/score");
    const InnerMessage message = message_of_type("P2P");
    const Outcome outcome =
        run(backends::request_dm(c.timeout, message, url, *client, *traces.metrics, logger));
    EXPECT_THAT(outcome, c.outcome);
    EXPECT_EQ(traces.capture.lines(), records_of(c.record, outcome ? nullptr : &outcome.error()));
    // The DM client counts every failed exchange as an error.
    EXPECT_EQ(traces.series(), exchange_series("dm", "P2P", url, !outcome.has_value()));
    EXPECT_EQ(dm.requests().size(), c.requests);
  }
}

TEST_F(TarnClient, PostsTheDocumentOfTheMessageToTheUrlAsConfigured) {
  Traces traces;
  // A root with no fields reads as a default response.
  TestServer tarn(answering(200, "OK", "<TARN/>"));
  const InnerMessage message = message_of_type("P2P");
  const std::string url = tarn.url("/t?v=1");
  // No type is listed for logging, so a successful exchange writes no record.
  const config::MtIds none;
  const auto outcome =
      run(backends::request_tarn(LIMIT, message, url, *client, *traces.metrics, none, logger));
  EXPECT_THAT(outcome, succeeds_with(drel::tarn::TarnResponseMsg()));
  ASSERT_EQ(tarn.requests().size(), 1u);
  const std::string request = tarn.requests()[0];
  EXPECT_THAT(request, ::testing::StartsWith("POST /t?v=1 HTTP/1.1\r\n"));
  EXPECT_THAT(request, ::testing::HasSubstr("\r\nContent-Type: text/xml\r\n"));
  // The body is exactly the writer's document for the message's raw form.
  EXPECT_THAT(request, ::testing::EndsWith("\r\n\r\n" + drel::tarn::make_tarn_xml(
                                                            drel::tarn::to_raw_message(message))));
}

TEST_F(TarnClient, ReadsTheAnswerOrLogsTheFailure) {
  using Outcome = std::expected<drel::tarn::TarnResponseMsg, error::Error>;
  struct Case {
    std::string name;
    std::string mt_id;
    TestServer::Handler handler;
    std::chrono::milliseconds timeout;
    Matcher<const Outcome&> outcome;
    std::string record;  // "{error}" stands for the failure's text; empty: none
    bool counted;        // as a failure of the exchange
  };
  const std::string intercept = "<TARN><INTERCEPT>1</INTERCEPT></TARN>";
  const std::string unconvertible = "<TARN><INTERCEPT>x</INTERCEPT></TARN>";
  drel::tarn::TarnResponseMsg intercepted;
  intercepted.intercept = 1;
  // Only failures of the exchange itself, a status or a transport failure, are counted; broken
  // markup fails the outcome uncounted, and a value that does not convert is logged but still
  // yields a default response.
  const Case cases[] = {
      {"answer of a logged type", "P2P", answering(200, "OK", intercept), LIMIT,
       succeeds_with(intercepted), record("INFO", "Response from TARN: " + intercept, ""), false},
      {"answer of another type", "C2C", answering(200, "OK", intercept), LIMIT,
       succeeds_with(intercepted), "", false},
      {"empty answer", "C2C", answering(200, "OK", ""), LIMIT,
       succeeds_with(drel::tarn::TarnResponseMsg()), "", false},
      {"value that does not convert", "C2C", answering(200, "OK", unconvertible), LIMIT,
       succeeds_with(drel::tarn::TarnResponseMsg()),
       record("ERRO", R"(Unable to parse INTERCEPT in tarn response: Some(\"x\"))",
              R"(,"error":"invalid digit found in string")" + std::string(NO_STACK)),
       false},
      {"broken markup", "C2C", answering(200, "OK", "<TARN><A></TARN>"), LIMIT,
       fails_with<error::TarnStructureError, drel::tarn::TarnResponseMsg>(::testing::_),
       record("ERRO", "TARN response parsing error", R"(,"error":"{error}")"), false},
      {"server error with a body", "C2C", answering(500, "Internal Server Error", unconvertible),
       LIMIT, status_error<drel::tarn::TarnResponseMsg>(500, unconvertible),
       record("ERRO", "Http code 500 Internal Server Error TARN response", R"(,"status":"500")"),
       true},
      {"late answer", "C2C", answering(200, "OK", intercept, 500ms), 50ms,
       times_out<drel::tarn::TarnResponseMsg>(),
       record("ERRO", "TARN request error", R"(,"error":"{error}")"), true},
      {"oversized answer", "C2C", answering(200, "OK", OVERSIZED), LIMIT,
       too_large<drel::tarn::TarnResponseMsg>(),
       record("ERRO", "TARN request error", R"(,"error":"{error}")"), true},
      {"answer that stalls", "C2C", stalling, 50ms, times_out<drel::tarn::TarnResponseMsg>(),
       record("ERRO", "TARN request error", R"(,"error":"{error}")"), true},
  };
  // Answers are logged in full only for these types, hence the INFO record for P2P and none for
  // C2C.
  const config::MtIds logged{"P2P"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Traces traces;
    TestServer tarn(c.handler);
    const std::string url = tarn.url("/");
    const InnerMessage message = message_of_type(c.mt_id);
    const Outcome outcome = run(
        backends::request_tarn(c.timeout, message, url, *client, *traces.metrics, logged, logger));
    EXPECT_THAT(outcome, c.outcome);
    EXPECT_EQ(traces.capture.lines(), records_of(c.record, outcome ? nullptr : &outcome.error()));
    EXPECT_EQ(traces.series(), exchange_series("tarn", c.mt_id, url, c.counted));
  }
}

TEST_F(TarnClient, MirroringReturnsAtOnceAndReportsOnlyThroughLogAndMetrics) {
  Traces traces;
  TestServer mirror(silent);
  const std::string url = mirror.url("/mirror");
  {
    const InnerMessage message = message_of_type("P2P");
    // The message lives only in this block, so the task must keep what it needs by itself.
    backends::mirror_request_tarn(message, url, 100ms, *client, traces.metrics, logger,
                                  io.get_executor());
  }
  // Nothing has run yet: the call left the whole exchange to its task, which needs nothing
  // of the caller's any more.
  EXPECT_TRUE(mirror.requests().empty());
  // The silent mirror lets the 100 ms limit expire, which writes the one record.
  ASSERT_TRUE(run_until([&] { return !traces.capture.lines().empty(); }));
  const Lines lines = traces.capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The elapsed milliseconds vary between runs, hence the pattern.
  EXPECT_THAT(lines[0],
              ::testing::MatchesRegex(
                  R"(\{"message":"TARN request error","level":"ERRO",)"
                  R"("@timestamp":"1970-01-01T00:00:00Z","scope":"backend","tx_id":"tx-1",)"
                  R"("error":"Operation timed out after [0-9]+ milliseconds )"
                  R"(with 0 bytes received"\})"));
  // A mirrored failure is counted like any other failed exchange.
  EXPECT_EQ(traces.series(), exchange_series("tarn", "P2P", url, true));
  EXPECT_EQ(mirror.requests().size(), 1u);
}

TEST_F(DmClient, AbandonedExchangeIsStillTimed) {
  Traces traces;
  TestServer dm(silent);
  const std::string url = dm.url("/score");
  const InnerMessage message = message_of_type("P2P");
  // The exchange is abandoned once its request has reached the silent server.
  abandon(dm, backends::request_dm(LIMIT, message, url, *client, *traces.metrics, logger), traces);
  // The abandoned exchange still adds its timing count, but no error is counted.
  EXPECT_EQ(traces.series(), exchange_series("dm", "P2P", url, false));
}

TEST_F(TarnClient, AbandonedExchangeIsStillTimed) {
  Traces traces;
  TestServer tarn(silent);
  const std::string url = tarn.url("/");
  const std::string mt_id = "P2P";
  abandon(
      tarn,
      backends::request_tarn_text(LIMIT, *client, *traces.metrics, mt_id, url, "<TARN/>", logger),
      traces);
  EXPECT_EQ(traces.series(), exchange_series("tarn", "P2P", url, false));
}

}  // namespace
}  // namespace zu_drel_antifraud_gateway
