/*
 * Exercises the runtime under the HTTP server: the factory builds one app per worker, accepted
 * connections are handed out in turn, each worker caps its connections, listen reports why it
 * fails, and stop runs gracefully or at once, by call or by signal. test::TestServer runs a
 * runtime with a listener, test::Client drives a raw socket, and test::Gate holds the "/slow"
 * handler so that a stop can be watched while an exchange is in progress. Marker records, under a
 * shared mutex, the order and thread in which a worker destroys what it keeps.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "http_test_support.hpp"
#include "platform/http/router.hpp"
#include "platform/runtime/runtime.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using test::Client;
using test::get;
using test::text;

// "/hello" answers at once, "/slow" waits at the gate.
AppFactory gated_app(test::Gate& gate) {
  // The worker index is ignored, so every worker serves the same two routes around the one gate.
  return [&gate](std::size_t) {
    Router router;
    router.route("/hello", "GET", [](Request&) { return text("hello"); })
        .route("/slow", "GET", [&gate](Request&) -> boost::asio::awaitable<Response> {
          co_await gate.pass();
          co_return Response{.body = "late"};
        });
    return std::move(router).handler();
  };
}

// A connection that has had one exchange and now waits, kept alive, for its next request.
std::unique_ptr<Client> idle_connection(std::uint16_t port) {
  auto client = std::make_unique<Client>(port);
  // EXPECT rather than ASSERT, since gtest's fatal assertions only work in functions returning
  // void.
  EXPECT_TRUE(client->send(get("/hello")));
  EXPECT_TRUE(client->read_reply());
  return client;
}

TEST(HttpRuntime, ConnectionsGoToTheWorkersInTurnEachWithItsOwnApp) {
  test::TestServer server(
      [](std::size_t worker) {
        Router router;
        router.route("/worker", "GET", [worker](Request&) { return text(std::to_string(worker)); });
        return std::move(router).handler();
      },
      {}, {.workers = 3});
  std::string order;
  for (int connection = 0; connection < 6; ++connection) {
    Client client(server.port());
    ASSERT_TRUE(client.send(get("/worker")));
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    order += reply->body;
  }
  // Connections are made one after another, and each body is the index its worker's app captured,
  // so six connections over three workers read 0, 1, 2, 0, 1, 2.
  EXPECT_EQ(order, "012012");
}

TEST(HttpRuntime, ConnectionsBeyondTheWorkersLimitAreClosedAtOnce) {
  test::Gate gate;
  test::TestServer server(gated_app(gate), {}, {.workers = 1, .max_connections_per_worker = 1});
  // The idle first connection fills the single slot, so the second is accepted and then closed by
  // the server without an answer, while the first still serves.
  const auto first = idle_connection(server.port());
  Client second(server.port());
  ASSERT_TRUE(second.connected());
  EXPECT_TRUE(second.closed_by_server());
  ASSERT_TRUE(first->send(get("/hello")));
  EXPECT_TRUE(first->read_reply());
}

TEST(HttpRuntime, ListenFailsWithTheReason) {
  runtime::Runtime first({});
  // Accepted descriptors are closed at once; only binding is under test.
  const auto ignore = [](runtime::Worker&, int fd) { ::close(fd); };
  // Port 0 lets the system pick a free port, which the result reports back for the conflict case
  // below.
  const auto bound = first.listen("127.0.0.1:0", ignore);
  ASSERT_TRUE(bound);
  ASSERT_EQ(bound->size(), 1u);
  EXPECT_EQ(bound->front().ip, "127.0.0.1");

  // A second runtime, so that its bind to the first's port fails.
  runtime::Runtime second({});
  const struct {
    std::string address;
    std::string error;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(bound->front().port), "Address already in use"},
      {"127.0.0.1", "invalid socket address \"127.0.0.1\": no port"},
      {"127.0.0.1:http", "invalid port \"http\": invalid digit found in string"},
      {"[::1]:65536", "invalid port \"65536\": number too large to fit in target type"},
  };
  for (const auto& listen : cases) {
    SCOPED_TRACE(listen.address);
    const auto result = second.listen(listen.address, ignore);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), listen.error);
  }
}

TEST(HttpRuntime, GracefulStopClosesIdleConnectionsAndListenersAndFinishesExchanges) {
  test::Gate gate;
  test::TestServer server(gated_app(gate), {}, {.workers = 1});
  const auto idle = idle_connection(server.port());
  Client busy(server.port());
  ASSERT_TRUE(busy.send(get("/slow")));
  ASSERT_TRUE(gate.wait_entered());

  server.runtime().stop(runtime::StopMode::Graceful);
  EXPECT_TRUE(idle->closed_by_server());
  // The listener closed before any connection was drained.
  EXPECT_FALSE(Client(server.port()).connected());

  gate.open(server.runtime(), 0);
  const auto reply = busy.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "late");
  // The finished exchange is told to close, since a stopping server keeps no connection alive.
  EXPECT_EQ(reply->header("connection"), "close");
  EXPECT_TRUE(busy.closed_by_server());
  EXPECT_TRUE(server.wait_stopped());
  EXPECT_EQ(gate.passed(), true);
}

TEST(HttpRuntime, GracefulStopEndsWhenItsPeriodIsOver) {
  test::Gate gate;
  // The gate is never opened, so the stop can only end by the 100ms period running out while the
  // handler still waits.
  test::TestServer server(gated_app(gate), {}, {.workers = 2, .graceful_period = 100ms});
  Client busy(server.port());
  ASSERT_TRUE(busy.send(get("/slow")));
  ASSERT_TRUE(gate.wait_entered());
  server.runtime().stop(runtime::StopMode::Graceful);
  EXPECT_TRUE(server.wait_stopped());
}

TEST(HttpRuntime, SigtermAndSighupStopGracefullySigintAndSigquitAtOnce) {
  const struct {
    int signal;
    bool graceful;
  } cases[] = {{SIGTERM, true}, {SIGHUP, true}, {SIGINT, false}, {SIGQUIT, false}};
  for (const auto& stop : cases) {
    SCOPED_TRACE(stop.signal);
    test::Gate gate;
    // Held by unique_ptr so that the immediate case can destroy the server while its clients still
    // exist.
    auto server = std::make_unique<test::TestServer>(gated_app(gate));
    // A served request shows that run() has started and so handles the signals.
    const auto idle = idle_connection(server->port());
    Client busy(server->port());
    ASSERT_TRUE(busy.send(get("/slow")));
    ASSERT_TRUE(gate.wait_entered());

    // The signal goes to this very process, where the running runtime takes it.
    ASSERT_EQ(::kill(::getpid(), stop.signal), 0);
    if (stop.graceful) {
      EXPECT_TRUE(idle->closed_by_server());
      gate.open(server->runtime(), 0);
      const auto reply = busy.read_reply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->body, "late");
      EXPECT_TRUE(server->wait_stopped());
    } else {
      EXPECT_TRUE(server->wait_stopped());
      server.reset();  // connections still open are destroyed with the runtime
      EXPECT_FALSE(busy.read_reply());
      // The immediate stop dropped the handler before the gate let it through.
      EXPECT_EQ(gate.passed(), false);
    }
  }
}

// Records when it is destroyed, and on which thread.
class Marker {
 public:
  using Ends = std::vector<std::pair<std::string, std::thread::id>>;
  Marker(std::mutex& mutex, Ends& ends, std::string name)
      : mutex_(mutex), ends_(ends), name_(std::move(name)) {}
  // Locks because a destructor may run on a worker thread while the test reads or other markers
  // end.
  ~Marker() {
    std::lock_guard lock(mutex_);
    ends_.emplace_back(name_, std::this_thread::get_id());
  }

 private:
  std::mutex& mutex_;
  Ends& ends_;
  std::string name_;
};

TEST(HttpRuntime, AWorkerEndsItsPendingTasksThenWhatItKeptLastKeptFirstOnItsOwnThread) {
  std::mutex mutex;
  Marker::Ends ends;
  std::thread::id worker_thread;
  {
    runtime::Runtime runtime({.workers = 1});
    runtime::Worker& worker = runtime.worker(0);
    worker.keep(std::make_unique<Marker>(mutex, ends, "kept first"));
    worker.keep(std::make_unique<Marker>(mutex, ends, "kept second"));
    runtime.post(0, [&] {
      worker_thread = std::this_thread::get_id();
      // A task that would never end by itself.
      auto forever = std::make_shared<boost::asio::steady_timer>(
          worker.context(), boost::asio::steady_timer::time_point::max());
      forever->async_wait(
          [forever, marker = std::make_shared<Marker>(mutex, ends, "pending task")](auto) {});
      // Stopping at once from inside the worker leaves that wait pending.
      runtime.stop(runtime::StopMode::Immediate);
    });
    // run() blocks the test's thread until the worker has ended.
    runtime.run();
    std::lock_guard lock(mutex);
    ASSERT_EQ(ends.size(), 3u) << "a worker that ran ends before run() returns";
  }
  // The abandoned task's handler ends first, then the kept objects in reverse order of keep(), all
  // on the worker's thread.
  const Marker::Ends expected{{"pending task", worker_thread},
                              {"kept second", worker_thread},
                              {"kept first", worker_thread}};
  EXPECT_EQ(ends, expected);
  EXPECT_NE(worker_thread, std::this_thread::get_id());
}

TEST(HttpRuntime, AWorkerThatNeverRanEndsWithTheRuntime) {
  std::mutex mutex;
  Marker::Ends ends;
  {
    runtime::Runtime runtime({.workers = 2});
    runtime.worker(1).keep(std::make_unique<Marker>(mutex, ends, "kept"));
  }
  // Since run() was never called, the kept object ends as the runtime is destroyed, on the test's
  // thread.
  EXPECT_EQ(ends, (Marker::Ends{{"kept", std::this_thread::get_id()}}));
}

}  // namespace
}  // namespace platform::http
