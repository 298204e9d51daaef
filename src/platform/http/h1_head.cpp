/*
 * Builds the head of an HTTP/1.x response as text: the status line, then the app's own headers
 * minus those the session decides itself or that hold a line break, then content-length, date and
 * connection. The date is formatted at most once per second on each thread.
 */
#include "platform/http/h1_head.hpp"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace platform::http {
namespace {

// These headers follow from the session's own framing and timing, so the app's copies are dropped
// and the head carries one of each.
bool owned_by_session(std::string_view name) {
  return equals_ignoring_case(name, "content-length") || equals_ignoring_case(name, "date") ||
         equals_ignoring_case(name, "connection") ||
         equals_ignoring_case(name, "transfer-encoding");
}

// A line break in a field would let the field's text start a header of its own.
bool writable(const Header& header) {
  // The length 3 keeps the NUL in the set; without it, the literal would end before the NUL.
  constexpr std::string_view BREAKS("\r\n\0", 3);
  return header.name.find_first_of(BREAKS) == std::string::npos &&
         header.value.find_first_of(BREAKS) == std::string::npos;
}

void append_number(std::string& out, std::size_t value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

}  // namespace

std::string_view http_date() {
  // The returned view points into this thread's buffer, which the same thread rewrites when it
  // calls in a later second.
  thread_local std::time_t cached_second = -1;
  thread_local char text[32];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    gmtime_r(&now, &utc);
    const int written = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                      DAYS[utc.tm_wday], utc.tm_mday, MONTHS[utc.tm_mon],
                                      utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    // A failed snprintf leaves an empty date rather than a negative length.
    length = written > 0 ? static_cast<std::size_t>(written) : 0;
    cached_second = now;
  }
  return {text, length};
}

// 1xx, 204 and 304 responses carry no body.
bool status_has_body(unsigned status) { return status >= 200 && status != 204 && status != 304; }

void write_response_head(std::string& out, unsigned version, const Response& response, bool close) {
  out.assign(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  append_number(out, response.status);
  out += ' ';
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(response.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const Header& header : response.headers) {
    if (!owned_by_session(header.name) && writable(header)) {
      append_field(out, header.name, header.value);
    }
  }
  // The length is the body's size for any method: for HEAD the session leaves the body out but
  // keeps this header.
  if (status_has_body(response.status)) {
    out += "content-length: ";
    append_number(out, response.body.size());
    out += "\r\n";
  }
  append_field(out, "date", http_date());
  // HTTP/1.1 keeps a connection alive by default, so only HTTP/1.0 needs keep-alive stated.
  if (close) {
    append_field(out, "connection", "close");
  } else if (version == 10) {
    append_field(out, "connection", "keep-alive");
  }
  out += "\r\n";
}

}  // namespace platform::http
