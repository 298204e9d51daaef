#pragma once
// For the HTTP server tests: a server on 127.0.0.1 with an ephemeral port running on its own
// thread, a blocking raw-socket client, a gate that holds a handler at an await point, and a
// middleware that records how exchanges ended. Every wait is bounded (10 s) so that a fault
// fails a test instead of hanging it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.hpp"
#include "platform/runtime/runtime.hpp"

namespace platform::http::test {

inline constexpr auto WAIT_LIMIT = std::chrono::seconds(10);

// A handler's answer: 200 with `body`.
inline boost::asio::awaitable<Response> text(std::string body) {
  co_return Response{.body = std::move(body)};
}

// An HTTP/1.1 GET of `target`.
inline std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n\r\n";
}

// A Runtime and a Server listening on 127.0.0.1 (with TLS when given a context), with run() on
// a thread of its own.
class TestServer {
 public:
  TestServer(const AppFactory& make_app, ServerSettings settings = {},
             runtime::Settings runtime_settings = {},
             std::shared_ptr<const TlsContext> tls = nullptr)
      : runtime_(runtime_settings), server_(runtime_, settings, make_app) {
    const auto bound =
        tls ? server_.listen_tls("127.0.0.1:0", std::move(tls)) : server_.listen("127.0.0.1:0");
    if (bound && !bound->empty()) port_ = bound->front().port;
    thread_ = std::thread([this] {
      runtime_.run();
      stopped_.set_value();
    });
  }
  ~TestServer() {
    runtime_.stop(runtime::StopMode::Immediate);
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  runtime::Runtime& runtime() { return runtime_; }
  // Whether run() has returned, waiting at most WAIT_LIMIT.
  bool wait_stopped() { return stopped_future_.wait_for(WAIT_LIMIT) == std::future_status::ready; }

 private:
  runtime::Runtime runtime_;
  Server server_;
  std::uint16_t port_ = 0;
  std::promise<void> stopped_;
  std::future<void> stopped_future_ = stopped_.get_future();
  std::thread thread_;
};

struct Reply {
  std::string status_line;  // "HTTP/1.1 200 OK"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (equals_ignoring_case(key, name)) return value;
    }
    return std::nullopt;
  }
};

// A blocking client on a raw socket; reads give up after WAIT_LIMIT.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const timeval limit{std::chrono::seconds(WAIT_LIMIT).count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t written = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (written <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }

  // The next response; none when the connection ends (or stalls) before a whole one arrived.
  // A response to HEAD has no body whatever its content-length says.
  std::optional<Reply> read_reply(bool head_request = false) {
    std::size_t end;
    while ((end = received_.find("\r\n\r\n")) == std::string::npos) {
      if (!receive()) return std::nullopt;
    }
    Reply reply;
    std::string_view head(received_.data(), end + 2);
    reply.status_line = std::string(head.substr(0, head.find("\r\n")));
    head.remove_prefix(head.find("\r\n") + 2);
    while (!head.empty()) {
      const auto line_end = head.find("\r\n");
      const std::string_view line = head.substr(0, line_end);
      const auto colon = line.find(':');
      reply.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(line.substr(colon + 2)));
      head.remove_prefix(line_end + 2);
    }
    received_.erase(0, end + 4);
    const auto length = reply.header("content-length");
    const std::size_t body_size = head_request || !length ? 0 : std::stoul(*length);
    while (received_.size() < body_size) {
      if (!receive()) return std::nullopt;
    }
    reply.body = received_.substr(0, body_size);
    received_.erase(0, body_size);
    return reply;
  }

  // Whether the server closes the connection (end of stream or reset) without sending more.
  bool closed_by_server() {
    if (!received_.empty()) return false;
    char byte;
    const ssize_t size = ::recv(fd_, &byte, 1, 0);
    return size == 0 || (size < 0 && errno == ECONNRESET);
  }

  // Closes the sending side only, as a client does that has nothing more to say but still
  // reads the answer.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  // Reads at least one byte of whatever comes next.
  bool read_some() { return receive(); }

  // Closes at once with a reset, as a client that crashed or gave up would.
  void reset() {
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  bool receive() {
    char chunk[16384];
    const ssize_t size = ::recv(fd_, chunk, sizeof chunk, 0);
    if (size <= 0) return false;
    received_.append(chunk, static_cast<std::size_t>(size));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string received_;
};

// Holds a handler at pass() until the test opens it, and tells whether the handler went past
// the gate or was dropped there.
class Gate {
 public:
  // In a handler. Throws operation_aborted, as any await does, when cancelled.
  boost::asio::awaitable<void> pass() {
    namespace asio = boost::asio;
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    struct Report {
      std::promise<bool>& passed;
      bool value = false;
      ~Report() { passed.set_value(value); }
    } report{passed_};
    timer_ = &timer;
    entered_.set_value();
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    timer_ = nullptr;
    if (!opened_) throw boost::system::system_error(error);
    report.value = true;
  }

  bool wait_entered() { return entered_future_.wait_for(WAIT_LIMIT) == std::future_status::ready; }

  // Lets the handler waiting on `worker` go on.
  void open(runtime::Runtime& runtime, std::size_t worker) {
    runtime.post(worker, [this] {
      opened_ = true;
      if (timer_) timer_->cancel();
    });
  }

  // True when the handler went past the gate, false when it was dropped at it; none while it
  // still waits.
  std::optional<bool> passed() {
    if (passed_future_.wait_for(WAIT_LIMIT) != std::future_status::ready) return std::nullopt;
    return passed_future_.get();
  }

 private:
  std::promise<void> entered_;
  std::future<void> entered_future_ = entered_.get_future();
  std::promise<bool> passed_;
  std::future<bool> passed_future_ = passed_.get_future();
  boost::asio::steady_timer* timer_ = nullptr;  // worker thread
  bool opened_ = false;                         // worker thread
};

// How an exchange ended, as an outermost middleware observed it.
struct Observed {
  std::string method;
  std::string path;
  unsigned status;
  bool sent;
  std::optional<std::string> body_error = std::nullopt;

  bool operator==(const Observed&) const = default;
};

// An outermost middleware in the way the metrics middleware works: it observes every exchange
// from its start, and replaces the response of `replaced_path` (404 from routing) with 200.
class Recorder {
 public:
  explicit Recorder(std::string replaced_path = "/replaced")
      : replaced_path_(std::move(replaced_path)) {}

  Handler wrap(Handler next) {
    return [this, next = std::move(next)](Request& request) -> boost::asio::awaitable<Response> {
      request.on_complete([this](const Request& request, const Outcome& outcome) {
        EXPECT_GE(outcome.elapsed.count(), 0);
        const std::lock_guard lock(mutex_);
        observed_.push_back({std::string(request.method), std::string(request.path), outcome.status,
                             outcome.sent, request.body_error});
        changed_.notify_all();
      });
      Response response = co_await next(request);
      if (request.path == replaced_path_) response = Response{.status = 200, .body = "replaced"};
      co_return response;
    };
  }

  // The first `count` observations, once there are that many (fewer after WAIT_LIMIT).
  std::vector<Observed> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, WAIT_LIMIT, [&] { return observed_.size() >= count; });
    return observed_;
  }

 private:
  std::string replaced_path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Observed> observed_;
};

}  // namespace platform::http::test
