#pragma once
// The head of an HTTP/1.x response, written by the session before the body, and the parts of
// it that HTTP/2 responses share.

#include <string>
#include <string_view>

#include "platform/http/message.hpp"

namespace platform::http {

// The "date" value of the current second (IMF-fixdate), formatted once per second per thread.
std::string_view http_date();

// Whether a response with this status carries a body (and so a content-length).
bool status_has_body(unsigned status);

// Replaces `out` with the status line for `version` (10 or 11), the response's own headers
// (those the session owns, and any with a line break, are left out), then "content-length"
// (when the status has a body), "date" and, to close or to keep an HTTP/1.0 connection,
// "connection", and the blank line.
void write_response_head(std::string& out, unsigned version, const Response& response, bool close);

}  // namespace platform::http
