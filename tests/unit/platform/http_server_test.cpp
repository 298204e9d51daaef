#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <thread>

#include "http_test_support.hpp"
#include "platform/http/access_log.hpp"
#include "platform/http/router.hpp"
#include "platform/log/capture.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::Client;
using test::get;
using test::Observed;
using test::text;

constexpr std::size_t BODY_LIMIT = 16;
// Larger than what the loopback socket buffers of both sides hold, so that writing it takes
// until the client has read most of it.
constexpr std::size_t BIG_BODY = 32 * 1024 * 1024;

// The app of every worker: routes, the access log, and outermost a recorder that replaces the
// response of "/replaced" the way the metrics middleware answers its scrape path.
class HttpServer : public ::testing::Test {
 protected:
  void start(ServerSettings settings) {
    settings.body_limit = BODY_LIMIT;
    server_ = std::make_unique<test::TestServer>([this](std::size_t) { return app(); }, settings);
    ASSERT_NE(server_->port(), 0);
  }

  Handler app() {
    Router router;
    router.route("/hello", "GET", [](Request&) { return text("hello"); })
        .route_any("/any", [](Request& request) { return text(std::string(request.method)); })
        .route("/echo", "POST", [](Request& request) { return text(request.body); })
        .route("/read", "POST",
               [](Request& request) {
                 return text(request.body_error.value_or("whole") + ": " + request.body);
               })
        .route("/slow", "GET",
               [this](Request&) -> boost::asio::awaitable<Response> {
                 co_await gate_.pass();
                 co_return Response{.body = "late"};
               })
        .route("/big", "GET", [](Request&) { return text(std::string(BIG_BODY, 'x')); })
        .route("/fail", "GET",
               [](Request&) -> boost::asio::awaitable<Response> {
                 throw std::runtime_error("broken");
                 co_return Response{};
               })
        .route("/headers", "GET", [](Request&) -> boost::asio::awaitable<Response> {
          co_return Response{.headers = {{"Content-Type", "text/plain"},
                                         {"Content-Length", "999"},
                                         {"Connection", "close"},
                                         {"X-Split", "a\r\nX-Injected: 1"}},
                             .body = "four"};
        });
    return recorder_.wrap(access_log(std::move(router).handler()));
  }

  std::uint16_t port() const { return server_->port(); }

  // Every record, kept by a capture that outlives the server: its threads write records
  // (the access log, a failing handler's) until it stops.
  log::Capture capture_;
  test::Gate gate_;
  test::Recorder recorder_;
  std::unique_ptr<test::TestServer> server_;
};

struct Expected {
  std::string status_line;
  std::string body;
};

struct ExchangeCase {
  const char* name;
  std::string request;  // sent in one piece
  std::vector<Expected> replies;
  bool closes;  // the server closes the connection after the replies
  bool head_request = false;
};

