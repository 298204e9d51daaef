/*
 * Tests the HTTP client against local test servers: each exchange is driven to its end by running
 * an io_context, and the outcome is checked for status, final URL, content type, body or error
 * kind and text. The fixture holds a server that answers according to the request path (`serve`),
 * an io_context and a client built on that io_context; because members are built in order of
 * declaration, `io` exists before `client` uses it. Helpers send one request, send many side by
 * side through a parallel group, cancel an exchange once the server has read it, or run the
 * io_context until a condition holds. Some tests build their own servers, raw sockets or
 * environment variables to reach limits, time-outs, refusals and proxy routing.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <functional>
#include <thread>

#include "http_test_server.hpp"
#include "platform/http/client.hpp"
#include "scoped_env.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Outcome = std::expected<RawResponse, ClientError>;

constexpr auto LIMIT = 5000ms;  // for exchanges that are not about time limits

// Encodes `body` as chunks of at most `piece` bytes, each one a hex size line and then the data,
// leaving out the closing zero-size chunk so that callers append it: "abcde" with piece 2 gives
// "2\r\nab\r\n2\r\ncd\r\n1\r\ne\r\n". An empty body gives an empty string.
std::string chunked(std::string_view body, std::size_t piece) {
  std::string text;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const auto part = body.substr(at, piece);
    char size[16];
    // Chunk sizes are hexadecimal, so a 50,000-byte piece is announced as "c350".
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    text += size + std::string(part) + "\r\n";
  }
  return text;
}

// Comma-separated counts, appended until the body reaches at least 3,000,000 bytes; every stretch
// differs from the others, so a lost, repeated or reordered piece changes the body. It stays below
// the fixture's 8 << 20 = 8,388,608-byte body limit.
const std::string LARGE_BODY = [] {
  std::string body;
  for (int i = 0; body.size() < 3'000'000; ++i) body += std::to_string(i) + ",";
  return body;
}();

// Answers by path; the paths name what they do.
void serve(TestServer::Exchange& exchange) {
  const std::string path = exchange.target();
  if (path == "/ok") {
    exchange.answer(200, "OK", "hello", "Content-Type: text/plain; charset=utf-8\r\n");
  } else if (path == "/unavailable") {
    exchange.answer(503, "Service Unavailable", "");
  } else if (path == "/old") {
    exchange.answer(302, "Found", "", "Location: /new\r\n");
  } else if (path == "/new") {
    exchange.answer(200, "OK", "new");
  } else if (path == "/loop") {
    exchange.answer(302, "Found", "", "Location: /loop\r\n");
  } else if (path == "/large-chunked") {
    exchange.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Each encoded chunk takes 50,008 bytes (a 4-digit size line, the data and CRLF), so the
    // 200,000-byte slices sent below end in the middle of chunks, and the 1 ms pauses make the
    // client read the body over many arrivals.
    const std::string body = chunked(LARGE_BODY, 50'000);
    for (std::size_t at = 0; at < body.size(); at += 200'000) {
      exchange.send(std::string_view(body).substr(at, 200'000));
      std::this_thread::sleep_for(1ms);
    }
    // The zero-size chunk ends the body; without it the client would still be waiting for bytes.
    exchange.send("0\r\n\r\n");
  } else if (path == "/large-at-once") {
    // All in one write, then nothing more: no later readiness edge comes to tell the client
    // about whatever one read left in the socket.
    exchange.answer(200, "OK", LARGE_BODY);
  } else if (path == "/reset-mid-body") {
    // Announces 100 bytes and sends only 10; `close(true)` then ends the connection, which the
    // client reports as a reset.
    exchange.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    std::this_thread::sleep_for(20ms);
    exchange.close(true);
  } else if (path == "/close-mid-body") {
    // Same ten of 100 bytes but an ordinary close, so the client is left with 100 - 10 = 90 bytes
    // it never received.
    exchange.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    exchange.close();
  } else if (path == "/close-mid-chunks") {
    // One complete chunk ("a" is ten bytes) and then a close before the zero-size chunk, so the
    // body is left unfinished.
    exchange.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n");
    exchange.close();
  } else if (path.starts_with("/echo")) {
    if (path == "/echo/slow") std::this_thread::sleep_for(20ms);
    // The answer's body is the raw request as the server read it, which lets tests check the
    // method, headers and body that the client sent.
    exchange.answer(200, "OK", exchange.request());
  } else if (path.starts_with("/slow")) {
    std::this_thread::sleep_for(20ms);
    // The body is the path, so outcomes of exchanges sent side by side can be matched with their
    // requests.
    exchange.answer(200, "OK", path);
  }
  // Any other path gets no answer at all.
}

// A POST carrying the large body and a lower-case content-type header.
ClientRequest post_large(std::string url) {
  ClientRequest request("POST", std::move(url), LIMIT);
  request.headers.emplace_back("content-type", "text/plain");
  request.body = LARGE_BODY;
  return request;
}

// A PUT with a two-byte body and no content type of its own.
ClientRequest put(std::string url) {
  ClientRequest request("PUT", std::move(url), LIMIT);
  request.body = "{}";
  return request;
}

// A GET whose Accept header takes the place of the client's default.
ClientRequest get_json(std::string url) {
  ClientRequest request("GET", std::move(url), LIMIT);
  request.headers.emplace_back("Accept", "application/json");
  return request;
}

// Runs the io_context until `done` holds, for at most 5 s.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  // After `run_for` has returned because the context ran out of work, the context counts as
  // stopped and does nothing more until it is restarted.
  io.restart();
  // 500 turns of at most 10 ms each give the 5 s limit.
  for (int i = 0; i < 500 && !done(); ++i) io.run_for(10ms);
  return done();
}

// The milliseconds in "Operation timed out after 105 milliseconds with 0 bytes received".
std::optional<int> elapsed_ms(std::string_view text) {
  const auto at = text.find(" after ");
  if (at == std::string_view::npos) return std::nullopt;
  int ms = 0;
  // Skips the seven characters of " after ", so in "... after 105 milliseconds ..." parsing starts
  // at "105" and stops at the space; text with no digits there gives nullopt.
  const char* start = text.data() + at + 7;
  if (std::from_chars(start, text.data() + text.size(), ms).ec != std::errc()) return std::nullopt;
  return ms;
}

class HttpClient : public ::testing::Test {
 protected:
  // An exchange that did not finish still yields an error, a default ClientError, so a caller's
  // check for an answer fails instead of reading an empty value.
  Outcome send(ClientRequest request) {
    auto outcome = run_task(io, client.send(std::move(request)));
    EXPECT_TRUE(outcome.has_value()) << "the exchange did not finish";
    return outcome ? std::move(*outcome) : std::unexpected(ClientError{});
  }
  Outcome get(std::string_view path, std::chrono::milliseconds timeout = LIMIT) {
    return send(ClientRequest("GET", server.url(path), timeout));
  }
  // Sends all requests side by side, each one `delays[i]` (none when not given) after the
  // start; the outcomes in the order of the requests.
  std::vector<Outcome> send_all(std::vector<ClientRequest> requests,
                                std::vector<std::chrono::milliseconds> delays = {}) {
    // Requests without a given delay get a value-initialized, zero delay.
    delays.resize(requests.size());
    const auto one = [this](ClientRequest request,
                            std::chrono::milliseconds delay) -> asio::awaitable<Outcome> {
      // A zero delay lets the timer complete at once, so the request goes out without waiting.
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::use_awaitable);
      co_return co_await client.send(std::move(request));
    };
    const auto all = [&]() -> asio::awaitable<std::vector<Outcome>> {
      const auto executor = co_await asio::this_coro::executor;
      using Op = decltype(asio::co_spawn(executor, one(requests[0], 0ms), asio::deferred));
      std::vector<Op> ops;
      for (std::size_t i = 0; i < requests.size(); ++i) {
        ops.push_back(
            asio::co_spawn(executor, one(std::move(requests[i]), delays[i]), asio::deferred));
      }
      // `wait_for_all` resumes only when every exchange has ended; `outcomes` is indexed like
      // `ops`, while `order` gives the order of completion, which is not used.
      auto [order, exceptions, outcomes] =
          co_await asio::experimental::make_parallel_group(std::move(ops))
              .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
      co_return outcomes;
    };
    auto outcomes = run_task(io, all());
    EXPECT_TRUE(outcomes.has_value()) << "the exchanges did not finish";
    return outcomes ? std::move(*outcomes) : std::vector<Outcome>{};
  }
  // Sends `request` and cancels the awaiter once the server has the request; what the awaiter
  // ended with, nullopt when it did not end.
  std::optional<std::exception_ptr> send_and_cancel(ClientRequest request) {
    // The count before sending, so that the wait below ends on this request reaching the server
    // and not on earlier ones.
    const auto before = server.requests().size();
    asio::cancellation_signal cancel;
    std::optional<std::exception_ptr> ended;
    asio::co_spawn(io, client.send(std::move(request)),
                   asio::bind_cancellation_slot(cancel.slot(),
                                                [&](std::exception_ptr e, Outcome) { ended = e; }));
    // Terminal cancellation is emitted only after the server has read the request, so it strikes
    // an exchange in progress; if the request never arrives, nothing is cancelled.
    if (run_until(io, [&] { return server.requests().size() > before; })) {
      cancel.emit(asio::cancellation_type::terminal);
    }
    // Lets the cancelled exchange unwind until the handler has run, or until 5 s have passed.
    run_until(io, [&] { return ended.has_value(); });
    return ended;
  }

  TestServer server{serve};
  asio::io_context io;
  // Room for the large bodies, which test reading in many pieces rather than the limit.
  Client client =
      Client::create(io, ClientSettings{.connect_timeout = 1000ms, .max_body_bytes = 8 << 20})
          .value();
};

// HEAD gets an empty body even though the answer has a content type; a redirect reports the URL it
// ended at; an answer without a Content-Type header gives an empty content type.
TEST_F(HttpClient, AnswersCarryStatusUrlContentTypeAndWholeBody) {
  struct Case {
    std::string method;
    std::string path;
    std::uint16_t status;
    std::string url_path;
    std::string content_type;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/ok", 200, "/ok", "text/plain; charset=utf-8", "hello"},
      {"HEAD", "/ok", 200, "/ok", "text/plain; charset=utf-8", ""},
      {"GET", "/unavailable", 503, "/unavailable", "", ""},
      {"GET", "/old", 200, "/new", "", "new"},
      {"GET", "/large-chunked", 200, "/large-chunked", "", LARGE_BODY},
      {"GET", "/large-at-once", 200, "/large-at-once", "", LARGE_BODY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const Outcome outcome = send(ClientRequest(c.method, server.url(c.path), LIMIT));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
    EXPECT_EQ(outcome->status, c.status);
    EXPECT_EQ(outcome->url, server.url(c.url_path));
    EXPECT_EQ(outcome->content_type, c.content_type);
    // EXPECT_TRUE on a comparison keeps a failure from printing two 3 MB bodies.
    EXPECT_TRUE(outcome->body == c.body);
  }
}

TEST_F(HttpClient, SendsMethodHeadersAndBodyWithAcceptAnythingUnlessGiven) {
  struct Case {
    ClientRequest request;
    std::vector<std::string> expected;
    std::string absent;
  };
  const Case cases[] = {
      // A large body goes at once, without waiting for "100 Continue".
      {post_large(server.url("/echo")),
       {"POST /echo HTTP/1.1\r\n", "\r\ncontent-type: text/plain\r\n", "\r\nAccept: */*\r\n",
        "\r\nContent-Length: " + std::to_string(LARGE_BODY.size()) + "\r\n",
        "\r\n\r\n" + LARGE_BODY},
       "Expect:"},
      {get_json(server.url("/echo")),
       {"GET /echo HTTP/1.1\r\n", "\r\nAccept: application/json\r\n"},
       "*/*"},
      {put(server.url("/echo")), {"PUT /echo HTTP/1.1\r\n", "\r\n\r\n{}"}, "POST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.method);
    const Outcome outcome = send(c.request);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
    for (const std::string& part : c.expected) {
      // The failure message shows only the first 40 characters, keeping the large body out of the
      // output.
      EXPECT_NE(outcome->body.find(part), std::string::npos) << part.substr(0, 40);
    }
    EXPECT_EQ(outcome->body.find(c.absent), std::string::npos) << c.absent;
  }
}

