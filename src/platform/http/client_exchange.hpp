#pragma once
// One exchange of the native client: its state from the first connection to the answer it
// reports, the request head it writes, the parser that frames the answer within the size
// limit, and the texts of its failures, worded as libcurl words them.

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/client_native.hpp"
#include "platform/http/client_pool.hpp"
#include "platform/http/client_url.hpp"

namespace platform::http {

// Reads one answer. basic_parser does the framing (length, chunks, until close, the size limit);
// this keeps the body and the two header values the client reports or follows.
class AnswerParser final : public boost::beast::http::basic_parser<false> {
 public:
  AnswerParser(std::string& body, std::string& content_type, std::string& location);

  int status() const { return status_; }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                       error_code&) override {}
  void on_response_impl(int status, string_view, int, error_code&) override { status_ = status; }
  void on_field_impl(boost::beast::http::field name, string_view, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(string_view data, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code&) override;
  void on_finish_impl(error_code&) override {}

  std::string& body_;
  std::string& content_type_;
  std::string& location_;
  int status_ = 0;
};

// The answer kept for an exchange: the body, its type and where a redirect points.
struct Answer {
  RawResponse response;
  std::string location;
};

// One exchange, from its first connection to the end of the answer it reports, redirects
// included. It lives in memory that the engine keeps for the next exchange.
struct Exchange {
  using Clock = std::chrono::steady_clock;

  Exchange(ClientRequest&& request, std::shared_ptr<const HttpUrl> url, NativeHandler handler)
      : request(std::move(request)), url(std::move(url)), handler(std::move(handler)) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // The earliest moment the exchange must end: its limit, or the connect limit before that.
  Clock::time_point due() const { return std::min(deadline, connect_deadline); }

  ClientRequest request;
  std::shared_ptr<const HttpUrl> url;  // where the request goes now, redirects followed
  Clock::time_point started;
  Clock::time_point deadline;
  Clock::time_point connect_deadline = Clock::time_point::max();
  enum class Phase { Resolving, Connecting, Exchanging } phase = Phase::Exchanging;
  int redirects = 0;
  bool reused = false;    // the connection came from the pool: a failure may mean it went stale
  bool answered = false;  // some bytes of the answer have arrived on this connection
  std::shared_ptr<Connection> connection;
  Answer answer;
  std::optional<AnswerParser> parser;
  std::optional<NativeOutcome> outcome;

  // Set while the exchange runs: the engine and the neighbours in its list of exchanges in
  // flight.
  NativeEngine* engine = nullptr;
  Exchange* previous = nullptr;
  Exchange* next = nullptr;
  NativeHandler handler;  // the awaiter's
};

// The request head as libcurl writes it, into `head`, whose room is kept between exchanges.
void write_head(const ClientRequest& request, const HttpUrl& url, std::string& head);

// Readies the exchange's parser for the next answer on its connection.
void expect_answer(Exchange& exchange, std::size_t max_body_bytes);

// Why the parser refused the answer buffered on the exchange's connection.
std::string parse_error(const Exchange& exchange, boost::system::error_code ec,
                        std::size_t max_body_bytes);

// Why an exchange whose time ran out at `now` failed, with how far it got.
std::string timeout_text(const Exchange& exchange, Exchange::Clock::time_point now);

long milliseconds_between(Exchange::Clock::time_point from, Exchange::Clock::time_point to);

}  // namespace platform::http
