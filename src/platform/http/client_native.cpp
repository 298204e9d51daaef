#include "platform/http/client_native.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/append.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>

#include "platform/http/client_exchange.hpp"
#include "platform/http/client_pool.hpp"

namespace platform::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// What one read asks of the socket; the buffer keeps this room for the connection's life.
constexpr std::size_t READ_SIZE = 16 * 1024;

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
    // Destroying a handler destroys the coroutines that await it.
    while (first_ != nullptr) close(*first_);
  }

  void start(ClientRequest&& request, std::shared_ptr<const HttpUrl> url, NativeHandler handler) {
    Exchange& exchange =
        *exchanges_.new_object<Exchange>(std::move(request), std::move(url), std::move(handler));
    auto slot = asio::get_associated_cancellation_slot(exchange.handler);
    if (slot.is_connected()) {
      // Reaches the exchange through its own engine pointer, which is null once the exchange
      // has ended; the slot is cleared before the exchange goes.
      slot.assign([&exchange](asio::cancellation_type) {
        if (exchange.engine != nullptr) exchange.engine->cancel(exchange);
      });
    }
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
    if (auto connection = idle_.take(exchange.url->authority())) {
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
    const auto address = asio::ip::make_address(exchange.url->host(), ec);
    if (!ec) {
      exchange.phase = Exchange::Phase::Connecting;
      connection.socket.async_connect(tcp::endpoint(address, exchange.url->port()),
                                      [connection = exchange.connection](error_code ec) {
                                        if (Exchange* user = connection->user)
                                          user->engine->connected(*user, ec);
                                      });
      return;
    }
    exchange.phase = Exchange::Phase::Resolving;
    connection.resolver.emplace(io_);
    connection.resolver->async_resolve(
        exchange.url->host(), std::to_string(exchange.url->port()), tcp::resolver::numeric_service,
        [connection = exchange.connection](error_code ec, tcp::resolver::results_type endpoints) {
          if (Exchange* user = connection->user) {
            user->engine->resolved(*user, ec, std::move(endpoints));
          }
        });
  }

  void resolved(Exchange& exchange, error_code ec, const tcp::resolver::results_type& endpoints) {
    if (ec) {
      fail(exchange, "Could not resolve host: " + std::string(exchange.url->host()));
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
      fail(exchange, "Failed to connect to " + std::string(exchange.url->host()) + " port " +
                         std::to_string(exchange.url->port()) + " after " +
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
    write_head(request, *exchange.url, head);
    const bool head_only = request.method == "HEAD";
    expect_answer(exchange, max_body_bytes_);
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
        fail(exchange, parse_error(exchange, ec, max_body_bytes_));
        return;
      }
      buffer.consume(used);
      if (ec) break;
    }
    if (!parser.is_done()) {
      receive(exchange);
    } else if (parser.status() / 100 == 1) {
      // An interim answer ("103 Early Hints"); the real one follows on the same connection.
      expect_answer(exchange, max_body_bytes_);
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

  void complete(Exchange& exchange) {
    AnswerParser& parser = *exchange.parser;
    const int status = parser.status();
    // Bytes beyond the answer mean a server out of step with its own framing.
    if (parser.keep_alive() && exchange.connection->buffer.size() == 0) {
      idle_.keep(exchange.url->authority(), std::move(exchange.connection));
    } else {
      drop_connection(exchange);
    }
    exchange.answer.response.status = static_cast<std::uint16_t>(status);
    const bool redirect = status / 100 == 3 && status != 304 && !exchange.answer.location.empty();
    if (redirect) {
      follow(exchange, status);
      return;
    }
    // The caller's URL names the answer unless it was written otherwise or redirected: moved,
    // it costs no copy.
    RawResponse& response = exchange.answer.response;
    if (exchange.request.url == exchange.url->text()) {
      response.url = std::move(exchange.request.url);
    } else {
      response.url = exchange.url->text();
    }
    exchange.outcome.emplace(std::move(response));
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
    std::string location = resolve_location(*exchange.url, exchange.answer.location);
    if (auto next = parse_http_url(location)) {
      exchange.url = std::make_shared<const HttpUrl>(std::move(*next));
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
    auto [handler, outcome] = end(exchange);
    std::move(handler)(std::move(outcome));
  }

  // Ends the exchange and resumes its awaiter from the executor: from inside a cancellation or
  // while the list of exchanges is being walked.
  void finish_later(Exchange& exchange) {
    auto [handler, outcome] = end(exchange);
    asio::post(io_, asio::append(std::move(handler), std::move(outcome)));
  }

  struct Ending {
    NativeHandler handler;
    NativeOutcome outcome;
  };

  // Ends the exchange and frees it: what is left is its awaiter's handler and the outcome to
  // resume it with. The cancellation handler goes first: a cancellation of the awaiter before
  // it resumes (from the executor, after finish_later) must not reach whatever exchange reuses
  // the memory; use_awaitable clears the slot only once it resumes. When the cancellation itself
  // ends the exchange, this destroys the handler that runs it, which touches nothing after.
  Ending end(Exchange& exchange) {
    NativeOutcome outcome = std::move(*exchange.outcome);
    return {close(exchange), std::move(outcome)};
  }

  // Takes the exchange off its connection and the list, and frees it; returns its awaiter's
  // handler, whose cancellation slot no longer reaches the exchange.
  NativeHandler close(Exchange& exchange) {
    drop_connection(exchange);
    unlink(exchange);
    asio::get_associated_cancellation_slot(exchange.handler).clear();
    NativeHandler handler(std::move(exchange.handler));
    exchanges_.delete_object(&exchange);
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
    idle_.drop_stale(now);
  }

  asio::io_context& io_;
  const std::chrono::milliseconds connect_timeout_;  // at least 1 ms
  const std::size_t max_body_bytes_;
  asio::steady_timer timer_;
  std::optional<Clock::time_point> timer_deadline_;  // of the pending wait
  // Exchanges take their memory from here, where an ended one leaves it for the next.
  std::pmr::unsynchronized_pool_resource exchange_memory_;
  std::pmr::polymorphic_allocator<> exchanges_{&exchange_memory_};
  Exchange* first_ = nullptr;  // of the exchanges in flight
  ConnectionPool idle_;
};

std::shared_ptr<NativeEngine> make_native_engine(asio::io_context& io,
                                                 const ClientSettings& settings) {
  return std::make_shared<NativeEngine>(io, settings);
}

void abandon_all(NativeEngine& engine) { engine.abandon_all(); }

void start_exchange(NativeEngine& engine, ClientRequest&& request,
                    std::shared_ptr<const HttpUrl> url, NativeHandler handler) {
  engine.start(std::move(request), std::move(url), std::move(handler));
}

}  // namespace platform::http
