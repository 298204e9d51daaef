// The server's HTTP/2 side, driven by nghttp2's client session over a TLS connection that
// negotiated "h2": many streams of one connection through the same app as HTTP/1.x, the
// limits, and handlers cancelled when their stream or connection goes away.

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <optional>

#include "http_test_support.hpp"
#include "platform/http/h2_session.hpp"
#include "platform/http/router.hpp"
#include "platform/http/tls_context.hpp"
#include "platform/log/capture.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using test::Observed;
using test::text;

constexpr std::size_t BODY_LIMIT = 16;

// A key and a self-signed certificate for the server, made once.
std::shared_ptr<const TlsContext> tls_context() {
  static const auto context = [] {
    // A directory of this process's own: test processes run side by side.
    std::string dir = std::filesystem::temp_directory_path() / "http2-server-test-XXXXXX";
    EXPECT_NE(mkdtemp(dir.data()), nullptr);
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " + dir +
        "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    auto made = make_server_tls_context(
        {.key_path = dir + "/key.pem", .certificate_path = dir + "/cert.pem"});
    std::filesystem::remove_all(dir);
    return made ? *made : nullptr;
  }();
  return context;
}

// nghttp2's client session on a blocking TLS connection; every wait ends after WAIT_LIMIT.
class H2Client {
 public:
  struct Answer {
    std::string status;  // ":status"
    std::map<std::string, std::string> headers;
    std::string body;
    bool closed = false;
  };

  explicit H2Client(std::uint16_t port) : socket_(port) {
    context_ = SSL_CTX_new(TLS_client_method());
    static const unsigned char ALPN[] = "\x02h2";
    SSL_CTX_set_alpn_protos(context_, ALPN, 3);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, socket_.fd());
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    const unsigned char* chosen = nullptr;
    unsigned int length = 0;
    if (SSL_connect(ssl_) == 1) SSL_get0_alpn_selected(ssl_, &chosen, &length);
    h2_ = length == 2;
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() {
    nghttp2_session_del(session_);
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }

  bool h2() const { return h2_; }

  // With `body_ends` false the body is sent without END_STREAM, as if more were to follow.
  std::int32_t request(const std::string& method, const std::string& path, std::string body = "",
                       std::vector<std::pair<std::string, std::string>> headers = {},
                       bool body_ends = true) {
    headers.insert(
        headers.begin(),
        {{":method", method}, {":scheme", "https"}, {":authority", "test"}, {":path", path}});
    std::vector<nghttp2_nv> fields;
    for (auto& [name, value] : headers) {
      fields.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                        reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                        NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider upload{};
    if (!body.empty()) {
      uploads_.push_back({std::move(body), 0, body_ends});
      upload.source.ptr = &uploads_.back();
      upload.read_callback = read_upload;
    }
    return nghttp2_submit_request(session_, nullptr, fields.data(), fields.size(),
                                  upload.source.ptr ? &upload : nullptr, nullptr);
  }

  void reset(std::int32_t stream) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
  }

  // Sends a PING and reads until its acknowledgement, and so everything the server sent
  // before it, has arrived; false when it did not in time or the connection ended.
  bool round_trip() {
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    const std::size_t expected = pongs_ + 1;
    return exchange([&] { return pongs_ == expected || ended_; }) && !ended_;
  }

