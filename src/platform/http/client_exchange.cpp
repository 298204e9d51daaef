/*
 * Helpers for one native exchange. write_head builds the request head into a string the connection
 * reuses. expect_answer re-arms an AnswerParser, which appends the body and records Content-Type
 * and Location into the exchange's Answer. parse_error and timeout_text turn a refused parse or an
 * expired deadline into libcurl-style texts. parse_error rescans the raw bytes still in the
 * connection buffer, and timeout_text reads the exchange's phase and its parser's progress.
 */
#include "platform/http/client_exchange.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cctype>

#include "platform/http/message.hpp"

namespace platform::http {
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

// As much head as libcurl accepts.
constexpr std::uint32_t HEADER_LIMIT = 100 * 1024;

// A Content-Length of digits only that the parser refused: too many of them for 64 bits.
bool announces_huge_length(const Exchange& exchange) {
  const auto data = exchange.connection->buffer.cdata();
  std::string_view head(static_cast<const char*>(data.data()), data.size());
  // Without a blank line, find returns npos and substr keeps the whole buffer, so a partial head
  // is scanned too.
  head = head.substr(0, head.find("\r\n\r\n"));
  // The first CRLF ends the status line, so only field lines are visited; each runs from at + 2 to
  // the next CRLF or the end of the head.
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    // When there is no further CRLF the length wraps to a huge value, and substr clamps it to the
    // rest of the head.
    std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos ||
        !equals_ignoring_case(line.substr(0, colon), "content-length")) {
      continue;
    }
    const std::string_view value = trim_optional_white_space(line.substr(colon + 1));
    // Only the first Content-Length line decides: "99999999999999999999" counts as too large,
    // while "12a" or an empty value does not.
    return !value.empty() && std::ranges::all_of(value, [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
  }
  return false;
}

}  // namespace

AnswerParser::AnswerParser(std::string& body, std::string& content_type, std::string& location)
    : body_(body), content_type_(content_type), location_(location) {
  header_limit(HEADER_LIMIT);
  // Eager parsing lets one put take both the head and the body bytes that follow it in the buffer.
  eager(true);
}

void AnswerParser::on_field_impl(beast::http::field name, string_view, string_view value,
                                 error_code&) {
  if (name == beast::http::field::content_type) content_type_.assign(value);
  if (name == beast::http::field::location) location_.assign(value);
}

// The announced length has passed the size limit already.
void AnswerParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // The announced length already passed body_limit, so this single reserve is bounded by
  // max_body_bytes.
  if (length) body_.reserve(static_cast<std::size_t>(*length));
}

std::size_t AnswerParser::on_body_impl(string_view data, error_code&) {
  body_.append(data);
  return data.size();
}

std::size_t AnswerParser::on_chunk_body_impl(std::uint64_t, string_view data, error_code&) {
  body_.append(data);
  return data.size();
}

void write_head(const ClientRequest& request, const HttpUrl& url, std::string& head) {
  head.clear();
  head.append(request.method).append(" ").append(url.target()).append(" HTTP/1.1\r\n");
  bool has_host = false;
  bool has_accept = false;
  for (const auto& [name, value] : request.headers) {
    has_host = has_host || equals_ignoring_case(name, "host");
    has_accept = has_accept || equals_ignoring_case(name, "accept");
  }
  // A caller's Host or Accept in any letter case replaces the default. The caller's headers then
  // follow in their own order.
  if (!has_host) head.append("Host: ").append(url.authority()).append("\r\n");
  if (!has_accept) head.append("Accept: */*\r\n");
  for (const auto& [name, value] : request.headers) {
    head.append(name).append(": ").append(value).append("\r\n");
  }
  // POST or PUT with an empty body still gets "Content-Length: 0"; a bodiless GET and any HEAD get
  // none.
  if (request.method != "HEAD" && (request.method != "GET" || !request.body.empty())) {
    head.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
  }
  head.append("\r\n");
}

void expect_answer(Exchange& exchange, std::size_t max_body_bytes) {
  exchange.parser.emplace(exchange.answer.response.body, exchange.answer.response.content_type,
                          exchange.answer.location);
  exchange.parser->body_limit(max_body_bytes);
  // An answer to HEAD announces the length of a body it does not carry.
  exchange.parser->skip(exchange.request.method == "HEAD");
}

std::string parse_error(const Exchange& exchange, error_code ec, std::size_t max_body_bytes) {
  const bool too_large =
      ec == beast::http::error::body_limit ||
      (ec == beast::http::error::bad_content_length && announces_huge_length(exchange));
  if (too_large) return "Response body larger than " + std::to_string(max_body_bytes) + " bytes";
  return "Invalid HTTP answer: " + ec.message();
}

std::string timeout_text(const Exchange& exchange, Exchange::Clock::time_point now) {
  const std::string elapsed = std::to_string(milliseconds_between(exchange.started, now));
  switch (exchange.phase) {
    case Exchange::Phase::Resolving:
      return "Resolving timed out after " + elapsed + " milliseconds";
    case Exchange::Phase::Connecting:
      return "Connection timed out after " + elapsed + " milliseconds";
    case Exchange::Phase::Exchanging:
      break;
  }
  // For example, "with 10 out of 100 bytes received" once the head announced 100; chunked or
  // until-close bodies give no total.
  std::string text = "Operation timed out after " + elapsed + " milliseconds with " +
                     std::to_string(exchange.answer.response.body.size());
  const auto& parser = exchange.parser;
  if (parser && parser->is_header_done() && parser->content_length()) {
    text += " out of " + std::to_string(*parser->content_length());
  }
  return text + " bytes received";
}

long milliseconds_between(Exchange::Clock::time_point from, Exchange::Clock::time_point to) {
  // duration_cast truncates, so 950.7 ms reads as 950.
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace platform::http
