#include "platform/http/client_native.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/http/message.hpp"

namespace platform::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr int MAX_REDIRECTS = 10;
constexpr auto IDLE_LIMIT = std::chrono::seconds(90);
// What one read asks of the socket; the buffer keeps this room for the connection's life.
constexpr std::size_t READ_SIZE = 16 * 1024;
// As much head as libcurl accepts.
constexpr std::uint32_t HEADER_LIMIT = 100 * 1024;

std::string_view trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") + 1 - begin);
}

long milliseconds_between(Clock::time_point from, Clock::time_point to) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// Reads one answer. basic_parser does the framing (length, chunks, until close, the size limit);
// this keeps the body and the two header values the client reports or follows.
class AnswerParser final : public beast::http::basic_parser<false> {
 public:
  AnswerParser(std::string& body, std::string& content_type, std::string& location)
      : body_(body), content_type_(content_type), location_(location) {
    header_limit(HEADER_LIMIT);
    eager(true);
  }

  int status() const { return status_; }

 private:
  void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int status, beast::string_view, int, error_code&) override {
    status_ = status;
  }
  void on_field_impl(beast::http::field name, beast::string_view, beast::string_view value,
                     error_code&) override {
    if (name == beast::http::field::content_type) content_type_.assign(value);
    if (name == beast::http::field::location) location_.assign(value);
  }
  void on_header_impl(error_code&) override {}
  // The announced length has passed the size limit already.
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length) body_.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view data, error_code&) override {
    body_.append(data);
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code&) override {
    body_.append(data);
    return data.size();
  }
  void on_finish_impl(error_code&) override {}

  std::string& body_;
  std::string& content_type_;
  std::string& location_;
  int status_ = 0;
};

struct Exchange;

// A connection to one origin, kept in the pool between exchanges with its buffers. The
// completion handlers of its operations share it, so that it outlives an exchange that dropped
// it while an operation was pending.
struct Connection {
  explicit Connection(asio::io_context& io) : socket(io) {}

  tcp::socket socket;
  std::optional<tcp::resolver> resolver;  // while a host name is being looked up
  beast::flat_buffer buffer;              // received, not yet parsed
  std::string head;                       // of the request being sent
  // The exchange that the pending operation serves; null while pooled and once dropped, when
  // a late completion must not touch anything else.
  Exchange* user = nullptr;
  Clock::time_point idle_since;
};

// The answer kept for an exchange: the body, its type and where a redirect points.
struct Answer {
  RawResponse response;
  std::string location;
};

// One exchange, from its first connection to the end of the answer it reports, redirects
// included. It lives in the frame of the coroutine that awaits it.
struct Exchange {
  Exchange(ClientRequest request, HttpUrl url) : request(std::move(request)), url(std::move(url)) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // The earliest moment the exchange must end: its limit, or the connect limit before that.
  Clock::time_point due() const { return std::min(deadline, connect_deadline); }

  ClientRequest request;
  HttpUrl url;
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

  // Set while the exchange runs: the engine, the neighbours in its list of exchanges in
  // flight, and the awaiter's handler.
  NativeEngine* engine = nullptr;
  Exchange* previous = nullptr;
  Exchange* next = nullptr;
  std::optional<asio::any_completion_handler<void()>> handler;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

}  // namespace

class NativeEngine : public std::enable_shared_from_this<NativeEngine> {
 public:
  NativeEngine(asio::io_context& io, const ClientSettings& settings)
      : io_(io),
        connect_timeout_(std::max(settings.connect_timeout, std::chrono::milliseconds(1))),
        max_body_bytes_(settings.max_body_bytes),
        timer_(io) {}

  ~NativeEngine() { abandon_all(); }

  void abandon_all() {
    while (first_ != nullptr) {
      Exchange& exchange = *first_;
      drop_connection(exchange);
      unlink(exchange);
      // Destroying the handler destroys the coroutines that await it, and `exchange` with them.
      asio::any_completion_handler<void()> handler(std::move(*exchange.handler));
      exchange.handler.reset();
    }
  }

  void start(Exchange& exchange) {
    exchange.engine = this;
    exchange.next = first_;
    if (first_ != nullptr) first_->previous = &exchange;
    first_ = &exchange;
    exchange.started = Clock::now();
    exchange.deadline = exchange.started + exchange.request.timeout;
    watch(exchange.deadline);
    begin(exchange);
  }