  // Sends what is queued and reads until `done` holds; false when it did not in time.
  bool exchange(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + test::WAIT_LIMIT;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::uint8_t* data = nullptr;
      for (ssize_t size; (size = nghttp2_session_mem_send(session_, &data)) > 0;) {
        if (SSL_write(ssl_, data, static_cast<int>(size)) != size) return false;
      }
      if (done()) return true;
      pollfd waiting{socket_.fd(), POLLIN, 0};
      if (SSL_pending(ssl_) == 0 && poll(&waiting, 1, 50) == 0) continue;
      char buffer[16384];
      const int size = SSL_read(ssl_, buffer, sizeof buffer);
      if (size <= 0) {
        ended_ = true;
        return done();
      }
      nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buffer),
                               static_cast<std::size_t>(size));
    }
    return false;
  }

  bool answered(std::int32_t stream) { return answers[stream].closed; }
  // Whether the server ended the connection.
  bool ended() const { return ended_; }

  std::map<std::int32_t, Answer> answers;
  std::optional<std::uint32_t> goaway_error;  // of the server's GOAWAY, once one came

 private:
  struct Upload {
    std::string data;
    std::size_t offset;
    bool ends;
  };

  // A TCP connection to the server on loopback.
  class Socket {
   public:
    explicit Socket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    ~Socket() { ::close(fd_); }
    int fd() const { return fd_; }

   private:
    int fd_;
  };

  static H2Client& self(void* user_data) { return *static_cast<H2Client*>(user_data); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user_data) {
    Answer& answer = self(user_data).answers[frame->hd.stream_id];
    const std::string key(reinterpret_cast<const char*>(name), name_length);
    const std::string text(reinterpret_cast<const char*>(value), value_length);
    (key == ":status" ? answer.status : answer.headers[key]) = text;
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
                     std::size_t length, void* user_data) {
    self(user_data).answers[stream].body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t stream, std::uint32_t, void* user_data) {
    self(user_data).answers[stream].closed = true;
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    H2Client& client = self(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY) client.goaway_error = frame->goaway.error_code;
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) ++client.pongs_;
    return 0;
  }

  static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                             std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                             void*) {
    Upload& upload = *static_cast<Upload*>(source->ptr);
    const std::size_t size = std::min(length, upload.data.size() - upload.offset);
    if (size == 0 && !upload.ends) return NGHTTP2_ERR_DEFERRED;
    std::memcpy(buffer, upload.data.data() + upload.offset, size);
    upload.offset += size;
    if (upload.offset == upload.data.size() && upload.ends) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(size);
  }

  Socket socket_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  nghttp2_session* session_ = nullptr;
  std::list<Upload> uploads_;
  bool h2_ = false;
  bool ended_ = false;
  std::size_t pongs_ = 0;  // PING acknowledgements received
};

class Http2Server : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(ServerSettings settings) {
    ASSERT_NE(tls_context(), nullptr);
    settings.body_limit = BODY_LIMIT;
    server_.reset();
    server_ = std::make_unique<test::TestServer>([this](std::size_t) { return app(); }, settings,
                                                 runtime::Settings{}, tls_context());
    ASSERT_NE(server_->port(), 0);
  }

  Handler app() {
    Router router;
    router.route("/hello", "GET", [](Request&) { return text("hello"); })
        .route_any("/any", [](Request& request) { return text(std::string(request.method)); })
        .route("/echo", "POST", [](Request& request) { return text(request.body); })
        .route("/read", "POST",
               [](Request& request) {
                 return text(request.body_error.value_or("whole") + ": " + request.body);
               })
        .route("/version", "GET",
               [](Request& request) {
                 return text(std::to_string(request.version) + " " +
                             std::string(request.header("host").value_or("-")) + " " +
                             std::string(request.header("x-case").value_or("-")));
               })
        .route("/slow", "GET",
               [this](Request&) -> boost::asio::awaitable<Response> {
                 co_await gate_.pass();
                 co_return Response{.body = "late"};
               })
        .route("/wait", "GET",
               [](Request&) -> boost::asio::awaitable<Response> {
                 boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                                 test::WAIT_LIMIT);
                 co_await timer.async_wait(boost::asio::use_awaitable);
                 co_return Response{.body = "late"};
               })
        .route("/fail", "GET",
               [](Request&) -> boost::asio::awaitable<Response> {
                 throw std::runtime_error("broken");
                 co_return Response{};
               })
        .route("/headers", "GET", [](Request&) -> boost::asio::awaitable<Response> {
          co_return Response{.headers = {{"Content-Type", "text/plain"},
                                         {"Content-Length", "999"},
                                         {"Connection", "close"},
                                         {"X-Split", "a\r\nX-Injected: 1"}},
                             .body = "four",
                             .close = true};
        });
    return recorder_.wrap(std::move(router).handler());
  }

  // Every record, kept by a capture that outlives the server: its threads write records
  // (the access log, a failing handler's) until it stops.
  log::Capture capture_;
  test::Gate gate_;
  test::Recorder recorder_;
  std::unique_ptr<test::TestServer> server_;
};