const ExchangeCase EXCHANGES[] = {
    {"route by path and method", get("/hello"), {{"HTTP/1.1 200 OK", "hello"}}, false},
    {"the query is not part of the path", get("/hello?x=1"), {{"HTTP/1.1 200 OK", "hello"}}, false},
    {"absolute target", get("http://test:80/hello?x=1"), {{"HTTP/1.1 200 OK", "hello"}}, false},
    {"no route for the path", get("/nowhere"), {{"HTTP/1.1 404 Not Found", ""}}, false},
    {"path known, method not",
     "POST /hello HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
     {{"HTTP/1.1 405 Method Not Allowed", ""}},
     false},
    {"methods are case-sensitive",
     get("/hello").replace(0, 3, "get"),
     {{"HTTP/1.1 405 Method Not Allowed", ""}},
     false},
    {"a route for any method",
     "DELETE /any HTTP/1.1\r\n\r\n",
     {{"HTTP/1.1 200 OK", "DELETE"}},
     false},
    {"an unknown method", "PURGE /any HTTP/1.1\r\n\r\n", {{"HTTP/1.1 200 OK", "PURGE"}}, false},
    {"body by length",
     "POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
     {{"HTTP/1.1 200 OK", "hello"}},
     false},
    {"chunked body",
     "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
     {{"HTTP/1.1 200 OK", "abcde"}},
     false},
    {"equal lengths in a list",
     "POST /echo HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nabc",
     {{"HTTP/1.1 200 OK", "abc"}},
     false},
    {"coding names ignore case",
     "POST /echo HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     {{"HTTP/1.1 200 OK", "abc"}},
     false},
    {"a folded field line is unfolded",
     "GET /hello HTTP/1.1\r\nX-Folded: a\r\n b\r\n\r\n",
     {{"HTTP/1.1 200 OK", "hello"}},
     false},
    {"body at the limit",
     "POST /echo HTTP/1.1\r\nContent-Length: 16\r\n\r\n0123456789abcdef",
     {{"HTTP/1.1 200 OK", "0123456789abcdef"}},
     false},
    {"pipelined requests are answered in order",
     "POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\none" + get("/nowhere") +
         "POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\ntwo",
     {{"HTTP/1.1 200 OK", "one"}, {"HTTP/1.1 404 Not Found", ""}, {"HTTP/1.1 200 OK", "two"}},
     false},
    {"HEAD gets no body", "HEAD /any HTTP/1.1\r\n\r\n", {{"HTTP/1.1 200 OK", ""}}, false, true},
    {"HTTP/1.0 keep-alive on request",
     "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     {{"HTTP/1.0 200 OK", "hello"}},
     false},
    {"HTTP/1.0 closes", "GET /hello HTTP/1.0\r\n\r\n", {{"HTTP/1.0 200 OK", "hello"}}, true},
    {"the client asks to close",
     "GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n",
     {{"HTTP/1.1 200 OK", "hello"}},
     true},
    {"a handler that fails", get("/fail"), {{"HTTP/1.1 500 Internal Server Error", ""}}, true},
    {"malformed header line",
     "GET /hello HTTP/1.1\r\nno colon here\r\n\r\n",
     {{"HTTP/1.1 400 Bad Request", ""}},
     true},
    {"malformed request line", "GET\r\n\r\n", {{"HTTP/1.1 400 Bad Request", ""}}, true},
    {"two lengths",
     "POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
     {{"HTTP/1.1 400 Bad Request", ""}},
     true},
    {"body over the limit",
     "POST /echo HTTP/1.1\r\nContent-Length: 17\r\n\r\n0123456789abcdefg",
     {{"HTTP/1.1 413 Payload Too Large", ""}},
     true},
    {"chunked body over the limit",
     "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\n"
     "g\r\n0\r\n\r\n",
     {{"HTTP/1.1 413 Payload Too Large", ""}},
     true},
    {"head over the limit",
     "GET /hello HTTP/1.1\r\nX-Filler: " + std::string(40000, 'f') + "\r\n\r\n",
     {{"HTTP/1.1 431 Request Header Fields Too Large", ""}},
     true},
};

// Each case on a new connection; a connection that stays open must serve one more request.
TEST_F(HttpServer, AnswersRequestsAsRoutedAndKeepsOrClosesTheConnection) {
  start({});
  for (const ExchangeCase& exchange : EXCHANGES) {
    SCOPED_TRACE(exchange.name);
    Client client(port());
    ASSERT_TRUE(client.send(exchange.request));
    for (const Expected& expected : exchange.replies) {
      const auto reply = client.read_reply(exchange.head_request);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status_line, expected.status_line);
      EXPECT_EQ(reply->body, expected.body);
      EXPECT_EQ(reply->header("connection") == "close", exchange.closes);
      EXPECT_TRUE(reply->header("date"));
    }
    if (exchange.closes) {
      EXPECT_TRUE(client.closed_by_server());
    } else {
      ASSERT_TRUE(client.send(get("/hello")));
      const auto next = client.read_reply();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "hello");
    }
  }
}

struct HostileCase {
  const char* name;
  std::string head;
  std::string status_line;
  std::string later = {};  // sent after a pause, so that the server reads the head in two parts
};

std::string with_field(std::string_view field) {
  return "POST /echo HTTP/1.1\r\n" + std::string(field) + "\r\n\r\n";
}

