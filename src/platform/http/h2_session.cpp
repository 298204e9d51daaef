#include "platform/http/h2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/http/h1_head.hpp"
#include "platform/http/h1_session.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/failure.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr auto AS_TUPLE = asio::as_tuple(asio::use_awaitable);
// Bytes asked of the socket per read.
constexpr std::size_t READ_SIZE = 16 * 1024;
// Frames are taken from the session until about this much is ready, then written at once.
constexpr std::size_t WRITE_BATCH = 64 * 1024;
// While a write is under way and the session holds more frames than this, reading waits: a
// client that sends without reading its answers meets TCP's backpressure instead of filling
// the queue (nghttp2 counts only its acknowledgements and resets against a flood, not the
// resets of the streams it refuses). Above nghttp2's own limit of 1000 queued
// acknowledgements, so that a flood of SETTINGS or PING still ends the connection.
constexpr std::size_t OUTBOUND_QUEUE_LIMIT = 4096;
// The request bodies one connection may hold at once, in bodies of the largest size allowed;
// a stream whose body would go beyond is answered 413.
constexpr std::size_t CONNECTION_BODIES = 4;
// How often the time limits are checked while the connection has work in progress.
constexpr auto TICK = std::chrono::seconds(1);

// Where a stream is in its life. A stream only moves down the list, skipping stages (a rejected
// request is answered without running, a given-up one is never answered), and the client may
// close it in any stage.
enum class Stage : std::uint8_t {
  AwaitingHead,  // the header block is not all in
  AwaitingBody,  // the head is in, the request is not complete
  GivenUp,       // the head never came whole: the stream was reset, nobody answers it
  Running,       // the request is complete and the app is working on it
  Answered,      // a response was submitted
  Sent,          // its last frame went out
  Closed,        // the stream is gone
};

// One stream: the request as it arrives, then the app's response as it goes out.
struct Exchange {
  explicit Exchange(std::int32_t stream_id) : id(stream_id), start(Clock::now()) {}

  std::int32_t id;
  Clock::time_point start;   // of the stream
  Clock::time_point called;  // of the app
  std::string method;
  std::string target;
  std::string authority;
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t head_size = 0;
  unsigned rejection = 0;  // 413 or 431: answered without calling the app
  Stage stage = Stage::AwaitingHead;
  bool reset_when_answered = false;  // the request was cut short by its answer
  Request request;
  Response response;
  std::size_t body_offset = 0;  // of the response body, handed to the session so far
  asio::cancellation_signal cancel;

  // No more of the request is taken: it is complete, answered already or given up.
  bool dispatched() const { return stage > Stage::AwaitingBody; }
};

// Fields that belong to the connection in HTTP/1.x have no place in HTTP/2, and the session
// writes the length and the date itself.
bool h2_writable(const Header& header) {
  constexpr std::string_view BREAKS("\r\n\0", 3);
  if (header.name.empty() || header.name.find_first_of(BREAKS) != std::string::npos ||
      header.value.find_first_of(BREAKS) != std::string::npos) {
    return false;
  }
  for (const std::string_view owned : {"connection", "keep-alive", "proxy-connection",
                                       "transfer-encoding", "upgrade", "content-length", "date"}) {
    if (equals_ignoring_case(header.name, owned)) return false;
  }
  return true;
}

std::string lower_case(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return lower;
}