TEST_F(HttpClient, FollowsAtMostTenRedirects) {
  const Outcome outcome = get("/loop");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, ClientError::Kind::Other);
  EXPECT_THAT(outcome.error().text, HasSubstr("Maximum (10) redirects followed"));
  // One request for "/loop" and ten more for the redirects followed make 11; an eleventh redirect
  // is not followed.
  EXPECT_EQ(server.requests().size(), 11u);
}

// https:// is libcurl's: the exchange goes on there, within the same time limit.
TEST(HttpClientRedirect, RedirectToHttpsGoesOnThroughLibcurl) {
  // The server's port is taken and the server destroyed before the redirect, so nothing answers at
  // the https target.
  std::string target;
  {
    TestServer closed(serve);
    target = "https://127.0.0.1:" + std::to_string(closed.port()) + "/";
  }
  TestServer server([&](TestServer::Exchange& exchange) {
    exchange.answer(302, "Found", "", "Location: " + target + "\r\n");
  });
  asio::io_context io;
  auto client = Client::create(io, {.connect_timeout = 1000ms}).value();
  const auto outcome = run_task(io, client.send(ClientRequest("GET", server.url("/"), LIMIT)));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().kind, ClientError::Kind::Other);
  EXPECT_THAT(outcome->error().text, HasSubstr("Connection refused"));
  // Only the first request reaches the plain HTTP server; the redirected one goes to the https
  // target.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClient, ConnectionLostMidBodyIsAnErrorNotATruncatedBody) {
  const std::pair<std::string, std::string> cases[] = {
      {"/reset-mid-body", "reset"},
      {"/close-mid-body", "90 bytes remaining"},
      {"/close-mid-chunks", "outstanding read data"},
  };
  for (const auto& [path, text] : cases) {
    SCOPED_TRACE(path);
    const Outcome outcome = get(path);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, ClientError::Kind::Other);
    EXPECT_THAT(outcome.error().text, HasSubstr(text));
  }
}

