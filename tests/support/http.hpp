#pragma once
// A minimal blocking HTTP/1.1 client for integration tests: one request per connection.

#include <cstdint>
#include <string>
#include <string_view>

namespace test_support {

struct HttpAnswer {
  int status = 0;  // 0 when no answer came
  std::string head;
  std::string body;
};

// Sends `method` `path` with `body` to 127.0.0.1:`port` ("connection: close") and reads the
// answer to the end of the connection, within a few seconds.
HttpAnswer http_request(std::uint16_t port, std::string_view method, std::string_view path,
                        std::string_view body = {}, std::string_view extra_headers = {});

// Sends `bytes` as they are to 127.0.0.1:`port`, then closes the sending side when
// `finish_sending`, and returns everything received until the server closes the connection
// (or 10 s pass without a byte).
std::string raw_exchange(std::uint16_t port, std::string_view bytes, bool finish_sending = false);

// A blocking TCP connection to 127.0.0.1:`port` (the caller closes it), or -1.
int connect_to(std::uint16_t port);

// A loopback TCP port that was free a moment ago, for a server under test to listen on.
std::uint16_t free_port();

// A loopback TCP port held for the life of this object, so that no other process takes it.
// When `listening`, connections wait in its backlog and are never answered; otherwise they
// are refused.
class HeldPort {
 public:
  explicit HeldPort(bool listening);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Whether a connection waits in the backlog of a listening port: someone reached it.
  bool connected() const;

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

}  // namespace test_support