  // The awaiter was cancelled: its exchange ends at once and loses its connection.
  void cancel(Exchange& exchange) {
    exchange.outcome.emplace(std::unexpected(ClientError{ClientError::Kind::Other, "Cancelled"}));
    finish_later(exchange);
  }

 private:
  // Sends the request on a pooled connection to its origin, or else on a new one.
  void begin(Exchange& exchange) {
    exchange.answer.response.body.clear();
    exchange.answer.response.content_type.clear();
    exchange.answer.location.clear();
    if (auto connection = take_idle(exchange.url.authority())) {
      exchange.reused = true;
      use(exchange, std::move(connection));
      send(exchange);
    } else {
      connect(exchange);
    }
  }

  void use(Exchange& exchange, std::shared_ptr<Connection> connection) {
    connection->user = &exchange;
    exchange.connection = std::move(connection);
    exchange.answered = false;
  }

  void connect(Exchange& exchange) {
    exchange.reused = false;
    use(exchange, std::make_shared<Connection>(io_));
    exchange.connect_deadline = Clock::now() + connect_timeout_;
    watch(exchange.connect_deadline);
    Connection& connection = *exchange.connection;
    error_code ec;
    const auto address = asio::ip::make_address(exchange.url.host(), ec);
    if (!ec) {
      exchange.phase = Exchange::Phase::Connecting;
      connection.socket.async_connect(tcp::endpoint(address, exchange.url.port()),
                                      [connection = exchange.connection](error_code ec) {
                                        if (Exchange* user = connection->user)
                                          user->engine->connected(*user, ec);
                                      });
      return;
    }
    exchange.phase = Exchange::Phase::Resolving;
    connection.resolver.emplace(io_);
    connection.resolver->async_resolve(
        exchange.url.host(), std::to_string(exchange.url.port()), tcp::resolver::numeric_service,
        [connection = exchange.connection](error_code ec, tcp::resolver::results_type endpoints) {
          if (Exchange* user = connection->user) {
            user->engine->resolved(*user, ec, std::move(endpoints));
          }
        });
  }

  void resolved(Exchange& exchange, error_code ec, const tcp::resolver::results_type& endpoints) {
    if (ec) {
      fail(exchange, "Could not resolve host: " + std::string(exchange.url.host()));
      return;
    }
    exchange.phase = Exchange::Phase::Connecting;
    Connection& connection = *exchange.connection;
    connection.resolver.reset();
    asio::async_connect(connection.socket, endpoints,
                        [connection = exchange.connection](error_code ec, const tcp::endpoint&) {
                          if (Exchange* user = connection->user) {
                            user->engine->connected(*user, ec);
                          }
                        });
  }

  void connected(Exchange& exchange, error_code ec) {
    if (ec) {
      fail(exchange, "Failed to connect to " + std::string(exchange.url.host()) + " port " +
                         std::to_string(exchange.url.port()) + " after " +
                         std::to_string(milliseconds_between(exchange.started, Clock::now())) +
                         " ms: Couldn't connect to server (" + ec.message() + ")");
      return;
    }
    exchange.phase = Exchange::Phase::Exchanging;
    exchange.connect_deadline = Clock::time_point::max();
    exchange.connection->socket.set_option(tcp::no_delay(true), ec);
    exchange.connection->socket.non_blocking(true, ec);  // for the first try of each write
    send(exchange);
  }

  // The request head as libcurl writes it, then the body in the same write.
  void send(Exchange& exchange) {
    const ClientRequest& request = exchange.request;
    std::string& head = exchange.connection->head;
    head.clear();
    head.append(request.method).append(" ").append(exchange.url.target()).append(" HTTP/1.1\r\n");
    bool has_host = false;
    bool has_accept = false;
    for (const auto& [name, value] : request.headers) {
      has_host = has_host || equals_ignoring_case(name, "host");
      has_accept = has_accept || equals_ignoring_case(name, "accept");
    }
    if (!has_host) head.append("Host: ").append(exchange.url.authority()).append("\r\n");
    if (!has_accept) head.append("Accept: */*\r\n");
    for (const auto& [name, value] : request.headers) {
      head.append(name).append(": ").append(value).append("\r\n");
    }
    const bool head_only = request.method == "HEAD";
    if (!head_only && (request.method != "GET" || !request.body.empty())) {
      head.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
    }
    head.append("\r\n");

    expect_answer(exchange);
    std::array<asio::const_buffer, 2> buffers{
        asio::buffer(head), asio::buffer(head_only ? std::string_view() : request.body)};
    // A request usually fits the socket's room at once: written here, it costs neither an
    // operation nor a pass through the executor. What is left, and any failure, goes the
    // asynchronous way, which reports it from a completion handler.
    error_code ec;
    const std::size_t written = exchange.connection->socket.write_some(buffers, ec);
    if (!ec && written == asio::buffer_size(buffers)) {
      receive(exchange);
      return;
    }
    if (!ec) {
      const std::size_t in_body = written > head.size() ? written - head.size() : 0;
      buffers = {asio::buffer(head) + written, buffers[1] + in_body};
    }
    asio::async_write(exchange.connection->socket, buffers,
                      [connection = exchange.connection](error_code ec, std::size_t) {
                        if (Exchange* user = connection->user) user->engine->sent(*user, ec);
                      });
  }