// Answers around a limit of 1000 bytes, each sent whole as the bytes given, after which the
// server waits for the next request: an exchange that still expected bytes would wait until
// its time limit and end as a time-out instead.
TEST(HttpClientLimits, BodyBeyondTheLimitIsRefusedWithoutReadingOn) {
  // Answers up to 1000 bytes are accepted, one byte more is refused; 1000 bytes in 300-byte chunks
  // are sent as 300, 300, 300 and 100, and 1001 bytes end with a chunk of 101.
  constexpr std::size_t MAX = 1000;
  const auto with_length = [](std::size_t size) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
           std::string(size, 'x');
  };
  const auto in_chunks = [](std::size_t size) {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked(std::string(size, 'x'), 300) + "0\r\n\r\n";
  };
  // Only a head with a lower-case content-length, no body: the length alone must be refused, since
  // no bytes follow, and HEAD ignores it and gets an empty body.
  const auto announcing = [](std::string_view length) {
    return "HTTP/1.1 200 OK\r\ncontent-length: " + std::string(length) + "\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::string method;
    std::string answer;
    std::optional<std::size_t> accepted_size;  // none: refused as too large
  };
  const Case cases[] = {
      {"length at the limit", "GET", with_length(MAX), MAX},
      {"length one beyond", "GET", with_length(MAX + 1), std::nullopt},
      {"chunks up to the limit", "GET", in_chunks(MAX), MAX},
      {"chunks one beyond", "GET", in_chunks(MAX + 1), std::nullopt},
      {"no length, one beyond", "GET",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(MAX + 1, 'x'), std::nullopt},
      {"a huge length announced, no body yet", "POST", announcing("104857600"), std::nullopt},
      {"a length beyond 64 bits announced", "GET", announcing("99999999999999999999999"),
       std::nullopt},
      {"a huge length announced to HEAD", "HEAD", announcing("104857600"), 0},
  };
  std::vector<std::string> answers;
  for (const Case& c : cases) answers.push_back(c.answer);
  TestServer server([&](TestServer::Exchange& exchange) {
    // The request path "/3" selects `answers[3]`, so each case gets the answer at its own index on
    // the one server.
    exchange.send(answers.at(std::stoul(exchange.target().substr(1))));
  });
  asio::io_context io;
  // The body limit is the 1000 bytes around which the cases are built.
  auto client = Client::create(io, {.connect_timeout = 1000ms, .max_body_bytes = MAX}).value();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto outcome = run_task(
        io, client.send(ClientRequest(c.method, server.url("/" + std::to_string(i)), LIMIT)));
    ASSERT_TRUE(outcome.has_value());
    if (c.accepted_size) {
      ASSERT_TRUE(outcome->has_value()) << outcome->error().text;
      EXPECT_EQ((*outcome)->body, std::string(*c.accepted_size, 'x'));
      continue;
    }
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().kind, ClientError::Kind::Other);
    // The whole error text is compared, including the limit from the settings.
    EXPECT_EQ(outcome->error().text, "Response body larger than 1000 bytes");
  }
}

