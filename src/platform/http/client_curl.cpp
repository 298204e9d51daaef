#include "platform/http/client_curl.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/http/message.hpp"

namespace platform::http {
namespace asio = boost::asio;
namespace {

constexpr long IDLE_CONNECTION_SECONDS = 90;
// libcurl would otherwise keep only four idle connections per transfer in flight, which
// makes a worker that talks to several back ends reconnect all the time.
constexpr long MAX_POOLED_CONNECTIONS = 1024;
constexpr const char* CIPHERS =
    "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";
constexpr const char* PROTOCOLS = "http,https";
// Easy handles kept for reuse: creating one costs a dozen allocations, some of them large.
constexpr std::size_t MAX_SPARE_HANDLES = 64;

const std::string& proxy_for(const ClientSettings& settings, std::string_view url) {
  const bool https = url.size() >= 8 && equals_ignoring_case(url.substr(0, 8), "https://");
  const std::string& own = https ? settings.https_proxy : settings.http_proxy;
  return own.empty() ? settings.all_proxy : own;
}

// A socket that libcurl asked us to watch, registered with the reactor until libcurl closes
// it. libcurl stops caring about a kept-alive connection's socket whenever a transfer leaves
// it; keeping the registration saves three system calls when the next transfer takes it up.
// Pending waits hold the watch, so it outlives its entry in the watch table; `active` tells
// them whether the socket is still open.
struct Watch {
  Watch(asio::io_context& io, curl_socket_t s) : descriptor(io), socket(s) {}
  asio::posix::stream_descriptor descriptor;  // borrows the socket; libcurl closes it
  curl_socket_t socket;
  int wanted = 0;                    // CURL_POLL_IN, CURL_POLL_OUT, CURL_POLL_INOUT or none
  bool waiting[2] = {false, false};  // a wait for reading, for writing is pending
  bool active = true;
};

// Directions of a socket, as index into Watch::waiting.
constexpr int POLL_FLAGS[2] = {CURL_POLL_IN, CURL_POLL_OUT};
constexpr int SELECT_FLAGS[2] = {CURL_CSELECT_IN, CURL_CSELECT_OUT};
constexpr asio::posix::descriptor_base::wait_type WAIT_TYPES[2] = {
    asio::posix::descriptor_base::wait_read, asio::posix::descriptor_base::wait_write};

// One exchange. It lives in the frame of the coroutine that awaits it.
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  // Taken from the client's spare handles, and given back to them when the client still
  // exists.
  CURL* easy = nullptr;
  std::weak_ptr<CurlEngine> owner;
  curl_slist* headers = nullptr;
  std::string request_body;  // libcurl reads it in place
  std::string body;
  std::size_t max_body_bytes = 0;
  bool body_too_large = false;
  char error[CURL_ERROR_SIZE] = {};
  // Set while the transfer is in the multi handle.
  CurlEngine* impl = nullptr;
  std::optional<asio::any_completion_handler<void(CURLcode)>> handler;
};

}  // namespace

