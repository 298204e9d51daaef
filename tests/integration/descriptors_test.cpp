// Descriptors on the real binary: started with a soft limit of 1024 (what many service managers
// hand out), the gateway raises it and serves thousands of kept-alive connections; when it
// truly runs out, it goes on serving the connections it has and accepts the waiting ones once
// descriptors are free again, with one Warning for the shortage.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "eventually.hpp"
#include "gateway.hpp"
#include "http.hpp"
#include "observation.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::Env;
using test_support::Gateway;

constexpr std::string_view LIVE = "GET /live HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";

// Client connections closed when this goes out of scope.
class Connections {
 public:
  ~Connections() {
    for (int fd : fds_) ::close(fd);
  }

  // Opens a connection and sends a request for the liveness path on it; -1 when the
  // connection could not be made.
  int open(std::uint16_t port) {
    const int fd = test_support::connect_to(port);
    if (fd < 0) return -1;
    fds_.push_back(fd);
    if (::send(fd, LIVE.data(), LIVE.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(LIVE.size())) {
      return -1;
    }
    return fd;
  }

  void close_first(std::size_t count) {
    for (std::size_t i = 0; i < count && i < fds_.size(); ++i) ::close(fds_[i]);
    fds_.erase(fds_.begin(), fds_.begin() + static_cast<std::ptrdiff_t>(count));
  }

 private:
  std::vector<int> fds_;
};

// Whether the answer to the request sent on `fd` arrives within `limit`: a kept-alive
// connection's answer to the liveness path is a 200 head without body.
bool answered(int fd, std::chrono::milliseconds limit) {
  std::string head;
  char buffer[512];
  pollfd waiting{fd, POLLIN, 0};
  while (head.find("\r\n\r\n") == std::string::npos &&
         ::poll(&waiting, 1, static_cast<int>(limit.count())) > 0) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return head.starts_with("HTTP/1.1 200");
}

bool answered_again(int fd) {
  return ::send(fd, LIVE.data(), LIVE.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(LIVE.size()) &&
         answered(fd, 5s);
}

std::vector<test_support::LogRecord> records_with_message(const std::vector<std::string>& lines,
                                                          std::string_view prefix) {
  std::vector<test_support::LogRecord> found;
  for (const auto& line : lines) {
    auto record = test_support::parse_record(line);
    if (record && test_support::text(*record, "message").starts_with(prefix)) {
      found.push_back(std::move(*record));
    }
  }
  return found;
}

rlim_t hard_descriptor_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_max;
}

TEST(Descriptors, ThousandsOfIdleConnectionsUnderASoftLimitOf1024LeaveRoomForANewClient) {
  constexpr int IDLE = 3000;
  const rlim_t hard = hard_descriptor_limit();
  if (hard < IDLE + 1024) GTEST_SKIP() << "the hard descriptor limit here is only " << hard;
  Gateway gateway(test_support::gateway_env(),
                  {"/usr/bin/prlimit", "--nofile=1024:" + std::to_string(hard)});
  ASSERT_TRUE(gateway.serving()) << gateway.process().err();

  Connections idle;
  for (int i = 0; i < IDLE; ++i) {
    const int fd = idle.open(gateway.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    ASSERT_TRUE(answered(fd, 5s)) << "connection " << i;
  }
  EXPECT_EQ(test_support::http_request(gateway.port(), "GET", "/live").status, 200);

  const auto raised = records_with_message(gateway.process().out_lines(), "Open descriptor limit");
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(test_support::text(raised[0], "level"), "INFO");
  EXPECT_EQ(test_support::member(raised[0], "limit"), platform::json::Value(std::uint64_t{hard}));
}

TEST(Descriptors, OutOfDescriptorsTheGatewayServesItsConnectionsAndRetriesAccepting) {
  // The process needs some fifty descriptors of its own; the rest go to connections.
  constexpr int LIMIT = 128;
  constexpr int CLIENTS = 160;
  Env env = test_support::gateway_env();
  env["LOG_FILTER"] = "warn";
  Gateway gateway(
      env, {"/usr/bin/prlimit", "--nofile=" + std::to_string(LIMIT) + ":" + std::to_string(LIMIT)});
  ASSERT_TRUE(gateway.serving()) << gateway.process().err();

  Connections clients;
  std::vector<int> fds;
  for (int i = 0; i < CLIENTS; ++i) {
    fds.push_back(clients.open(gateway.port()));
    ASSERT_GE(fds.back(), 0) << "connection " << i;  // the backlog takes what is not accepted
  }
  ASSERT_TRUE(answered(fds.front(), 5s));
  EXPECT_FALSE(answered(fds.back(), 1s)) << "the last client should wait in the backlog";
  // While the acceptor waits for descriptors, a connection it has is served as ever.
  EXPECT_TRUE(answered_again(fds.front()));

  const auto last = fds.back();
  clients.close_first(CLIENTS / 2);
  EXPECT_TRUE(answered(last, 5s)) << "the waiting client should be accepted once descriptors free";

  const auto warnings =
      records_with_message(gateway.process().out_lines(), "Unable to accept connections");
  ASSERT_EQ(warnings.size(), 1u) << "one Warning per shortage, not one per retry";
  EXPECT_EQ(test_support::text(warnings[0], "level"), "WARN");
  EXPECT_EQ(test_support::text(warnings[0], "message"),
            "Unable to accept connections: Too many open files; retrying every 100 ms");
}

}  // namespace