// A listener whose queue is full and that accepts nothing: a further connection is neither
// accepted nor refused.
TEST(HttpClientLimits, ConnectLimitEndsAConnectionNeverAccepted) {
  // A backlog of 0 on a listener that never calls accept; four extra connections fill its queue.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> queued;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so `connect` returns at once instead of waiting on a queue that is full.
    queued.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ::connect(queued.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  asio::io_context io;
  auto client = Client::create(io, {.connect_timeout = 100ms}).value();
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  const auto outcome = run_task(io, client.send(ClientRequest("GET", url, LIMIT)));
  // The queued sockets and the listener are closed only once the exchange has ended.
  for (const int fd : queued) ::close(fd);
  ::close(listener);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().kind, ClientError::Kind::Timeout);
  EXPECT_THAT(outcome->error().text, ::testing::StartsWith("Connection timed out after "));
  const auto elapsed = elapsed_ms(outcome->error().text);
  ASSERT_TRUE(elapsed.has_value());
  // At least the 100 ms connect limit and well under the exchange's 5000 ms.
  EXPECT_GE(*elapsed, 100);
  EXPECT_LT(*elapsed, 1000);  // the connect limit's, far below the exchange's
}

TEST_F(HttpClient, AnswerThatStallsEndsAtTheTimeLimit) {
  struct Case {
    std::string name;
    std::string sent;  // before the back end falls silent
  };
  const Case cases[] = {
      {"after the head", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"},
      {"mid body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"},
      {"mid chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n"},
      {"mid head", "HTTP/1.1 200 OK\r\nContent-Le"},
  };
  // The client's own limit for each stalled exchange; the elapsed time must stay below 200 + 1000
  // ms.
  constexpr auto TIMEOUT = 200ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One server per case, which sends the given bytes and then nothing more.
    TestServer stalling([&](TestServer::Exchange& exchange) { exchange.send(c.sent); });
    const Outcome outcome = send(ClientRequest("GET", stalling.url("/"), TIMEOUT));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, ClientError::Kind::Timeout);
    const auto elapsed = elapsed_ms(outcome.error().text);
    ASSERT_TRUE(elapsed.has_value()) << outcome.error().text;
    EXPECT_LT(*elapsed, TIMEOUT.count() + 1000) << outcome.error().text;
    // The client gives up the connection once the exchange has timed out.
    EXPECT_TRUE(stalling.wait_for_client_closes(1));
  }
}