const HostileCase HOSTILE[] = {
    {"length and chunked", with_field("Content-Length: 5\r\nTransfer-Encoding: chunked"),
     "HTTP/1.1 400 Bad Request"},
    {"chunked and length", with_field("Transfer-Encoding: chunked\r\nContent-Length: 5"),
     "HTTP/1.1 400 Bad Request"},
    {"length and another coding", with_field("Content-Length: 5\r\nTransfer-Encoding: gzip"),
     "HTTP/1.1 400 Bad Request"},
    {"another coding and length", with_field("Transfer-Encoding: gzip\r\nContent-Length: 5"),
     "HTTP/1.1 400 Bad Request"},
    {"lengths that differ in a list", with_field("Content-Length: 5, 6"),
     "HTTP/1.1 400 Bad Request"},
    {"a signed length", with_field("Content-Length: +5"), "HTTP/1.1 400 Bad Request"},
    {"chunked not last", with_field("Transfer-Encoding: chunked, gzip"),
     "HTTP/1.1 400 Bad Request"},
    {"only another coding", with_field("Transfer-Encoding: gzip"), "HTTP/1.1 400 Bad Request"},
    {"chunked twice in one field", with_field("Transfer-Encoding: chunked, chunked"),
     "HTTP/1.1 400 Bad Request"},
    {"chunked twice in two fields",
     with_field("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked"),
     "HTTP/1.1 400 Bad Request"},
    {"an empty coding", with_field("Transfer-Encoding: "), "HTTP/1.1 400 Bad Request"},
    {"chunked in HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
     "HTTP/1.1 400 Bad Request"},
    {"an unknown coding before chunked", with_field("Transfer-Encoding: gzip, chunked"),
     "HTTP/1.1 501 Not Implemented"},
    {"bare LF line ends", "GET /hello HTTP/1.1\nHost: test\n\n", "HTTP/1.1 400 Bad Request"},
    {"a bare LF in a field line", "GET /hello HTTP/1.1\r\nHost: test\nX: 1\r\n\r\n",
     "HTTP/1.1 400 Bad Request"},
    {"a bare LF in a later part", "GET /hello HTTP/1.1\r\nHost: te", "HTTP/1.1 400 Bad Request",
     "st\nX: 1\n"},
    {"a bare CR in a later part", "GET /hello HTTP/1.1\r\nHost: te", "HTTP/1.1 400 Bad Request",
     "st\rX: 1"},
    {"a bare CR in a field value", "GET /hello HTTP/1.1\r\nX: a\rb\r\n\r\n",
     "HTTP/1.1 400 Bad Request"},
    {"space before the colon", with_field("Content-Length : 5"), "HTTP/1.1 400 Bad Request"},
    {"a field line starting with space", "GET /hello HTTP/1.1\r\n Host: test\r\n\r\n",
     "HTTP/1.1 400 Bad Request"},
    {"NUL in the method", "G\0T /hello HTTP/1.1\r\n\r\n"s, "HTTP/1.1 400 Bad Request"},
    {"NUL in the target", "GET /he\0llo HTTP/1.1\r\n\r\n"s, "HTTP/1.1 400 Bad Request"},
    {"ESC in the target", "GET /he\x1bllo HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    {"NUL in a field name", "GET /hello HTTP/1.1\r\nX\0Y: 1\r\n\r\n"s, "HTTP/1.1 400 Bad Request"},
    {"NUL in a field value", "GET /hello HTTP/1.1\r\nX: a\0b\r\n\r\n"s, "HTTP/1.1 400 Bad Request"},
    {"a control byte in a field value",
     "GET /hello HTTP/1.1\r\nX: a\x01"
     "b\r\n\r\n",
     "HTTP/1.1 400 Bad Request"},
    {"DEL in a field value", "GET /hello HTTP/1.1\r\nX: a\x7f\r\n\r\n", "HTTP/1.1 400 Bad Request"},
};

// A head that a proxy in front of us could read otherwise than we do is refused and the
// connection closed, so that nothing sent after it is taken for a request of its own; the
// server goes on serving other clients.
TEST_F(HttpServer, RefusesHeadsThatCouldBeReadTwoWays) {
  start({});
  for (const HostileCase& hostile : HOSTILE) {
    SCOPED_TRACE(hostile.name);
    Client client(port());
    if (hostile.later.empty()) {
      ASSERT_TRUE(client.send(hostile.head + get("/hello")));
    } else {
      ASSERT_TRUE(client.send(hostile.head));
      std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(client.send(hostile.later));
    }
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status_line, hostile.status_line);
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(client.closed_by_server());
  }
  Client other(port());
  ASSERT_TRUE(other.send(get("/hello")));
  const auto reply = other.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "hello");
  EXPECT_EQ(recorder_.wait_for(1), (std::vector<Observed>{{"GET", "/hello", 200, true}}));
}

