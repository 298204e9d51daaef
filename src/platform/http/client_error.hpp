#pragma once
// Why an outbound exchange failed, apart from the client itself, so that code that only passes
// the failure on does not take in the client's event-loop machinery.

#include <string>

namespace platform::http {

struct ClientError {
  enum class Kind { Timeout, Other };
  Kind kind = Kind::Other;
  // e.g. "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server
  // (Connection refused)", "Operation timed out after 950 milliseconds with 0 bytes received"
  std::string text;
};

}  // namespace platform::http