// The server is destroyed before the request, so its port refuses the connection.
TEST_F(HttpClient, ConnectionRefusedIsAnError) {
  std::string url;
  {
    TestServer closed(serve);
    url = closed.url("/ok");
  }
  const Outcome outcome = send(ClientRequest("GET", url, LIMIT));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, ClientError::Kind::Other);
  EXPECT_THAT(outcome.error().text, HasSubstr("Connection refused"));
}

TEST_F(HttpClient, SilentServerTimesOutAndLosesTheConnection) {
  // "/silent" matches no path in `serve`, so it never gets an answer.
  const Outcome outcome = get("/silent", 100ms);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, ClientError::Kind::Timeout);
  EXPECT_THAT(outcome.error().text, HasSubstr("timed out"));
  EXPECT_TRUE(server.wait_for_client_closes(1));
}

TEST_F(HttpClient, ZeroTimeLimitFailsWithoutConnecting) {
  // A zero limit fails as a time-out before any connection; the following GET shows it by being
  // the only connection and the only request.
  const Outcome outcome = get("/ok", 0ms);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, ClientError::Kind::Timeout);
  // Had the first attempt connected, it would show here as a second connection or request.
  ASSERT_TRUE(get("/ok").has_value());
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(server.requests().size(), 1u);
}