  void expect_answer(Exchange& exchange) {
    exchange.parser.emplace(exchange.answer.response.body, exchange.answer.response.content_type,
                            exchange.answer.location);
    exchange.parser->body_limit(max_body_bytes_);
    // An answer to HEAD announces the length of a body it does not carry.
    exchange.parser->skip(exchange.request.method == "HEAD");
  }

  void sent(Exchange& exchange, error_code ec) {
    if (!ec) {
      receive(exchange);
    } else if (exchange.reused) {
      retry(exchange);
    } else {
      fail(exchange, "Send failure: " + ec.message());
    }
  }

  void receive(Exchange& exchange) {
    Connection& connection = *exchange.connection;
    connection.socket.async_read_some(
        connection.buffer.prepare(READ_SIZE),
        [connection = exchange.connection](error_code ec, std::size_t size) {
          if (Exchange* user = connection->user) user->engine->received(*user, ec, size);
        });
  }

  void received(Exchange& exchange, error_code ec, std::size_t size) {
    Connection& connection = *exchange.connection;
    connection.buffer.commit(size);
    exchange.answered = exchange.answered || size > 0;
    if (ec == asio::error::eof) {
      ended(exchange);
    } else if (ec) {
      // A pooled connection that the server reset while it was idle has processed nothing.
      if (exchange.reused && !exchange.answered) {
        retry(exchange);
      } else {
        fail(exchange, "Recv failure: " + ec.message());
      }
    } else {
      parse(exchange);
    }
  }

  void parse(Exchange& exchange) {
    AnswerParser& parser = *exchange.parser;
    beast::flat_buffer& buffer = exchange.connection->buffer;
    error_code ec;
    while (buffer.size() > 0 && !parser.is_done()) {
      const std::size_t used = parser.put(buffer.data(), ec);
      if (ec && ec != beast::http::error::need_more) {
        // The refused bytes stay in the buffer to tell why.
        fail(exchange, parse_error(exchange, ec));
        return;
      }
      buffer.consume(used);
      if (ec) break;
    }
    if (!parser.is_done()) {
      receive(exchange);
    } else if (parser.status() / 100 == 1) {
      // An interim answer ("103 Early Hints"); the real one follows on the same connection.
      expect_answer(exchange);
      parse(exchange);
    } else {
      complete(exchange);
    }
  }

  // The server closed the connection.
  void ended(Exchange& exchange) {
    AnswerParser& parser = *exchange.parser;
    if (!exchange.answered && !parser.got_some()) {
      // A pooled connection that the server closed while it was idle: it never saw the request.
      if (exchange.reused) {
        retry(exchange);
      } else {
        fail(exchange, "Empty reply from server");
      }
      return;
    }
    error_code ec;
    parser.put_eof(ec);
    if (!ec && parser.is_done()) {
      complete(exchange);  // a body that lasts until the connection closes
    } else if (parser.is_header_done() && parser.content_length_remaining()) {
      fail(exchange, "transfer closed with " + std::to_string(*parser.content_length_remaining()) +
                         " bytes remaining to read");
    } else {
      fail(exchange, "transfer closed with outstanding read data remaining");
    }
  }

  std::string parse_error(const Exchange& exchange, error_code ec) const {
    const bool too_large =
        ec == beast::http::error::body_limit ||
        (ec == beast::http::error::bad_content_length && announces_huge_length(exchange));
    if (too_large) return "Response body larger than " + std::to_string(max_body_bytes_) + " bytes";
    return "Invalid HTTP answer: " + ec.message();
  }