TEST_F(Http2Server, AnswersManyStreamsOfOneConnectionAsRouted) {
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string status;
    std::string answer_body;
    std::map<std::string, std::string> answer_headers;  // besides "date"
  };
  const Case cases[] = {
      {"route by path and method",
       "GET",
       "/hello",
       "",
       {},
       "200",
       "hello",
       {{"content-length", "5"}}},
      {"the query is not part of the path",
       "GET",
       "/hello?x=1",
       "",
       {},
       "200",
       "hello",
       {{"content-length", "5"}}},
      {"path known, method not", "POST", "/hello", "", {}, "405", "", {{"content-length", "0"}}},
      {"no route for the path", "GET", "/nowhere", "", {}, "404", "", {{"content-length", "0"}}},
      {"the request as handlers see it",
       "GET",
       "/version",
       "",
       {{"x-case", "Mixed"}},
       "200",
       "20 test Mixed",
       {{"content-length", "13"}}},
      {"body", "POST", "/echo", "hello", {}, "200", "hello", {{"content-length", "5"}}},
      {"body at the limit",
       "POST",
       "/echo",
       std::string(BODY_LIMIT, 'b'),
       {},
       "200",
       std::string(BODY_LIMIT, 'b'),
       {{"content-length", "16"}}},
      {"body over the limit",
       "POST",
       "/echo",
       std::string(BODY_LIMIT + 1, 'b'),
       {},
       "413",
       "",
       {{"content-length", "0"}}},
      {"head over the limit",
       "GET",
       "/hello",
       "",
       {{"x-filler", std::string(40000, 'f')}},
       "431",
       "",
       {{"content-length", "0"}}},
      {"HEAD gets the length but no body",
       "HEAD",
       "/any",
       "",
       {},
       "200",
       "",
       {{"content-length", "4"}}},
      {"a handler that fails", "GET", "/fail", "", {}, "500", "", {{"content-length", "0"}}},
      {"headers the session owns or that break lines are left out",
       "GET",
       "/headers",
       "",
       {},
       "200",
       "four",
       {{"content-type", "text/plain"}, {"content-length", "4"}}},
  };
  H2Client client(server_->port());
  ASSERT_TRUE(client.h2());
  std::vector<std::int32_t> streams;
  for (const Case& c : cases)
    streams.push_back(client.request(c.method, c.path, c.body, c.headers));
  ASSERT_TRUE(client.exchange([&] {
    return std::ranges::all_of(streams, [&](std::int32_t s) { return client.answered(s); });
  }));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto answer = client.answers[streams[i]];
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer_body);
    EXPECT_EQ(answer.headers.erase("date"), 1u);
    EXPECT_EQ(answer.headers, c.answer_headers);
  }
  // A response that asks to close does not end the connection's other streams.
  const std::int32_t after = client.request("GET", "/hello");
  ASSERT_TRUE(client.exchange([&] { return client.answered(after); }));
  EXPECT_EQ(client.answers[after].status, "200");
}

// The handler learns that the body did not arrive in time and answers; the stream then ends,
// and the connection's other streams go on.
TEST_F(Http2Server, BodyNotReceivedInTimeReachesTheHandlerWithTheReason) {
  ASSERT_NO_FATAL_FAILURE(start({.transfer_timeout = 200ms}));
  H2Client client(server_->port());
  ASSERT_TRUE(client.h2());
  const std::int32_t slow = client.request("POST", "/read", "hello", {}, false);
  ASSERT_TRUE(client.exchange([&] { return client.answered(slow); }));
  EXPECT_EQ(client.answers[slow].status, "200");
  EXPECT_EQ(client.answers[slow].body, "request body not received in time: hello");
  const std::int32_t next = client.request("POST", "/read", "whole body");
  ASSERT_TRUE(client.exchange([&] { return client.answered(next); }));
  EXPECT_EQ(client.answers[next].body, "whole: whole body");
}

enum class Leave { ResetStream, CloseConnection };

class Http2ServerLeaving : public Http2Server, public ::testing::WithParamInterface<Leave> {};