// A body that stops short reaches the handler with the reason, and the connection closes after
// the answer; a client that closed its sending side still reads that answer. A client too slow
// to send its body has its connection closed, so the handler's answer cannot reach it.
TEST_F(HttpServer, BodyThatStopsShortReachesTheHandlerWithTheReason) {
  start({.transfer_timeout = 200ms});
  {
    Client slow(port());
    ASSERT_TRUE(slow.send("POST /read HTTP/1.1\r\nContent-Length: 10\r\n\r\nhello"));
    EXPECT_TRUE(slow.closed_by_server());
    EXPECT_EQ(recorder_.wait_for(1),
              (std::vector<Observed>{
                  {"POST", "/read", 200, false, "The socket was closed due to a timeout"}}));
  }
  const std::string cut_short[] = {
      "POST /read HTTP/1.1\r\nContent-Length: 10\r\n\r\nhello",
      "POST /read HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
  };
  for (const std::string& request : cut_short) {
    SCOPED_TRACE(request);
    Client client(port());
    ASSERT_TRUE(client.send(request));
    client.finish_sending();
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "partial message: hello");
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(client.closed_by_server());
  }
}

// The session alone writes the framing headers; a line break cannot smuggle in a header.
TEST_F(HttpServer, WritesTheHandlersHeadersButNotThoseTheSessionOwns) {
  start({});
  Client client(port());
  ASSERT_TRUE(client.send(get("/headers")));
  const auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "four");
  std::vector<std::string> names;
  for (const auto& [name, value] : reply->headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "content-length", "date"}));
  EXPECT_EQ(reply->header("content-length"), "4");
  ASSERT_TRUE(client.send(get("/hello")));
  EXPECT_TRUE(client.read_reply());
}

TEST_F(HttpServer, AnswersExpectContinueBeforeTheBodyIsSent) {
  start({});
  Client client(port());
  ASSERT_TRUE(
      client.send("POST /echo HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  const auto interim = client.read_reply();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status_line, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(client.send("abc"));
  const auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "abc");
}

struct ClosingCase {
  const char* name;
  ServerSettings settings;
  std::string request;
  std::optional<std::string> status_line;  // of the reply before the close, if any
  bool says_close;                         // that reply carries "connection: close"
};

// Timeouts here are short so that the test is quick; only the close itself is checked.
TEST_F(HttpServer, ClosesConnectionsThatAreIdleOrSlowOrNotKeptAlive) {
  const ClosingCase cases[] = {
      {"keep-alive off", {.keepalive_timeout = 0s}, get("/hello"), "HTTP/1.1 200 OK", true},
      {"keep-alive idle time over",
       {.keepalive_timeout = 100ms},
       get("/hello"),
       "HTTP/1.1 200 OK",
       false},
      {"no request head in time", {.request_head_timeout = 100ms}, "", std::nullopt, false},
      {"incomplete request head in time",
       {.request_head_timeout = 100ms},
       "GET /hello HTTP/1.1\r\nHost: te",
       std::nullopt,
       false},
  };
  for (const ClosingCase& closing : cases) {
    SCOPED_TRACE(closing.name);
    start(closing.settings);
    Client client(port());
    ASSERT_TRUE(client.send(closing.request));
    if (closing.status_line) {
      const auto reply = client.read_reply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status_line, *closing.status_line);
      EXPECT_EQ(reply->header("connection") == "close", closing.says_close);
    }
    EXPECT_TRUE(client.closed_by_server());
  }
}

TEST_F(HttpServer, ClientGoingAwayCancelsTheHandlerAndNothingIsLogged) {
  start({});
  {
    Client client(port());
    ASSERT_TRUE(client.send(get("/slow")));
    ASSERT_TRUE(gate_.wait_entered());
  }
  EXPECT_EQ(gate_.passed(), false);
  EXPECT_EQ(recorder_.wait_for(1), (std::vector<Observed>{{"GET", "/slow", 0, false}}));
  EXPECT_EQ(capture_.lines(), std::vector<std::string>{});
}

// The read that watches the client during a handler takes the next request's bytes when they
// come early; they are answered after the handler's response, in order.
TEST_F(HttpServer, RequestSentWhileAHandlerRunsIsAnsweredAfterIt) {
  start({});
  Client client(port());
  ASSERT_TRUE(client.send(get("/slow")));
  ASSERT_TRUE(gate_.wait_entered());
  ASSERT_TRUE(client.send(get("/hello")));
  // Time for the watching read to take the second request while the first still waits; the
  // answers are the same either way.
  std::this_thread::sleep_for(50ms);
  gate_.open(server_->runtime(), 0);
  const auto first = client.read_reply();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->body, "late");
  const auto second = client.read_reply();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->body, "hello");
  EXPECT_EQ(gate_.passed(), true);
}