// Two answers with lengths leave the connection open, so both requests go over the one accepted
// connection.
TEST_F(HttpClient, ReusesAKeptAliveConnection) {
  ASSERT_TRUE(get("/ok").has_value());
  ASSERT_TRUE(get("/new").has_value());
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpClient, RunsManyExchangesAtOnce) {
  std::vector<ClientRequest> requests;
  // Each "/slow" request costs the server 20 ms; the bodies prove that every outcome sits at the
  // index of its request.
  for (int i = 0; i < 20; ++i) {
    requests.emplace_back("GET", server.url("/slow/" + std::to_string(i)), LIMIT);
  }
  const auto outcomes = send_all(std::move(requests));
  ASSERT_EQ(outcomes.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(outcomes[i].has_value()) << outcomes[i].error().text;
    EXPECT_EQ(outcomes[i]->body, "/slow/" + std::to_string(i));
  }
}

// Exchanges side by side share one timer, armed for the earliest limit only.
TEST_F(HttpClient, EachExchangeEndsAtItsOwnTimeLimitBesideOthers) {
  struct Exchange {
    std::string path;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds delay;  // before it starts
    bool times_out;
  };
  struct Case {
    std::string name;
    std::vector<Exchange> exchanges;
  };
  // First case: "/slow/a" ends about 20 ms in, well before its 300 ms limit, yet the 600 ms limit
  // must still fire. Second: a 100 ms limit starting at 50 ms falls before the 1500 ms one already
  // armed. Third: starts at 0, 10 and 20 ms with limits 700, 450 and 200 ms give deadlines at 700,
  // 460 and 220 ms, so each later start expires first.
  const Case cases[] = {
      {"a later limit once the exchange with the armed one has ended",
       {{"/slow/a", 300ms, 0ms, false}, {"/silent", 600ms, 0ms, true}}},
      {"an earlier limit than the armed one",
       {{"/silent", 1500ms, 0ms, true}, {"/silent", 100ms, 50ms, true}}},
      {"limits in the opposite order of their starts",
       {{"/silent", 700ms, 0ms, true},
        {"/silent", 450ms, 10ms, true},
        {"/silent", 200ms, 20ms, true}}},
  };
  // Connecting may take longer than any of the limits, so that only those arm the timer.
  client = Client::create(io, ClientSettings{.connect_timeout = LIMIT}).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ClientRequest> requests;
    std::vector<std::chrono::milliseconds> delays;
    for (const Exchange& e : c.exchanges) {
      requests.emplace_back("GET", server.url(e.path), e.timeout);
      delays.push_back(e.delay);
    }
    const auto outcomes = send_all(std::move(requests), std::move(delays));
    ASSERT_EQ(outcomes.size(), c.exchanges.size());
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      const Exchange& e = c.exchanges[i];
      SCOPED_TRACE(e.path + " within " + std::to_string(e.timeout.count()) + " ms");
      if (!e.times_out) {
        EXPECT_TRUE(outcomes[i].has_value()) << outcomes[i].error().text;
        continue;
      }
      ASSERT_FALSE(outcomes[i].has_value());
      EXPECT_EQ(outcomes[i].error().kind, ClientError::Kind::Timeout);
      // Ended by its own limit, not by a later one (whatever the load on this machine), nor
      // by an earlier one.
      const auto elapsed = elapsed_ms(outcomes[i].error().text);
      ASSERT_TRUE(elapsed.has_value()) << outcomes[i].error().text;
      // Each time-out must be at least its own limit and less than one second beyond it.
      EXPECT_GE(*elapsed, e.timeout.count()) << outcomes[i].error().text;
      EXPECT_LT(*elapsed, e.timeout.count() + 1000) << outcomes[i].error().text;
    }
  }
}