TEST_P(Http2ServerLeaving, CancelsTheHandlerAndObservesNoResponse) {
  auto client = std::make_unique<H2Client>(server_->port());
  ASSERT_TRUE(client->h2());
  const std::int32_t slow = client->request("GET", "/slow");
  ASSERT_TRUE(client->exchange([] { return true; }));
  ASSERT_TRUE(gate_.wait_entered());
  if (GetParam() == Leave::ResetStream) {
    client->reset(slow);
    ASSERT_TRUE(client->exchange([&] { return client->answered(slow); }));
  } else {
    client.reset();
  }
  EXPECT_EQ(gate_.passed(), false);
  EXPECT_EQ(recorder_.wait_for(1), (std::vector<Observed>{{"GET", "/slow", 0, false}}));
  EXPECT_EQ(capture_.lines(), std::vector<std::string>{});
  if (client) {
    // Only the stream ended; the connection serves on.
    const std::int32_t next = client->request("GET", "/hello");
    ASSERT_TRUE(client->exchange([&] { return client->answered(next); }));
    EXPECT_EQ(client->answers[next].status, "200");
  }
}

INSTANTIATE_TEST_SUITE_P(Client, Http2ServerLeaving,
                         ::testing::Values(Leave::ResetStream, Leave::CloseConnection));

// Streams opened and reset at once in rounds, each stream's handler started and then cancelled.
// A client that gives up on every stream it may hold open, twice, keeps its connection; one
// that goes on is cut off with GOAWAY after a bounded number of handlers, while another client
// is served.
TEST_F(Http2Server, EndsTheConnectionOfAClientThatResetsStreamsInAFlood) {
  struct Case {
    const char* name;
    std::size_t rounds;
    bool cut_off;
  };
  constexpr std::size_t ROUND = h2::MAX_CONCURRENT_STREAMS;
  const Case cases[] = {
      {"within the burst", h2::RESET_BURST / ROUND, false},
      {"a flood", 64, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = recorder_.wait_for(0).size();
    // The server's bucket refills from the start of its session, so the time allowed counts
    // the handshake too.
    const auto start = std::chrono::steady_clock::now();
    H2Client client(server_->port());
    ASSERT_TRUE(client.h2());
    std::size_t resets = 0;
    for (std::size_t round = 0; round < c.rounds && !client.goaway_error; ++round) {
      std::vector<std::int32_t> streams;
      for (std::size_t i = 0; i < ROUND; ++i) streams.push_back(client.request("GET", "/wait"));
      if (!client.exchange([] { return true; })) break;
      for (const std::int32_t stream : streams) client.reset(stream);
      resets += streams.size();
      // The resets go out before the PING: nghttp2 would otherwise send the PING first, and
      // its answer could come back before the server had read the resets.
      if (!client.exchange([] { return true; }) || !client.round_trip()) break;
    }
    const auto seconds =
        std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    if (c.cut_off) {
      EXPECT_EQ(client.goaway_error, NGHTTP2_INTERNAL_ERROR);
      // The bucket's burst, what it refilled meanwhile, and the round that ran it dry.
      EXPECT_LE(resets, h2::RESET_BURST + h2::RESETS_PER_SECOND * seconds + ROUND);
      EXPECT_TRUE(client.exchange([&] { return client.ended(); }));
      // The session waits for its handlers before it closes: each one that began (a stream
      // reset before its handler began never runs it) was cancelled.
      const auto observed = recorder_.wait_for(0);
      EXPECT_GT(observed.size(), before);
      for (std::size_t i = before; i < observed.size(); ++i) {
        EXPECT_EQ(observed[i], (Observed{"GET", "/wait", 0, false}));
      }
    } else {
      EXPECT_EQ(client.goaway_error, std::nullopt);
      const std::int32_t after = client.request("GET", "/hello");
      ASSERT_TRUE(client.exchange([&] { return client.answered(after); }));
      EXPECT_EQ(client.answers[after].status, "200");
    }
  }
  H2Client other(server_->port());
  ASSERT_TRUE(other.h2());
  const std::int32_t stream = other.request("GET", "/hello");
  ASSERT_TRUE(other.exchange([&] { return other.answered(stream); }));
  EXPECT_EQ(other.answers[stream].status, "200");
}

}  // namespace
}  // namespace platform::http