class CurlEngine : public std::enable_shared_from_this<CurlEngine> {
 public:
  CurlEngine(asio::io_context& io, ClientSettings settings, CURLM* multi)
      : io(io), settings(std::move(settings)), multi(multi), timer(io) {
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlEngine::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlEngine::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, MAX_POOLED_CONNECTIONS);
  }

  ~CurlEngine() {
    abandon_all();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
    curl_multi_cleanup(multi);  // closes the connections, which ends their watches
    for (CURL* easy : spare_handles) curl_easy_cleanup(easy);
  }

  // Ends every exchange in flight without resuming its awaiter.
  void abandon_all() {
    while (!active.empty()) {
      Transfer& transfer = **active.begin();
      detach(transfer);
      // Destroying the handler destroys the coroutines that await it, and `transfer` with
      // them (Asio does so through the executor).
      transfer.handler.reset();
    }
  }

  CURL* take_handle() {
    if (spare_handles.empty()) return curl_easy_init();
    CURL* easy = spare_handles.back();
    spare_handles.pop_back();
    return easy;
  }

  // Takes back the handle of a transfer that is out of the multi handle, whatever its
  // outcome. The reset forgets every option and result of that transfer.
  void recycle(CURL* easy) {
    if (spare_handles.size() == MAX_SPARE_HANDLES) {
      curl_easy_cleanup(easy);
      return;
    }
    curl_easy_reset(easy);
    spare_handles.push_back(easy);
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* self, void*) {
    auto& impl = *static_cast<CurlEngine*>(self);
    if (what != CURL_POLL_REMOVE) return impl.watch(socket, what);
    if (const auto it = impl.watches.find(socket); it != impl.watches.end()) {
      it->second->wanted = 0;  // its pending waits end unheeded
    }
    return 0;
  }

  // libcurl closes each socket it opened through here (CURLOPT_CLOSESOCKETFUNCTION), so that
  // no watch outlives its socket and sees a later one with the same number.
  static int on_close(void* self, curl_socket_t socket) {
    static_cast<CurlEngine*>(self)->forget(socket);
    return ::close(socket);
  }

  static int on_timer(CURLM*, long timeout_ms, void* self) {
    static_cast<CurlEngine*>(self)->schedule_timeout(timeout_ms);
    return 0;
  }

  // libcurl wants a CURL_SOCKET_TIMEOUT action after `timeout_ms`: at once for 0, never for a
  // negative one. It asks for 0 whenever a transfer is added and for a new deadline whenever
  // its earliest one changes, and re-arming the timer costs a system call each time, so:
  // - an action wanted at once is posted (never run here, inside libcurl: re-entering
  //   curl_multi_socket_action loses transfers), once however often it is asked for;
  // - the timer is re-armed only for a deadline earlier than the armed one. Firing too early
  //   costs one action, after which libcurl always names its deadline again.
  void schedule_timeout(long timeout_ms) {
    if (timeout_ms < 0) {
      if (timer_deadline) {
        timer_deadline.reset();
        timer.cancel();  // so that an idle io_context runs out of work
      }
      return;
    }
    if (timeout_ms == 0) {
      if (!timeout_posted) {
        timeout_posted = true;
        asio::post(io, [weak = weak_from_this()] {
          if (auto impl = weak.lock()) {
            impl->timeout_posted = false;
            impl->act(CURL_SOCKET_TIMEOUT, 0);
          }
        });
      }
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (timer_deadline && *timer_deadline <= deadline) return;
    timer_deadline = deadline;
    timer.expires_at(deadline);
    timer.async_wait([weak = weak_from_this(), deadline](boost::system::error_code ec) {
      auto impl = weak.lock();
      // A wait that completed just before being re-armed or cancelled has nothing to do.
      if (!impl || ec || impl->timer_deadline != deadline) return;
      impl->timer_deadline.reset();
      impl->act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  int watch(curl_socket_t socket, int what) {
    auto& watch = watches[socket];
    if (!watch) {
      auto fresh = std::make_shared<Watch>(io, socket);
      boost::system::error_code ec;
      fresh->descriptor.assign(socket, ec);
      if (ec) {
        watches.erase(socket);
        return -1;  // libcurl fails the transfers on this socket
      }
      watch = std::move(fresh);
    }
    watch->wanted = what;
    arm(watch);
    return 0;
  }

  void forget(curl_socket_t socket) {
    const auto it = watches.find(socket);
    if (it == watches.end()) return;
    Watch& watch = *it->second;
    watch.active = false;
    watch.descriptor.release();  // cancels its waits and leaves the socket to be closed
    watches.erase(it);
  }

  // Starts a wait for each direction libcurl wants that has none pending. The reactor watches
  // sockets edge-triggered, yet a wait started on a socket that is ready already (libcurl
  // stops after a hundred reads and may leave bytes in it) completes at once: starting a wait
  // re-registers the socket with epoll (EPOLL_CTL_MOD), which reports a present readiness as
  // a new event.
  void arm(const std::shared_ptr<Watch>& watch) {
    for (int direction : {0, 1}) {
      if ((watch->wanted & POLL_FLAGS[direction]) == 0 || watch->waiting[direction]) continue;
      watch->waiting[direction] = true;
      watch->descriptor.async_wait(
          WAIT_TYPES[direction],
          [weak = weak_from_this(), watch, direction](boost::system::error_code ec) {
            watch->waiting[direction] = false;
            if (!watch->active || ec == asio::error::operation_aborted) return;
            if (auto impl = weak.lock()) impl->ready(watch, direction, ec);
          });
    }
  }

  void ready(const std::shared_ptr<Watch>& watch, int direction, boost::system::error_code ec) {
    if ((watch->wanted & POLL_FLAGS[direction]) != 0) {
      act(watch->socket, ec ? CURL_CSELECT_ERR : SELECT_FLAGS[direction]);
    }
    if (watch->active) arm(watch);
  }

  // Lets libcurl make progress, then completes the transfers it has finished. Never called
  // from inside a libcurl callback.
  void act(curl_socket_t socket, int flags) {
    int running = 0;
    curl_multi_socket_action(multi, socket, flags, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      const CURLcode code = message->data.result;
      void* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      finish(*static_cast<Transfer*>(transfer), code);
    }
  }

  void start(Transfer& transfer) {
    transfer.impl = this;
    active.insert(&transfer);
    if (const CURLMcode code = curl_multi_add_handle(multi, transfer.easy); code != CURLM_OK) {
      std::snprintf(transfer.error, sizeof transfer.error, "%s", curl_multi_strerror(code));
      finish(transfer, CURLE_FAILED_INIT);
    }
  }

  void detach(Transfer& transfer) {
    curl_multi_remove_handle(multi, transfer.easy);  // drops the connection if unfinished
    active.erase(&transfer);
    transfer.impl = nullptr;
  }

  // Resuming the awaiting coroutine right here could re-enter libcurl, which loses
  // transfers; it resumes from the executor instead.
  void finish(Transfer& transfer, CURLcode code) {
    detach(transfer);
    asio::any_completion_handler<void(CURLcode)> handler(std::move(*transfer.handler));
    transfer.handler.reset();
    asio::post(io, asio::append(std::move(handler), code));
  }

  asio::io_context& io;
  const ClientSettings settings;
  CURLM* const multi;
  asio::steady_timer timer;
  std::optional<asio::steady_timer::time_point> timer_deadline;  // of the pending wait
  bool timeout_posted = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_set<Transfer*> active;
  std::vector<CURL*> spare_handles;
};

namespace {

Transfer::~Transfer() {
  if (impl != nullptr) impl->detach(*this);
  curl_slist_free_all(headers);
  if (easy == nullptr) return;
  if (const auto client = owner.lock()) {
    client->recycle(easy);
  } else {
    curl_easy_cleanup(easy);
  }
}

// Refuses an answer as soon as its head announces a body beyond the limit, so that a back
// end that means to send one costs neither the time nor the memory to read up to the limit.
// (A redirect announcing one is refused too, although libcurl would only skip its body.)
std::size_t on_header(char* data, std::size_t, std::size_t size, void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  std::string_view line(data, size);
  const auto colon = line.find(':');
  if (colon == std::string_view::npos ||
      !equals_ignoring_case(line.substr(0, colon), "content-length")) {
    return size;
  }
  line.remove_prefix(colon + 1);
  const auto begin = line.find_first_not_of(" \t");
  const auto end = line.find_last_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return size;  // libcurl judges a malformed value
  std::uint64_t length = 0;
  const std::errc error = std::from_chars(line.data() + begin, line.data() + end + 1, length).ec;
  const bool too_large = error == std::errc::result_out_of_range ||
                         (error == std::errc() && length > transfer.max_body_bytes);
  if (!too_large) return size;
  transfer.body_too_large = true;
  return 0;
}

std::size_t on_body(char* data, std::size_t, std::size_t size, void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  if (size > transfer.max_body_bytes - transfer.body.size()) {
    transfer.body_too_large = true;
    return 0;
  }
  transfer.body.append(data, size);
  return size;
}

std::expected<std::unique_ptr<Transfer>, ClientError> make_transfer(CurlEngine& impl,
                                                                    ClientRequest request,
                                                                    long max_redirects) {
  const ClientSettings& settings = impl.settings;
  auto transfer = std::make_unique<Transfer>();
  transfer->easy = impl.take_handle();
  transfer->owner = impl.weak_from_this();
  if (transfer->easy == nullptr) {
    return std::unexpected(ClientError{ClientError::Kind::Other, "Unable to create a transfer"});
  }
  transfer->max_body_bytes = settings.max_body_bytes;
  transfer->request_body = std::move(request.body);
  CURL* easy = transfer->easy;
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlEngine::on_close);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &impl);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, PROTOCOLS);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, PROTOCOLS);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, max_redirects);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // libcurl reads a connect limit of 0 as its default of 300 s.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   std::max(1L, static_cast<long>(settings.connect_timeout.count())));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, IDLE_CONNECTION_SECONDS);
  curl_easy_setopt(easy, CURLOPT_SSL_CIPHER_LIST, CIPHERS);
  // Set even when empty, so that libcurl never reads the environment on its own.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy_for(settings, request.url).c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, settings.no_proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());

  // An answer to HEAD announces the length of a body it does not carry.
  if (request.method != "HEAD") {
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  }

  // libcurl sends "Accept: */*" unless one of these is an Accept header.
  for (const auto& [name, value] : request.headers) {
    transfer->headers = curl_slist_append(transfer->headers, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" pause before larger bodies.
  transfer->headers = curl_slist_append(transfer->headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);

  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !transfer->request_body.empty()) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(transfer->request_body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->request_body.data());
    if (request.method != "POST") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }
  return transfer;
}