  // A Content-Length of digits only that the parser refused: too many of them for 64 bits.
  static bool announces_huge_length(const Exchange& exchange) {
    const auto data = exchange.connection->buffer.cdata();
    std::string_view head(static_cast<const char*>(data.data()), data.size());
    head = head.substr(0, head.find("\r\n\r\n"));
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
         at = head.find("\r\n", at + 2)) {
      std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos ||
          !equals_ignoring_case(line.substr(0, colon), "content-length")) {
        continue;
      }
      const std::string_view value = trim(line.substr(colon + 1));
      return !value.empty() && std::ranges::all_of(value, [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
      });
    }
    return false;
  }

  void complete(Exchange& exchange) {
    AnswerParser& parser = *exchange.parser;
    const int status = parser.status();
    // Bytes beyond the answer mean a server out of step with its own framing.
    if (parser.keep_alive() && exchange.connection->buffer.size() == 0) {
      keep_idle(exchange);
    } else {
      drop_connection(exchange);
    }
    exchange.answer.response.status = static_cast<std::uint16_t>(status);
    const bool redirect = status / 100 == 3 && status != 304 && !exchange.answer.location.empty();
    if (redirect) {
      follow(exchange, status);
      return;
    }
    exchange.answer.response.url = std::move(exchange.url).release_text();
    exchange.outcome.emplace(std::move(exchange.answer.response));
    finish(exchange);
  }

  // Goes where a redirect points, changing to GET where browsers do.
  void follow(Exchange& exchange, int status) {
    if (exchange.redirects == MAX_REDIRECTS) {
      fail(exchange, "Maximum (" + std::to_string(MAX_REDIRECTS) + ") redirects followed");
      return;
    }
    ++exchange.redirects;
    ClientRequest& request = exchange.request;
    const bool to_get = (status == 303 && request.method != "HEAD") ||
                        ((status == 301 || status == 302) && request.method == "POST");
    if (to_get) {
      request.method = "GET";
      request.body.clear();
    }
    std::string location = resolve_location(exchange.url, exchange.answer.location);
    if (auto next = parse_http_url(location)) {
      exchange.url = std::move(*next);
      begin(exchange);
      return;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(exchange.deadline - Clock::now());
    request.url = std::move(location);
    request.timeout = left;
    exchange.outcome.emplace(Handover{std::move(request), MAX_REDIRECTS - exchange.redirects});
    finish(exchange);
  }

  // The server closed or reset a pooled connection before answering: the request goes once
  // more, on a new connection.
  void retry(Exchange& exchange) {
    drop_connection(exchange);
    connect(exchange);
  }

  void fail(Exchange& exchange, std::string text) {
    exchange.outcome.emplace(
        std::unexpected(ClientError{ClientError::Kind::Other, std::move(text)}));
    finish(exchange);
  }

  // Ends the exchange and resumes its awaiter right here, which may destroy `exchange` and
  // start other exchanges: only from a completion handler, as the last thing it does.
  void finish(Exchange& exchange) {
    asio::any_completion_handler<void()> handler = end(exchange);
    std::move(handler)();
  }

  // Ends the exchange and resumes its awaiter from the executor: from inside a cancellation or
  // while the list of exchanges is being walked.
  void finish_later(Exchange& exchange) { asio::post(io_, end(exchange)); }

  asio::any_completion_handler<void()> end(Exchange& exchange) {
    drop_connection(exchange);
    unlink(exchange);
    asio::any_completion_handler<void()> handler(std::move(*exchange.handler));
    exchange.handler.reset();
    return handler;
  }

  void unlink(Exchange& exchange) {
    (exchange.previous != nullptr ? exchange.previous->next : first_) = exchange.next;
    if (exchange.next != nullptr) exchange.next->previous = exchange.previous;
    exchange.previous = exchange.next = nullptr;
    exchange.engine = nullptr;
  }

  // Closes the exchange's connection, if it still has one; its pending operation completes
  // later without a user.
  static void drop_connection(Exchange& exchange) {
    if (!exchange.connection) return;
    Connection& connection = *exchange.connection;
    connection.user = nullptr;
    if (connection.resolver) connection.resolver->cancel();
    error_code ignored;
    connection.socket.close(ignored);
    exchange.connection.reset();
  }

  void keep_idle(Exchange& exchange) {
    Connection& connection = *exchange.connection;
    connection.user = nullptr;
    connection.idle_since = Clock::now();
    const std::string_view authority = exchange.url.authority();
    auto pool = idle_.find(authority);
    if (pool == idle_.end()) pool = idle_.emplace(std::string(authority), Pool{}).first;
    pool->second.push_back(std::move(exchange.connection));
  }

  // The connection that has been idle the shortest time, unless it has been idle too long
  // (and all the others with it).
  std::shared_ptr<Connection> take_idle(std::string_view authority) {
    const auto pool = idle_.find(authority);
    if (pool == idle_.end() || pool->second.empty()) return nullptr;
    std::shared_ptr<Connection> connection = std::move(pool->second.back());
    pool->second.pop_back();
    if (Clock::now() - connection->idle_since < IDLE_LIMIT) return connection;
    pool->second.clear();
    return nullptr;
  }

  // Arms the timer for `deadline` when nothing earlier is armed. Exchanges with the same
  // limit come due in the order they started, so the timer is seldom moved (each move costs
  // a system call); one that fires for an exchange that has ended re-arms for the earliest
  // deadline left.
  void watch(Clock::time_point deadline) {
    if (timer_deadline_ && *timer_deadline_ <= deadline) return;
    timer_deadline_ = deadline;
    timer_.expires_at(deadline);
    timer_.async_wait([weak = weak_from_this(), deadline](error_code ec) {
      const auto engine = weak.lock();
      // A wait that completed just before being re-armed has nothing to do.
      if (!engine || ec || engine->timer_deadline_ != deadline) return;
      engine->timer_deadline_.reset();
      engine->expire();
    });
  }

  void expire() {
    const auto now = Clock::now();
    std::optional<Clock::time_point> earliest;
    for (Exchange* exchange = first_; exchange != nullptr;) {
      Exchange& current = *exchange;
      exchange = exchange->next;
      if (now >= current.due()) {
        current.outcome.emplace(
            std::unexpected(ClientError{ClientError::Kind::Timeout, timeout_text(current, now)}));
        finish_later(current);
      } else if (!earliest || current.due() < *earliest) {
        earliest = current.due();
      }
    }
    if (earliest) watch(*earliest);
    // Connections idle too long go too, so that an origin no longer asked keeps none for long.
    for (auto& [authority, pool] : idle_) {
      std::erase_if(
          pool, [&](const auto& connection) { return now - connection->idle_since >= IDLE_LIMIT; });
    }
  }

  static std::string timeout_text(const Exchange& exchange, Clock::time_point now) {
    const std::string elapsed = std::to_string(milliseconds_between(exchange.started, now));
    switch (exchange.phase) {
      case Exchange::Phase::Resolving:
        return "Resolving timed out after " + elapsed + " milliseconds";
      case Exchange::Phase::Connecting:
        return "Connection timed out after " + elapsed + " milliseconds";
      case Exchange::Phase::Exchanging:
        break;
    }
    std::string text = "Operation timed out after " + elapsed + " milliseconds with " +
                       std::to_string(exchange.answer.response.body.size());
    const auto& parser = exchange.parser;
    if (parser && parser->is_header_done() && parser->content_length()) {
      text += " out of " + std::to_string(*parser->content_length());
    }
    return text + " bytes received";
  }

  using Pool = std::vector<std::shared_ptr<Connection>>;

  asio::io_context& io_;
  const std::chrono::milliseconds connect_timeout_;  // at least 1 ms
  const std::size_t max_body_bytes_;
  asio::steady_timer timer_;
  std::optional<Clock::time_point> timer_deadline_;  // of the pending wait
  Exchange* first_ = nullptr;                        // of the exchanges in flight
  std::unordered_map<std::string, Pool, StringHash, std::equal_to<>> idle_;
};

namespace {

template <typename Token>
auto async_exchange(NativeEngine& engine, Exchange& exchange, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&engine, &exchange](auto handler) {
        exchange.handler.emplace(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(*exchange.handler);
        if (slot.is_connected()) {
          // Reaches the exchange through its own engine pointer, which is null once the
          // exchange has ended or been abandoned with the engine.
          slot.assign([&exchange](asio::cancellation_type) {
            if (exchange.engine != nullptr) exchange.engine->cancel(exchange);
          });
        }
        engine.start(exchange);
      },
      token);
}

}  // namespace

std::shared_ptr<NativeEngine> make_native_engine(asio::io_context& io,
                                                 const ClientSettings& settings) {
  return std::make_shared<NativeEngine>(io, settings);
}

void abandon_all(NativeEngine& engine) { engine.abandon_all(); }

asio::awaitable<NativeOutcome> native_exchange(NativeEngine& engine, ClientRequest request,
                                               HttpUrl url) {
  Exchange exchange(std::move(request), std::move(url));
  co_await async_exchange(engine, exchange, asio::use_awaitable);
  co_return std::move(*exchange.outcome);
}

}  // namespace platform::http
