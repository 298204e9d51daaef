/*
 * Raw TCP helpers on the loopback address, used without any HTTP client library. http_request
 * formats one HTTP/1.1 request with "connection: close" and hands it to raw_exchange. raw_exchange
 * sends every byte, optionally half-closes, and reads until the peer closes, fails, or stays
 * silent for 10 s. http_request then splits the reply into status, head and body. connect_to and
 * HeldPort open sockets, and free_port asks the kernel for an ephemeral port and releases it
 * straight away.
 */
#include "http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace test_support {

HttpAnswer http_request(std::uint16_t port, std::string_view method, std::string_view path,
                        std::string_view body, std::string_view extra_headers) {
  HttpAnswer answer;
  // content-length is always sent, as 0 for an empty body. Each line in `extra_headers` must end
  // in its own "\r\n", since only the blank line follows it.
  const std::string request =
      std::string(method) + " " + std::string(path) +
      " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\ncontent-length: " +
      std::to_string(body.size()) + "\r\n" + std::string(extra_headers) + "\r\n" +
      std::string(body);
  const std::string raw = raw_exchange(port, request);
  const auto head_end = raw.find("\r\n\r\n");
  // Fewer than 12 bytes cannot hold "HTTP/1.1 200". In that case, or with no end of headers, the
  // answer is returned as default-constructed.
  if (raw.size() < 12 || head_end == std::string::npos) return answer;
  // Characters 9 to 11 of the status line are the code, e.g. "HTTP/1.1 405 Method Not Allowed"
  // gives 405.
  answer.status = std::atoi(raw.substr(9, 3).c_str());
  answer.head = raw.substr(0, head_end);
  answer.body = raw.substr(head_end + 4);
  return answer;
}

std::string raw_exchange(std::uint16_t port, std::string_view bytes, bool finish_sending) {
  std::string raw;
  const int fd = connect_to(port);
  if (fd < 0) return raw;
  for (std::size_t sent = 0; sent < bytes.size();) {
    // Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a peer that already
    // closed into an error return instead of SIGPIPE.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // The half-close tells the server no more request bytes follow while the socket can still read
  // its answer.
  if (finish_sending) shutdown(fd, SHUT_WR);
  char buffer[4096];
  pollfd waiting{fd, POLLIN, 0};
  // Each wait allows 10 s for more data. A peer that keeps the connection open therefore ends the
  // read only after that silence.
  while (poll(&waiting, 1, 10000) > 0) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return raw;
}

int connect_to(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Binding to port 0 lets the kernel choose. The socket closes when the temporary HeldPort is
// destroyed, so the number is free but not reserved when returned.
std::uint16_t free_port() { return HeldPort(false).port(); }

HeldPort::HeldPort(bool listening) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // On a failed bind the function returns before getsockname, so port_ keeps its default.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) return;
  if (listening) listen(fd_, 64);
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port_ = ntohs(address.sin_port);
  }
}

HeldPort::~HeldPort() { close(fd_); }

// A zero timeout makes this a non-blocking check. On a listening socket, POLLIN means a connection
// is waiting to be accepted.
bool HeldPort::connected() const {
  pollfd waiting{.fd = fd_, .events = POLLIN, .revents = 0};
  return poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN) != 0;
}

}  // namespace test_support