template <typename Token>
auto async_perform(CurlEngine& impl, Transfer& transfer, Token&& token) {
  return asio::async_initiate<Token, void(CURLcode)>(
      [&impl, &transfer](auto handler) {
        transfer.handler.emplace(std::move(handler));
        // The wrapper takes over the handler's cancellation slot and offers one of its own.
        auto slot = asio::get_associated_cancellation_slot(*transfer.handler);
        if (slot.is_connected()) {
          // Reaches the transfer through its own pointer, which is null once the transfer has
          // been finished or abandoned with the client.
          slot.assign([&transfer](asio::cancellation_type) {
            if (transfer.impl != nullptr)
              transfer.impl->finish(transfer, CURLE_ABORTED_BY_CALLBACK);
          });
        }
        impl.start(transfer);
      },
      token);
}

ClientError error_of(CURLcode code, const Transfer& transfer) {
  const auto kind =
      code == CURLE_OPERATION_TIMEDOUT ? ClientError::Kind::Timeout : ClientError::Kind::Other;
  if (transfer.body_too_large) {
    return {kind,
            "Response body larger than " + std::to_string(transfer.max_body_bytes) + " bytes"};
  }
  std::string text = transfer.error[0] != '\0' ? transfer.error : curl_easy_strerror(code);
  // libcurl says only "Couldn't connect to server"; the system's reason tells refused from
  // unreachable.
  long os_error = 0;
  if (code == CURLE_COULDNT_CONNECT &&
      curl_easy_getinfo(transfer.easy, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error != 0) {
    text += " (" + std::system_category().message(static_cast<int>(os_error)) + ")";
  }
  return {kind, std::move(text)};
}

RawResponse response_of(Transfer& transfer) {
  long status = 0;
  const char* url = nullptr;
  const char* content_type = nullptr;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &url);
  curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_TYPE, &content_type);
  return {static_cast<std::uint16_t>(status), url != nullptr ? url : "",
          content_type != nullptr ? content_type : "", std::move(transfer.body)};
}

}  // namespace

std::expected<std::shared_ptr<CurlEngine>, std::string> make_curl_engine(
    asio::io_context& io, const ClientSettings& settings) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(global)));
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return std::unexpected(std::string("Unable to create a curl multi handle"));
  return std::make_shared<CurlEngine>(io, settings, multi);
}

void abandon_all(CurlEngine& engine) { engine.abandon_all(); }

asio::awaitable<ClientOutcome> curl_exchange(CurlEngine& engine, ClientRequest request,
                                             long max_redirects) {
  auto transfer = make_transfer(engine, std::move(request), max_redirects);
  if (!transfer) co_return std::unexpected(std::move(transfer.error()));
  const CURLcode code = co_await async_perform(engine, **transfer, asio::use_awaitable);
  if (code != CURLE_OK) co_return std::unexpected(error_of(code, **transfer));
  co_return response_of(**transfer);
}

}  // namespace platform::http