TEST_F(HttpClient, CancellingTheAwaiterAbandonsTheExchange) {
  const auto ended = send_and_cancel(ClientRequest("GET", server.url("/silent"), LIMIT));
  ASSERT_TRUE(ended.has_value()) << "the cancelled exchange did not end";
  // The awaiter unwinds rather than receiving a failure that it would report.
  try {
    // A null exception means the exchange ended normally, which reaches ADD_FAILURE; any exception
    // other than system_error is not caught here and fails the test.
    if (*ended) std::rethrow_exception(*ended);
    ADD_FAILURE() << "the cancelled exchange ended without an exception";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // Cancelling also closes the client's connection to the server.
  EXPECT_TRUE(server.wait_for_client_closes(1));
  // The client stays usable.
  EXPECT_TRUE(get("/ok").has_value());
}

// One exchange at a time runs on the same reused transfer handle each time, so whatever one
// exchange set or left behind would show in the next.
TEST_F(HttpClient, AnExchangeInheritsNothingFromThePreviousOne) {
  struct Case {
    std::string name;
    std::function<bool()> previous;  // whether it went as the case says
  };
  // Each case's exchange reports whether it answered, or failed with the expected kind.
  const auto answered = [this](ClientRequest request) { return send(request).has_value(); };
  const auto failed = [this](ClientRequest request, ClientError::Kind kind) {
    const Outcome outcome = send(request);
    return !outcome.has_value() && outcome.error().kind == kind;
  };
  const Case cases[] = {
      {"a large POST with headers", [&] { return answered(post_large(server.url("/echo"))); }},
      {"a PUT", [&] { return answered(put(server.url("/echo"))); }},
      {"a GET asking for JSON", [&] { return answered(get_json(server.url("/echo"))); }},
      {"a HEAD with a content type",
       [&] { return answered(ClientRequest("HEAD", server.url("/ok"), LIMIT)); }},
      {"a redirect", [&] { return answered(ClientRequest("GET", server.url("/old"), LIMIT)); }},
      {"a time-out",
       [&] {
         // A 10 ms POST to a path that never answers must end as a time-out.
         return failed(ClientRequest("POST", server.url("/silent"), 10ms),
                       ClientError::Kind::Timeout);
       }},
      {"a reset",
       [&] {
         return failed(ClientRequest("GET", server.url("/reset-mid-body"), LIMIT),
                       ClientError::Kind::Other);
       }},
      {"a cancelled POST",
       [&] {
         const auto ended = send_and_cancel(post_large(server.url("/silent")));
         // The cancelled POST counts as gone as the case says only when it ended by an exception.
         return ended.has_value() && *ended != nullptr;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("after " + c.name);
    ASSERT_TRUE(c.previous());
    // A plain GET with a time limit beyond the previous one's, to an answer without a type.
    const Outcome outcome = get("/echo/slow");
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
    EXPECT_EQ(outcome->status, 200);
    EXPECT_EQ(outcome->url, server.url("/echo/slow"));
    EXPECT_EQ(outcome->content_type, "");
    EXPECT_THAT(outcome->body, ::testing::StartsWith("GET /echo/slow HTTP/1.1\r\n"));
    EXPECT_THAT(outcome->body, HasSubstr("\r\nAccept: */*\r\n"));
    // Content-Length comes from earlier bodies, content-type from the large POST, json from the
    // Accept of `get_json`; none may reach a plain GET.
    for (const char* absent : {"Content-Length", "content-type", "json"}) {
      EXPECT_THAT(outcome->body, ::testing::Not(HasSubstr(absent)));
    }
    // A failure tells its own reason, not the previous one's.
    ASSERT_TRUE(c.previous());
    const Outcome lost = get("/close-mid-body");
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error().kind, ClientError::Kind::Other);
    // 90 bytes remaining is this failure's own reason, not a reset or time-out left from before.
    EXPECT_THAT(lost.error().text, HasSubstr("90 bytes remaining"));
  }
}

TEST_F(HttpClient, DestroyingTheClientDestroysTheAwaiter) {
  // Its destructor runs when the coroutine frame holding it is destroyed.
  struct Flag {
    bool* set;
    ~Flag() { *set = true; }
  };
  bool destroyed = false;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Flag flag{&destroyed};
        co_await client.send(ClientRequest("GET", server.url("/silent"), LIMIT));
        finished = true;
      },
      asio::detached);
  // Waits until the server has the request, so the exchange is in progress when the client goes.
  ASSERT_TRUE(run_until(io, [&] { return !server.requests().empty(); }));
  { Client gone = std::move(client); }
  EXPECT_TRUE(run_until(io, [&] { return destroyed; }));
  // The frame is destroyed without `send` ever resuming it.
  EXPECT_FALSE(finished);
  EXPECT_TRUE(server.wait_for_client_closes(1));
}

