// The client's kept-alive connections: which answers leave a connection for the next
// exchange, and how a pooled connection that the server ended while it was idle is replaced.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "http_test_server.hpp"
#include "platform/http/client.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Outcome = std::expected<RawResponse, ClientError>;

constexpr auto LIMIT = 5000ms;

Outcome get(asio::io_context& io, Client& client, const std::string& url) {
  auto outcome = run_task(io, client.send(ClientRequest("GET", url, LIMIT)));
  EXPECT_TRUE(outcome.has_value()) << "the exchange did not finish";
  return outcome ? std::move(*outcome) : std::unexpected(ClientError{});
}

TEST(HttpClientPool, ConnectionIsReusedOnlyWhenTheAnswerAllowsIt) {
  struct Case {
    std::string name;
    std::string answer;
    bool server_closes;  // after the answer
    bool reused;
  };
  const Case cases[] = {
      {"HTTP/1.1", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, true},
      {"HTTP/1.1 in chunks",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\no\r\n1\r\nk\r\n0\r\n\r\n", false,
       true},
      {"HTTP/1.1 closing", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
       true, false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, false},
      {"HTTP/1.0 kept alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", false, true},
      {"until the connection closes", "HTTP/1.1 200 OK\r\n\r\nok", true, false},
      {"bytes beyond the answer", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1", false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](TestServer::Exchange& exchange) {
      exchange.send(c.answer);
      if (c.server_closes) exchange.close();
    });
    asio::io_context io;
    auto client = Client::create(io, {.connect_timeout = 1000ms}).value();
    for (int i = 0; i < 2; ++i) {
      const Outcome outcome = get(io, client, server.url("/"));
      ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
      EXPECT_EQ(outcome->body, "ok");
    }
    EXPECT_EQ(server.accepted(), c.reused ? 1 : 2);
  }
}

// "/ok-then-close" and "/ok-then-reset" answer, then end the connection while the client keeps
// it; "/vanish" ends it on reading the request, without a byte of answer.
void serve(TestServer::Exchange& exchange) {
  const std::string path = exchange.target();
  if (path != "/vanish") exchange.answer(200, "OK", "ok");
  if (path != "/ok") exchange.close(path == "/ok-then-reset");
}

TEST(HttpClientPool, ConnectionEndedByTheServerWhileIdleIsReplacedOnce) {
  struct Case {
    std::string name;
    std::vector<std::string> paths;  // one exchange each, in turn on one client
    std::string error;               // of the last exchange; empty: answered
    std::size_t requests;            // that the server read
    int connections;
  };
  const Case cases[] = {
      {"closed while idle", {"/ok-then-close", "/ok"}, "", 2, 2},
      {"reset while idle", {"/ok-then-reset", "/ok"}, "", 2, 2},
      // The request went once more, on a new connection, which ended the same way.
      {"closed on reading the next request", {"/ok", "/vanish"}, "Empty reply from server", 3, 2},
      // Nothing to retry on a connection made for the request.
      {"closed on reading the first request", {"/vanish"}, "Empty reply from server", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(serve);
    asio::io_context io;
    auto client = Client::create(io, {.connect_timeout = 1000ms}).value();
    Outcome outcome;
    // Whether the server ends the connection before or after the next request reaches it,
    // that request has not been processed.
    for (const std::string& path : c.paths) outcome = get(io, client, server.url(path));
    if (c.error.empty()) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
      EXPECT_EQ(outcome->body, "ok");
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().kind, ClientError::Kind::Other);
      EXPECT_EQ(outcome.error().text, c.error);
    }
    EXPECT_EQ(server.requests().size(), c.requests);
    EXPECT_EQ(server.accepted(), c.connections);
  }
}

}  // namespace
}  // namespace platform::http
