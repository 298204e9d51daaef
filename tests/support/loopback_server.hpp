#pragma once
// A loopback HTTP/1.1 server standing in for a back end (DM, TARN, a proxy) in client and
// integration tests: it accepts on 127.0.0.1 on a port of its own, serves each connection on
// a thread of its own with blocking sockets, records every request and lets a handler script
// each answer (send bytes, pause, close, reset, or stay silent).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

class TestServer {
 public:
  class Exchange {
   public:
    Exchange(int fd, std::string request) : fd_(fd), request_(std::move(request)) {}
    const std::string& request() const { return request_; }
    // The request target, e.g. "/path" (or "http://host/path" when we act as a proxy).
    std::string target() const {
      const auto start = request_.find(' ') + 1;
      return request_.substr(start, request_.find(' ', start) - start);
    }
    // False once the client has gone, so that a streaming handler can stop.
    bool send(std::string_view bytes) const {
      while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
    // A whole answer with a Content-Length; its body is left out for a HEAD request.
    void answer(int status, std::string_view reason, std::string_view body,
                std::string_view headers = "") const {
      send("HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(headers) +
           "\r\n" + (request_.starts_with("HEAD ") ? "" : std::string(body)));
    }
    // Ends the connection after this exchange: with FIN, or with RST when `reset`.
    void close(bool reset = false) {
      if (reset) {
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      closing_ = true;
    }
    bool closing() const { return closing_; }

   private:
    int fd_;
    std::string request_;
    bool closing_ = false;
  };
  using Handler = std::function<void(Exchange&)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 64);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~TestServer() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes accept()
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);  // wakes recv()
    }
    for (auto& connection : connections_) connection.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  // Waits (at most 5 s) until `count` requests have arrived.
  bool wait_for_requests(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5),
                             [&] { return requests_.size() >= count; });
  }
  // Waits (at most 5 s) until the client has closed `count` connections.
  bool wait_for_client_closes(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5),
                             [&] { return closed_by_client_ >= count; });
  }

 private:
  void accept_loop() {
    while (true) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      ++accepted_;
      open_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string buffer;
    while (true) {
      auto request = read_request(fd, buffer);
      if (!request) {
        std::lock_guard lock(mutex_);
        ++closed_by_client_;
        changed_.notify_all();
        break;
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(*request);
        changed_.notify_all();
      }
      Exchange exchange(fd, std::move(*request));
      handler_(exchange);
      if (exchange.closing()) break;
    }
    std::lock_guard lock(mutex_);
    open_.erase(std::ranges::find(open_, fd));
    ::close(fd);
  }

  // One request, head and body (by Content-Length); nullopt when the peer closed first.
  static std::optional<std::string> read_request(int fd, std::string& buffer) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!receive(fd, buffer)) return std::nullopt;
    }
    head_end += 4;
    std::string head = buffer.substr(0, head_end);
    std::ranges::transform(head, head.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t body_length = 0;
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      body_length = std::stoul(head.substr(at + 17));
    }
    while (buffer.size() < head_end + body_length) {
      if (!receive(fd, buffer)) return std::nullopt;
    }
    std::string request = buffer.substr(0, head_end + body_length);
    buffer.erase(0, request.size());
    return request;
  }

  static bool receive(int fd, std::string& buffer) {
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // guarded by mutex_ while the acceptor runs
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> open_;
  std::vector<std::string> requests_;
  int accepted_ = 0;
  int closed_by_client_ = 0;
};

}  // namespace test_support
