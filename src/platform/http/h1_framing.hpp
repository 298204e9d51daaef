#pragma once
// The checks that keep an HTTP/1.x request head from being read two ways, on top of what
// Beast's parser refuses by itself with 400: Content-Length values that differ (RFC 9112 6.3),
// Content-Length beside a chunked Transfer-Encoding in either order (RFC 9112 6.1 lets the
// server refuse such a message rather than answer it and close), white space before a field's
// colon (RFC 9112 5.1), control bytes in the request line, a field name or value (RFC 9110
// 5.5, 5.6.2), and a line end other than CRLF in a head that arrives in one read. A server and
// a proxy in front of it that disagree on where a request ends let a client hide a second
// request in the body of the first ("request smuggling"). Every refusal closes the connection,
// since where the next request would begin is unknown.

#include <cstddef>
#include <string_view>
#include <vector>

namespace platform::http::h1 {

// Follows the bytes of a request head as they arrive, so that a head whose lines do not end in
// CRLF is refused at once: Beast parses what the first read brought, but once a head needs more
// bytes it waits for the blank line CRLF CRLF before parsing again, so a bare LF or CR in a
// later part would hold the connection open until the head's time limit, unanswered.
class HeadScanner {
 public:
  enum class State { Incomplete, Complete, BadLineEnding };

  // `received`: the head's bytes so far, those already scanned included (and possibly bytes
  // after its end).
  State scan(std::string_view received);

 private:
  std::size_t scanned_ = 0;
};

// The status refusing a request by its Transfer-Encoding fields (every value, in order), or 0
// when its framing is sound: none, or exactly "chunked" in HTTP/1.1.
unsigned transfer_coding_refusal(unsigned version, const std::vector<std::string_view>& values);

}  // namespace platform::http::h1
