// One outbound exchange on loopback, as a worker sends it to DM: a POST of a JSON transaction
// on a kept-alive connection, answered with a small JSON verdict by a server on another
// thread. The client's own HTTP/1.1 path against libcurl (curl_only), in the CPU time of the
// worker's thread and in the allocations that thread makes per exchange (counted by the
// malloc family below, which libcurl's allocations go through too).

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http/client.hpp"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Each allocation of this thread; operator new ends in malloc too.
namespace {
thread_local std::uint64_t thread_allocations = 0;
}
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) {
  ++thread_allocations;
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  ++thread_allocations;
  return __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) {
  ++thread_allocations;
  return __libc_realloc(block, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  ++thread_allocations;
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** block, std::size_t alignment, std::size_t size) {
  ++thread_allocations;
  *block = __libc_memalign(alignment, size);
  return *block != nullptr ? 0 : ENOMEM;
}
void free(void* block) { __libc_free(block); }
}
std::uint64_t allocations() { return thread_allocations; }
#else
std::uint64_t allocations() { return 0; }
#endif

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view VERDICT =
    R"({"messageId":"0f8fad5b-d9cb-469f-a165-70867728950e","verdict":"ALLOW",)"
    R"("unixTimestampMs":1715930130123,"score":120,"holdPeriodMs":0,"rules":["r1","r2"],)"
    R"("tags":["low"],"reason":"none"})";

const std::string ANSWER = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(VERDICT.size()) + "\r\n\r\n" + std::string(VERDICT);

const std::string TRANSACTION =
    R"({"messageTypeId":"CARD_PAYMENT_AUTH","orgId":1042,)"
    R"("messageId":"0f8fad5b-d9cb-469f-a165-70867728950e","unixTimestampMs":1715930130123,)"
    R"("timezoneId":"Europe/Moscow","payload":{"amount":1250.75,"currency":"RUB",)"
    R"("cardHash":"5f4dcc3b5aa765d61d8327deb882cf99e3b0c44298fc1c149afbf4c8996fb924",)"
    R"("merchantId":"M-000123","terminalId":"T-77","mcc":"5411","country":"RU",)"
    R"("ip":"203.0.113.42","deviceId":"d-5f4dcc3b5aa765d6","channel":"web"}})";

// Answers every request on a connection with ANSWER, on its own thread.
class Server {
 public:
  Server() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    io_.stop();
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/score";
  }

 private:
  asio::awaitable<void> accept() {
    while (true) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    try {
      while (true) {
        beast::http::request<beast::http::string_body> request;
        co_await beast::http::async_read(socket, buffer, request, asio::use_awaitable);
        co_await asio::async_write(socket, asio::buffer(ANSWER), asio::use_awaitable);
      }
    } catch (const std::exception&) {
      // The client went.
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// The exchanges run one after the other in one coroutine, as a worker's handler awaits them.
// A cancellable one awaits them as the gateway's handlers do, which a cancellation signal can
// reach: each operation it starts then installs a cancellation handler.
void exchange(benchmark::State& state, bool curl_only, bool cancellable) {
  static Server server;
  asio::io_context io;
  auto client =
      Client::create(io, ClientSettings{.connect_timeout = 1000ms, .curl_only = curl_only}).value();
  ClientRequest request("POST", server.url(), 950ms);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = TRANSACTION;
  std::uint64_t counted = 0;
  const auto run = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      ClientRequest copy = request;  // the caller's, made before counting
      const std::uint64_t before = allocations();
      const auto outcome = co_await client.send(std::move(copy));
      counted += allocations() - before;
      if (!outcome || outcome->body != VERDICT) {
        state.SkipWithError(outcome ? "wrong answer" : outcome.error().text.c_str());
        break;
      }
    }
  };
  asio::cancellation_signal signal;
  if (cancellable) {
    asio::co_spawn(io, run(), asio::bind_cancellation_slot(signal.slot(), asio::detached));
  } else {
    asio::co_spawn(io, run(), asio::detached);
  }
  io.run();
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(counted), benchmark::Counter::kAvgIterations);
}

void native_exchange(benchmark::State& state) { exchange(state, false, false); }
void native_exchange_cancellable(benchmark::State& state) { exchange(state, false, true); }
void curl_exchange(benchmark::State& state) { exchange(state, true, false); }
BENCHMARK(native_exchange);
BENCHMARK(native_exchange_cancellable);
BENCHMARK(curl_exchange);

}  // namespace
}  // namespace platform::http
