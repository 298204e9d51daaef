/*
 * Wraps a handler so that, after the inner handler answers, a completion callback is registered
 * that writes the access line once the response has been sent. client_address chooses the client
 * from the forwarding headers or the peer, and access_line formats the fields in the log's order.
 */
#include "platform/http/access_log.hpp"

#include <charconv>
#include <string>

#include "platform/log/log.hpp"

namespace platform::http {
namespace {

// The first "for" parameter of the "Forwarded" headers: "for=192.0.2.60;proto=http, for=..."
std::optional<std::string_view> forwarded_for(const Request& request) {
  for (const Field& field : request.headers) {
    if (!equals_ignoring_case(field.name, "forwarded")) continue;
    std::string_view rest = field.value;
    while (!rest.empty()) {
      // Splits on both ';' and ',', so the pairs of every element are scanned in order;
      // `proto=http;for="[2001:db8::1]"` yields [2001:db8::1] once its quotes are stripped. The
      // first "for" across all Forwarded headers, taken in header order, wins.
      const auto end = rest.find_first_of(";,");
      const std::string_view pair = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const auto equals = pair.find('=');
      // A piece without '=' is skipped, not treated as a failure.
      if (equals == std::string_view::npos) continue;
      if (!equals_ignoring_case(trim_optional_white_space(pair.substr(0, equals)), "for")) continue;
      std::string_view value = trim_optional_white_space(pair.substr(equals + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return std::nullopt;
}

std::string_view client_address(const Request& request) {
  if (const auto forwarded = forwarded_for(request)) return *forwarded;
  if (const auto chain = request.header("x-forwarded-for")) {
    return trim_optional_white_space(chain->substr(0, chain->find(',')));
  }
  return request.peer;
}

void append_number(std::string& out, auto value) {
  // 24 bytes hold any 64-bit unsigned value, which needs at most 20 digits.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void append_quoted_header(std::string& out, const Request& request, std::string_view name) {
  out += " \"";
  out += request.header(name).value_or("-");
  out += '"';
}

std::string access_line(const Request& request, unsigned status, std::size_t body_size,
                        std::chrono::steady_clock::duration elapsed) {
  std::string line;
  line.reserve(160);
  line += client_address(request);
  line += " \"";
  line += request.method;
  line += ' ';
  line += request.target;
  line += " HTTP/";
  // The version is held as major times ten plus minor, so 11 prints as 1.1.
  append_number(line, request.version / 10);
  line += '.';
  append_number(line, request.version % 10);
  line += "\" ";
  append_number(line, status);
  line += ' ';
  append_number(line, body_size);
  append_quoted_header(line, request, "referer");
  append_quoted_header(line, request, "user-agent");
  line += ' ';
  // Prints the elapsed time in seconds with six decimals; 183 microseconds prints as 0.000183.
  char seconds[32];
  const auto end =
      std::to_chars(seconds, seconds + sizeof seconds,
                    std::chrono::duration<double>(elapsed).count(), std::chars_format::fixed, 6)
          .ptr;
  line.append(seconds, end);
  return line;
}

}  // namespace

Handler access_log(Handler next) {
  return [next = std::move(next)](Request& request) -> boost::asio::awaitable<Response> {
    Response response = co_await next(request);
    // Checked before the callback is registered, so a disabled access log costs nothing after each
    // response.
    if (!log::enabled(log::Level::Info, ACCESS_LOG_TARGET)) co_return response;
    // Status and body size are captured by value now, because the callback runs after the response
    // has been returned and sent.
    request.on_complete([status = response.status, body_size = response.body.size()](
                            const Request& request, const Outcome& outcome) {
      // A response that was never sent writes no line.
      if (!outcome.sent) return;
      log::bridge(log::Level::Info, ACCESS_LOG_TARGET,
                  access_line(request, status, body_size, outcome.elapsed));
    });
    co_return response;
  };
}

}  // namespace platform::http