// An answer larger than the socket's room is written in part at once and the rest as the
// client reads it.
TEST_F(HttpServer, AnswerLargerThanTheSocketsRoomArrivesWhole) {
  start({});
  Client client(port());
  ASSERT_TRUE(client.send(get("/big") + get("/hello")));
  const auto big = client.read_reply();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), BIG_BODY);
  EXPECT_EQ(big->body.find_first_not_of('x'), std::string::npos);
  const auto next = client.read_reply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(next->body, "hello");
}

TEST_F(HttpServer, ResponseDroppedWhileWrittenIsObservedWithItsStatus) {
  start({});
  Client client(port());
  ASSERT_TRUE(client.send(get("/big")));
  ASSERT_TRUE(client.read_some());
  client.reset();
  EXPECT_EQ(recorder_.wait_for(1), (std::vector<Observed>{{"GET", "/big", 200, false}}));
  EXPECT_EQ(capture_.lines(), std::vector<std::string>{});
}

// The record as the capture writes it, up to the time taken.
std::string access_record_start(std::string_view message_start) {
  std::string escaped;
  for (const char c : message_start) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  return R"({"message":")" + escaped;
}

TEST_F(HttpServer, AccessLogWritesOneLinePerSentResponse) {
  start({});
  const struct {
    std::string request;
    std::string status_line;  // what the client gets
    std::string logged;       // the access-log message up to the time taken
  } cases[] = {
      {"GET /hello HTTP/1.1\r\nUser-Agent: probe/1.0\r\nReferer: http://r.example/a\r\n\r\n",
       "HTTP/1.1 200 OK",
       R"(127.0.0.1 "GET /hello HTTP/1.1" 200 5 "http://r.example/a" "probe/1.0" )"},
      {"POST /nowhere?q=1 HTTP/1.1\r\nContent-Length: 0\r\n"
       "X-Forwarded-For: 203.0.113.9 , 10.0.0.1\r\n\r\n",
       "HTTP/1.1 404 Not Found", R"(203.0.113.9 "POST /nowhere?q=1 HTTP/1.1" 404 0 "-" "-" )"},
      {"GET /hello HTTP/1.0\r\nConnection: keep-alive\r\nX-Forwarded-For: 203.0.113.9\r\n"
       "Forwarded: proto=http;For=\"[2001:db8::1]:4711\", for=198.51.100.1\r\n\r\n",
       "HTTP/1.0 200 OK", R"([2001:db8::1]:4711 "GET /hello HTTP/1.0" 200 5 "-" "-" )"},
      {"GET /hello HTTP/1.1\r\nForwarded: by=198.51.100.1\r\nX-Forwarded-For: 203.0.113.9\r\n\r\n",
       "HTTP/1.1 200 OK", R"(203.0.113.9 "GET /hello HTTP/1.1" 200 5 "-" "-" )"},
      // Outer middleware answered 200, but the log shows what routing answered.
      {get("/replaced"), "HTTP/1.1 200 OK", R"(127.0.0.1 "GET /replaced HTTP/1.1" 404 0 "-" "-" )"},
  };
  Client client(port());
  for (const auto& exchange : cases) {
    ASSERT_TRUE(client.send(exchange.request));
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status_line, exchange.status_line);
  }
  // Exchanges on one connection end one after the other: once the recorder has seen one more
  // exchange, every observer of the cases has run.
  ASSERT_TRUE(client.send(get("/nowhere")));
  ASSERT_TRUE(client.read_reply());
  const auto observed = recorder_.wait_for(std::size(cases) + 1);
  ASSERT_EQ(observed.size(), std::size(cases) + 1);
  EXPECT_EQ(observed[std::size(cases) - 1], (Observed{"GET", "/replaced", 200, true}));

  auto lines = capture_.lines();
  ASSERT_GE(lines.size(), std::size(cases));
  lines.resize(std::size(cases));
  const std::regex tail(R"(\d+\.\d{6}","level":"INFO","@timestamp":"1970-01-01T00:00:00Z"\})");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string start = access_record_start(cases[i].logged);
    ASSERT_TRUE(lines[i].starts_with(start)) << lines[i] << "\n" << start;
    EXPECT_TRUE(std::regex_match(lines[i].substr(start.size()), tail)) << lines[i];
  }
}

}  // namespace
}  // namespace platform::http