nghttp2_nv name_value(std::string_view name, std::string_view value) {
  // nghttp2 copies both, so the views only need to live through the submit call.
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

Exchange* exchange_of(nghttp2_session* session, std::int32_t stream_id) {
  return static_cast<Exchange*>(nghttp2_session_get_stream_user_data(session, stream_id));
}

class Session final : public H2Session {
 public:
  Session(runtime::Worker& worker, TlsStream stream, std::shared_ptr<const Server::Shared> shared,
          std::string peer)
      : H2Session(worker),
        stream_(std::move(stream)),
        shared_(std::move(shared)),
        settings_(shared_->settings),
        app_(*shared_->apps[worker.index()]),
        peer_(std::move(peer)),
        wake_(worker.context(), Clock::time_point::max()),
        resume_(worker.context(), Clock::time_point::max()),
        tick_(worker.context()) {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) == 0) {
      nghttp2_option_set_stream_reset_rate_limit(option, h2::RESET_BURST, h2::RESETS_PER_SECOND);
      if (nghttp2_session_server_new2(&session_, callbacks, this, option) != 0) session_ = nullptr;
      nghttp2_option_del(option);
    }
    nghttp2_session_callbacks_del(callbacks);
  }

  ~Session() override {
    // Deleting the session reports its streams closed; nobody is to learn of that any more.
    deleting_ = true;
    nghttp2_session_del(session_);
  }

  void drain() override {
    if (!session_ || draining_ || finished_) return;
    draining_ = true;
    // Streams the client has begun are still answered; the connection closes after them.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    wake();
  }

  asio::awaitable<void> run() override {
    using namespace asio::experimental::awaitable_operators;
    if (!session_) co_return;
    const nghttp2_settings_entry entries[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, h2::MAX_CONCURRENT_STREAMS},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, h1::HEAD_LIMIT}};
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, std::size(entries)) != 0) {
      co_return;
    }
    lowest().expires_never();  // the watch below keeps the time limits
    active_since_ = Clock::now();
    co_await (read_loop() && write_loop() && watch());

    for (auto& [id, exchange] : exchanges_) close(*exchange);
    exchanges_.clear();
    while (handlers_ > 0) co_await wake_.async_wait(AS_TUPLE);
    if (!broken_) {
      // The client has read everything; close_notify tells it the end is intended.
      lowest().expires_after(settings_.disconnect_timeout);
      co_await stream_.async_shutdown(AS_TUPLE);
    }
  }

 private:
  boost::beast::tcp_stream& lowest() { return boost::beast::get_lowest_layer(stream_); }

  void wake() { wake_.cancel(); }

  // Work has begun on a connection whose watch may be waiting for the idle limit.
  void busy() {
    active_since_ = Clock::now();
    if (watching_idle_) tick_.cancel();
  }

  bool idle() const { return exchanges_.empty() && handlers_ == 0 && !writing_; }

  // Stops reading and writing; run() then ends the handlers still working.
  void finish(bool broken) {
    broken_ = broken_ || broken;
    if (finished_) return;
    finished_ = true;
    lowest().cancel();
    wake();
    resume_.cancel();
    tick_.cancel();
  }

  asio::awaitable<void> read_loop() {
    std::array<char, READ_SIZE> buffer;
    while (!finished_) {
      auto [error, size] = co_await stream_.async_read_some(asio::buffer(buffer), AS_TUPLE);
      if (error) {
        finish(!finished_);  // not broken when finish() itself cancelled the read
        break;
      }
      active_since_ = Clock::now();
      // Protocol errors are answered by a GOAWAY that the session queues itself; what comes
      // back here (a flood of frames, a bad preface, no memory) ends the connection at once.
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                   size) < 0) {
        finish(true);
        break;
      }
      wake();
      while (!finished_ && writing_ &&
             nghttp2_session_get_outbound_queue_size(session_) > OUTBOUND_QUEUE_LIMIT) {
        co_await resume_.async_wait(AS_TUPLE);
      }
    }
  }

  asio::awaitable<void> write_loop() {
    std::string out;
    while (!finished_) {
      out.clear();
      while (out.size() < WRITE_BATCH) {
        const std::uint8_t* data = nullptr;
        const auto size = nghttp2_session_mem_send(session_, &data);
        if (size < 0) {
          finish(true);
          co_return;
        }
        if (size == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
      }
      if (out.empty()) {
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
          finish(false);  // after a GOAWAY, once its streams are done
          break;
        }
        co_await wake_.async_wait(AS_TUPLE);
        continue;
      }
      writing_ = true;
      write_started_ = Clock::now();
      busy();
      auto [error, size] = co_await asio::async_write(stream_, asio::buffer(out), AS_TUPLE);
      writing_ = false;
      resume_.cancel();
      active_since_ = Clock::now();
      if (error) finish(!finished_);
    }
  }

  // The time limits: a write that does not complete, a request that does not arrive whole,
  // and a connection that stays idle.
  asio::awaitable<void> watch() {
    while (!finished_) {
      const auto idle_limit =
          started_any_ ? settings_.keepalive_timeout : settings_.request_head_timeout;
      watching_idle_ = idle();
      if (watching_idle_) {
        tick_.expires_at(active_since_ + idle_limit);
      } else {
        tick_.expires_after(TICK);
      }
      co_await tick_.async_wait(AS_TUPLE);
      watching_idle_ = false;
      if (finished_) break;
      const auto now = Clock::now();
      if (writing_ && now - write_started_ > settings_.transfer_timeout) {
        finish(true);
        break;
      }
      for (auto& [id, exchange] : exchanges_) {
        if (exchange->dispatched() || now - exchange->start <= settings_.transfer_timeout) {
          continue;
        }
        if (exchange->stage == Stage::AwaitingBody) {
          // The body did not arrive in time: the handler learns so and answers, and the stream
          // is reset after the answer so that the client stops sending the rest.
          exchange->request.body_error = "request body not received in time";
          exchange->reset_when_answered = true;
          dispatch(exchange);
        } else {
          exchange->stage = Stage::GivenUp;
          nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        }
      }
      if (idle() && now - active_since_ >= idle_limit) {
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      }
      wake();
    }
  }

  // The request is complete: the app answers it, or its rejection does.
  void dispatch(const std::shared_ptr<Exchange>& exchange) {
    if (exchange->rejection != 0) return answer(*exchange, Response{.status = exchange->rejection});
    Request& request = exchange->request;
    request.method = exchange->method;
    request.target = exchange->target;
    request.path = path_of_target(request.target);
    request.version = 20;
    request.peer = peer_;
    bool has_host = false;
    for (const auto& [name, value] : exchange->fields) {
      request.headers.push_back({name, value});
      has_host = has_host || name == "host";
    }
    // Handlers look for the host where HTTP/1.1 puts it.
    if (!has_host && !exchange->authority.empty()) {
      request.headers.push_back({"host", exchange->authority});
    }
    exchange->stage = Stage::Running;
    exchange->called = Clock::now();
    ++handlers_;
    asio::co_spawn(stream_.get_executor(), call_app(app_, exchange),
                   asio::bind_cancellation_slot(
                       exchange->cancel.slot(),
                       [this, exchange](std::exception_ptr failure, Response response) {
                         handler_done(*exchange, failure, std::move(response));
                       }));
  }

  // Holds the exchange for as long as the handler may use its request.
  static asio::awaitable<Response> call_app(const Handler& app,
                                            std::shared_ptr<Exchange> exchange) {
    co_return co_await app(exchange->request);
  }

  void handler_done(Exchange& exchange, std::exception_ptr failure, Response response) {
    --handlers_;
    active_since_ = Clock::now();
    if (exchange.stage == Stage::Closed) {
      release(exchange);
      complete(exchange, 0, false);
    } else if (failure) {
      log::bridge(log::Level::Error, h1::TARGET,
                  "Request handler failed: " + runtime::describe(failure));
      answer(exchange, Response{.status = 500});
    } else {
      answer(exchange, std::move(response));
    }
    wake();
  }

  // Response::close is not followed: it concerns an HTTP/1.x connection, while the other
  // streams of this one go on.
  void answer(Exchange& exchange, Response response) {
    exchange.stage = Stage::Answered;
    exchange.response = std::move(response);
    const Response& r = exchange.response;
    char status[8];
    const std::string_view status_text(status,
                                       std::to_chars(status, status + sizeof status, r.status).ptr);
    std::vector<std::string> names;
    names.reserve(r.headers.size());  // the fields below point into these strings
    std::vector<nghttp2_nv> fields;
    fields.reserve(r.headers.size() + 3);
    fields.push_back(name_value(":status", status_text));
    for (const Header& header : r.headers) {
      if (!h2_writable(header)) continue;
      names.push_back(lower_case(header.name));
      fields.push_back(name_value(names.back(), header.value));
    }
    const bool has_body = status_has_body(r.status);
    const std::string length = std::to_string(r.body.size());
    if (has_body) fields.push_back(name_value("content-length", length));
    fields.push_back(name_value("date", http_date()));
    nghttp2_data_provider body{};
    body.source.ptr = &exchange;
    body.read_callback = read_body;
    const bool with_body = has_body && exchange.method != "HEAD" && !r.body.empty();
    nghttp2_submit_response(session_, exchange.id, fields.data(), fields.size(),
                            with_body ? &body : nullptr);
  }

  // The stream is gone. A running handler is stopped and handler_done() reports the exchange;
  // any other exchange is reported now.
  void close(Exchange& exchange) {
    const Stage was = std::exchange(exchange.stage, Stage::Closed);
    if (was == Stage::Running) {
      exchange.cancel.emit(asio::cancellation_type::terminal);
      return;
    }
    release(exchange);
    if (was == Stage::Answered || was == Stage::Sent) {
      complete(exchange, exchange.response.status, was == Stage::Sent);
    }
  }

  void complete(Exchange& exchange, unsigned status, bool sent) {
    exchange.request.complete(
        {.status = status, .sent = sent, .elapsed = Clock::now() - exchange.called});
  }

  // The exchange's request body no longer counts against the connection.
  void release(Exchange& exchange) {
    buffered_ -= exchange.request.body.size();
    std::string().swap(exchange.request.body);
  }

  static Session& self(void* user_data) { return *static_cast<Session*>(user_data); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Session& session = self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto exchange = std::make_shared<Exchange>(frame->hd.stream_id);
    nghttp2_session_set_stream_user_data(session.session_, frame->hd.stream_id, exchange.get());
    session.exchanges_.emplace(frame->hd.stream_id, std::move(exchange));
    session.started_any_ = true;
    session.busy();
    return 0;
  }

  static int on_header(nghttp2_session* nghttp2, const nghttp2_frame* frame,
                       const std::uint8_t* name_data, std::size_t name_length,
                       const std::uint8_t* value_data, std::size_t value_length, std::uint8_t,
                       void*) {
    Exchange* exchange = exchange_of(nghttp2, frame->hd.stream_id);
    if (!exchange || exchange->rejection != 0) return 0;
    exchange->head_size += name_length + value_length;
    if (exchange->head_size > h1::HEAD_LIMIT) {
      exchange->rejection = 431;
      exchange->fields = {};
      return 0;
    }
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers are not kept
    const std::string_view name(reinterpret_cast<const char*>(name_data), name_length);
    const std::string_view value(reinterpret_cast<const char*>(value_data), value_length);
    if (name == ":method") {
      exchange->method = value;
    } else if (name == ":path") {
      exchange->target = value;
    } else if (name == ":authority") {
      exchange->authority = value;
    } else if (!name.starts_with(':')) {
      exchange->fields.emplace_back(name, value);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* nghttp2, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t length, void* user_data) {
    Session& session = self(user_data);
    Exchange* exchange = exchange_of(nghttp2, stream_id);
    if (!exchange || exchange->rejection != 0 || exchange->dispatched()) return 0;
    const std::size_t limit = session.settings_.body_limit;
    // Bodies are bounded per request and, since streams run side by side, per connection.
    if (exchange->request.body.size() + length > limit ||
        session.buffered_ + length > CONNECTION_BODIES * limit) {
      session.release(*exchange);
      exchange->rejection = 413;
      exchange->reset_when_answered = true;
      session.answer(*exchange, Response{.status = 413});
      return 0;
    }
    exchange->request.body.append(reinterpret_cast<const char*>(data), length);
    session.buffered_ += length;
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Session& session = self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    const auto found = session.exchanges_.find(frame->hd.stream_id);
    if (found == session.exchanges_.end()) return 0;
    Exchange& exchange = *found->second;
    if (frame->hd.type == NGHTTP2_HEADERS && exchange.stage == Stage::AwaitingHead) {
      exchange.stage = Stage::AwaitingBody;
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && !exchange.dispatched()) {
      session.dispatch(found->second);
    }
    return 0;
  }

  static int on_frame_send(nghttp2_session* nghttp2, const nghttp2_frame* frame, void*) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    Exchange* exchange = exchange_of(nghttp2, frame->hd.stream_id);
    if (!exchange) return 0;
    exchange->stage = Stage::Sent;
    if (exchange->reset_when_answered) {
      // The answer is final: the client may stop sending the rest of its request.
      nghttp2_submit_rst_stream(nghttp2, NGHTTP2_FLAG_NONE, exchange->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                             void* user_data) {
    Session& session = self(user_data);
    if (session.deleting_) return 0;
    auto node = session.exchanges_.extract(stream_id);
    if (node.empty()) return 0;
    session.close(*node.mapped());
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    Exchange& exchange = *static_cast<Exchange*>(source->ptr);
    const std::string& body = exchange.response.body;
    const std::size_t size = std::min(length, body.size() - exchange.body_offset);
    std::memcpy(buffer, body.data() + exchange.body_offset, size);
    exchange.body_offset += size;
    if (exchange.body_offset == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(size);
  }

  TlsStream stream_;
  std::shared_ptr<const Server::Shared> shared_;
  const ServerSettings& settings_;
  const Handler& app_;
  std::string peer_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Exchange>> exchanges_;  // open streams
  std::size_t handlers_ = 0;   // running, also for streams already closed
  std::size_t buffered_ = 0;   // request body bytes held by the open exchanges
  asio::steady_timer wake_;    // the writer waits on it for new output; cancel() wakes it
  asio::steady_timer resume_;  // the reader waits on it for a write to complete
  asio::steady_timer tick_;    // the watch's
  Clock::time_point active_since_;
  Clock::time_point write_started_;
  bool writing_ = false;
  bool watching_idle_ = false;
  bool started_any_ = false;  // a stream has begun: the keep-alive limit applies from then
  bool draining_ = false;
  bool finished_ = false;
  bool broken_ = false;  // no orderly TLS close is possible or wanted
  bool deleting_ = false;
};

}  // namespace

std::unique_ptr<H2Session> H2Session::create(runtime::Worker& worker, TlsStream stream,
                                             std::shared_ptr<const Server::Shared> shared,
                                             std::string peer) {
  return std::make_unique<Session>(worker, std::move(stream), std::move(shared), std::move(peer));
}

}  // namespace platform::http