TEST_F(HttpClient, AwaitingAfterTheClientIsGoneFails) {
  // The exchange is created here but only runs inside `run_task`, after the client is already
  // gone.
  auto exchange = client.send(ClientRequest("GET", server.url("/ok"), LIMIT));
  { Client gone = std::move(client); }
  const auto outcome = run_task(io, std::move(exchange));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().text, "The HTTP client is closed");
}

TEST(HttpClientProxy, ProxiesComeFromTheEnvironmentLowerCaseFirst) {
  TestServer origin(serve);
  TestServer proxy([](TestServer::Exchange& exchange) { exchange.answer(200, "OK", "proxied"); });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::string nowhere = "http://127.0.0.1:1";
  using Env = std::vector<ScopedEnv::Entry>;
  struct Case {
    Env env;
    bool proxied;
  };
  // Lower case wins over upper case pointing at port 1; ALL_PROXY also applies; https_proxy does
  // not apply to an http URL; a NO_PROXY entry matching the host sends directly; a no_proxy entry
  // for another host leaves the proxy in use.
  const Case cases[] = {
      {{}, false},
      {{{"http_proxy", proxy_url}}, true},
      {{{"HTTP_PROXY", proxy_url}}, true},
      {{{"http_proxy", proxy_url}, {"HTTP_PROXY", nowhere}}, true},
      {{{"ALL_PROXY", proxy_url}}, true},
      {{{"https_proxy", proxy_url}}, false},
      {{{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "127.0.0.1"}}, false},
      {{{"http_proxy", proxy_url}, {"no_proxy", "example.com"}}, true},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    // All eight variables are unset first, so the test's surroundings cannot route an exchange.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      env.set(name, std::nullopt);
    }
    std::string trace;
    for (const auto& [name, value] : c.env) {
      env.set(name, value);
      trace += name + "=" + *value + " ";
    }
    SCOPED_TRACE(trace);
    asio::io_context io;
    // Each case builds a new client after the environment is set.
    auto client = Client::create(io, read_client_settings(1000ms)).value();
    // The count before, so the check below sees only this case's request.
    const auto before = proxy.requests().size();
    const auto outcome = run_task(io, client.send(ClientRequest("GET", origin.url("/ok"), LIMIT)));
    ASSERT_TRUE(outcome.has_value() && outcome->has_value());
    EXPECT_EQ((*outcome)->body, c.proxied ? "proxied" : "hello");
    if (c.proxied) {
      ASSERT_EQ(proxy.requests().size(), before + 1);
      // Through a proxy the request line carries the origin's full URL.
      EXPECT_THAT(proxy.requests().back(),
                  ::testing::StartsWith("GET " + origin.url("/ok") + " HTTP/1.1\r\n"));
    }
  }
}

// The client keeps the URLs it parsed; whether an exchange goes through the proxy is still
// decided for each one.
TEST(HttpClientProxy, EachExchangeToAUrlSentBeforeStillChoosesItsRoute) {
  TestServer origin(serve);
  TestServer proxy([](TestServer::Exchange& exchange) { exchange.answer(200, "OK", "proxied"); });
  ScopedEnv env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    env.set(name, std::nullopt);
  }
  // The proxy serves every host except the name "localhost", reaching the origin by name or by
  // address.
  env.set("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  env.set("no_proxy", "localhost");
  asio::io_context io;
  auto client = Client::create(io, read_client_settings(1000ms)).value();
  const std::string by_address = origin.url("/ok");
  const std::string by_name = "http://localhost:" + std::to_string(origin.port()) + "/ok";
  // Alternating address and name, twice, shows that each exchange decides its route again: two go
  // through the proxy, two go directly.
  const std::pair<std::string, std::string> sends[] = {
      {by_address, "proxied"}, {by_name, "hello"}, {by_address, "proxied"}, {by_name, "hello"}};
  for (const auto& [url, body] : sends) {
    SCOPED_TRACE(url);
    const auto outcome = run_task(io, client.send(ClientRequest("GET", url, LIMIT)));
    ASSERT_TRUE(outcome.has_value() && outcome->has_value());
    EXPECT_EQ((*outcome)->body, body);
    EXPECT_EQ((*outcome)->url, url);
  }
  EXPECT_EQ(proxy.requests().size(), 2u);
}

}  // namespace
}  // namespace platform::http
