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

// A blocking TCP connection to 127.0.0.1:`port` (the caller closes it), or -1.
int connect_to(std::uint16_t port);

// A loopback TCP port that was free a moment ago, for a server under test to listen on.
std::uint16_t free_port();

}  // namespace test_support
