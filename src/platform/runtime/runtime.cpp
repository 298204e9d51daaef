#include "platform/runtime/runtime.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <latch>
#include <optional>
#include <thread>
#include <utility>

#include "platform/log/log.hpp"
#include "platform/runtime/failure.hpp"
#include "platform/text/integer.hpp"

namespace platform::runtime {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view TARGET = "platform::runtime";

// How long accepting pauses when the process is out of descriptors or memory, so that the
// acceptor does not spin on an error that an immediate retry would meet again.
constexpr auto ACCEPT_RETRY_PAUSE = std::chrono::milliseconds(100);
// A shortage of descriptors is reported once, and again only after this long without one.
constexpr auto SHORTAGE_REPORT_INTERVAL = std::chrono::minutes(1);

void log_error(std::string message) { log::bridge(log::Level::Error, TARGET, std::move(message)); }

// Runs the loop until it is stopped; a task that throws is logged and the loop goes on.
void run_loop(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      log_error("A task failed: " + describe(std::current_exception()));
    }
  }
}

void start_thread(std::vector<std::thread>& threads, std::string name, std::function<void()> body) {
  threads.emplace_back(std::move(body));
  name.resize(std::min<std::size_t>(name.size(), 15));  // the kernel's limit
  pthread_setname_np(threads.back().native_handle(), name.c_str());
}

// A socket on its way to a worker; closed if it never reaches the connection starter.
class OwnedSocket {
 public:
  explicit OwnedSocket(int fd) : fd_(fd) {}
  OwnedSocket(OwnedSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedSocket& operator=(OwnedSocket&&) = delete;
  ~OwnedSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool out_of_resources(const error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory || error.value() == ENFILE;
}

// A worker's event loop that can destroy its pending operations before it is destroyed
// itself, so that objects destroyed in between still find their timers' and sockets' services.
class Loop final : public asio::io_context {
 public:
  Loop() : asio::io_context(1) {}
  // Runs every service's shutdown: each pending handler and operation is destroyed, not run.
  void destroy_pending() { shutdown(); }
};

struct LoopHolder {
  std::unique_ptr<Loop> loop = std::make_unique<Loop>();
};

}  // namespace

class WorkerLoop final : private LoopHolder, public Worker {
 public:
  WorkerLoop(std::size_t index, std::function<void()> on_drained)
      : Worker(*loop, index), on_drained_(std::move(on_drained)) {}

  ~WorkerLoop() { retire(); }

  // Ends this worker in the order Worker::keep describes, on the thread that ran its loop (or
  // the one destroying the runtime when it never ran). Connections destroyed with their tasks
  // unregister while this object is whole, and no longer report a drain.
  void retire() {
    if (!loop) return;
    on_drained_ = nullptr;
    loop->destroy_pending();
    release_kept();
    loop.reset();
  }

  void add(Connection& connection) {
    connection.next_ = first_;
    if (first_) first_->previous_ = &connection;
    first_ = &connection;
    ++connections_;
  }

  void remove(Connection& connection) {
    (connection.previous_ ? connection.previous_->next_ : first_) = connection.next_;
    if (connection.next_) connection.next_->previous_ = connection.previous_;
    --connections_;
    if (draining_ && connections_ == 0) report_drained();
  }

  bool takes_connection(std::size_t limit) const { return !draining_ && connections_ < limit; }

  void drain() {
    if (draining_) return;
    draining_ = true;
    for (Connection* connection = first_; connection;) {
      Connection* next = connection->next_;
      connection->drain();
      connection = next;
    }
    if (connections_ == 0) report_drained();
  }

 private:
  void report_drained() {
    if (auto report = std::exchange(on_drained_, nullptr)) report();
  }

  std::function<void()> on_drained_;
  std::size_t connections_ = 0;
  Connection* first_ = nullptr;
  bool draining_ = false;
};

Connection::Connection(Worker& worker) : worker_(worker) {
  static_cast<WorkerLoop&>(worker_).add(*this);
}

Connection::~Connection() { static_cast<WorkerLoop&>(worker_).remove(*this); }

namespace {

struct Listener {
  tcp::acceptor acceptor;
  ConnectionStarter start;
};

}  // namespace

struct Runtime::State {
  // The workers that never ran end here; those that ran have ended on their own threads.
  ~State() {
    for (const auto& worker : workers) worker->retire();
  }

  explicit State(Settings s) : settings(s) {
    assert(settings.workers > 0);
    for (std::size_t index = 0; index < settings.workers; ++index) {
      workers.push_back(std::make_unique<WorkerLoop>(index, [this] {
        asio::post(control, [this] {
          if (++drained == workers.size()) finish();
        });
      }));
    }
  }

  void wait_for_signal() {
    signals->async_wait([this](const error_code& error, int signal) {
      if (error) return;
      // SIGHUP is what a closed terminal or a supervisor sends: stop as gently as for SIGTERM.
      const bool graceful = signal == SIGTERM || signal == SIGHUP;
      const std::string name = signal == SIGTERM  ? "SIGTERM"
                               : signal == SIGHUP ? "SIGHUP"
                               : signal == SIGINT ? "SIGINT"
                                                  : "SIGQUIT";
      log::bridge(log::Level::Info, TARGET,
                  name + (graceful ? " received; starting graceful shutdown"
                                   : " received; starting forced shutdown"));
      begin_stop(graceful ? StopMode::Graceful : StopMode::Immediate);
      if (!finished) wait_for_signal();
    });
  }

  // On the control thread.
  void begin_stop(StopMode mode) {
    if (finished) return;
    if (mode == StopMode::Immediate) return finish();
    if (stopping) return;
    stopping = true;
    grace.expires_after(settings.graceful_period);
    grace.async_wait([this](const error_code& error) {
      if (!error) finish();
    });
    // The listeners close before any connection drains, so that once a connection has been
    // told to close, no new one can be accepted.
    asio::post(accepting, [this] {
      for (const auto& listener : listeners) {
        error_code ignored;
        listener->acceptor.close(ignored);
      }
      accepting_work.reset();
      asio::post(control, [this] {
        for (const auto& worker : workers) {
          asio::post(worker->context(), [worker = worker.get()] { worker->drain(); });
        }
      });
    });
  }

  void finish() {
    if (finished) return;
    finished = true;
    grace.cancel();
    if (signals) signals->cancel();
    for (const auto& worker : workers) worker->context().stop();
    accepting.stop();
    control.stop();
  }

  asio::awaitable<void> accept_loop(Listener& listener) {
    asio::steady_timer pause(accepting);
    // When accepting last failed for lack of resources. Descriptors come and go during a
    // shortage (a connection closes, the Kafka client retries a connect), so it is one
    // shortage, reported once, until SHORTAGE_REPORT_INTERVAL has passed without a failure.
    std::optional<std::chrono::steady_clock::time_point> last_shortage;
    for (;;) {
      auto [error, socket] =
          co_await listener.acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (!listener.acceptor.is_open() || error == asio::error::operation_aborted) co_return;
      if (!error) {
        hand_off(listener, std::move(socket));
      } else if (out_of_resources(error)) {
        // New connections wait in the backlog while the workers go on serving the ones they
        // have; once one of those closes, a retry takes the next.
        const auto now = std::chrono::steady_clock::now();
        if (!last_shortage || now - *last_shortage >= SHORTAGE_REPORT_INTERVAL) {
          log::bridge(log::Level::Warning, TARGET,
                      "Unable to accept connections: " + error.message() + "; retrying every " +
                          std::to_string(ACCEPT_RETRY_PAUSE.count()) + " ms");
        }
        last_shortage = now;
        pause.expires_after(ACCEPT_RETRY_PAUSE);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
  }

  // On the acceptor thread: the next worker in turn takes the socket, unless it is full or
  // stopping, in which case the connection is closed at once.
  void hand_off(Listener& listener, tcp::socket socket) {
    WorkerLoop& worker = *workers[next_worker];
    next_worker = (next_worker + 1) % workers.size();
    error_code error;
    OwnedSocket fd(socket.release(error));
    if (error) return;
    asio::post(worker.context(), [this, &worker, &listener, fd = std::move(fd)]() mutable {
      if (worker.takes_connection(settings.max_connections_per_worker)) {
        listener.start(worker, fd.release());
      }
    });
  }

  Settings settings;
  asio::io_context control{1};
  asio::io_context accepting{1};
  // Keeps the acceptor thread alive until the listeners have been closed.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> accepting_work{
      asio::make_work_guard(accepting)};
  asio::steady_timer grace{control};
  std::optional<asio::signal_set> signals;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::vector<std::unique_ptr<WorkerLoop>> workers;
  std::size_t next_worker = 0;  // acceptor thread
  // Control thread.
  bool stopping = false;
  bool finished = false;
  std::size_t drained = 0;
};

std::expected<std::uint64_t, std::string> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(std::strerror(errno));
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(std::strerror(errno));
  }
  return limit.rlim_cur;
}

Runtime::Runtime(Settings settings) : state_(std::make_unique<State>(settings)) {}

Runtime::~Runtime() = default;

std::size_t Runtime::worker_count() const { return state_->workers.size(); }

Worker& Runtime::worker(std::size_t index) const { return *state_->workers.at(index); }

void Runtime::post(std::size_t worker, std::move_only_function<void()> task) const {
  asio::post(state_->workers.at(worker)->context(), std::move(task));
}

std::expected<std::vector<BoundAddress>, std::string> Runtime::listen(std::string_view host_port,
                                                                      ConnectionStarter start) {
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected("invalid socket address \"" + std::string(host_port) + "\": no port");
  }
  std::string_view host = host_port.substr(0, colon);
  const std::string_view port = host_port.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (const auto number = text::parse_unsigned<std::uint16_t>(port); !number) {
    return std::unexpected("invalid port \"" + std::string(port) +
                           "\": " + std::string(number.error()));
  }

  error_code error;
  tcp::resolver resolver(state_->accepting);
  const auto results =
      resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, error);
  if (error) return std::unexpected(error.message());

  std::vector<std::unique_ptr<Listener>> bound;
  std::vector<BoundAddress> addresses;
  std::vector<tcp::endpoint> seen;
  for (const auto& entry : results) {
    const tcp::endpoint endpoint = entry.endpoint();
    if (std::find(seen.begin(), seen.end(), endpoint) != seen.end()) continue;
    seen.push_back(endpoint);
    auto listener = std::make_unique<Listener>(tcp::acceptor(state_->accepting), start);
    auto& acceptor = listener->acceptor;
    acceptor.open(endpoint.protocol(), error);
    // SO_REUSEADDR only lets a restarted process bind while old connections linger; on
    // Linux it never lets two sockets listen on one address.
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(state_->settings.listen_backlog, error);
    if (error) return std::unexpected(error.message());
    const tcp::endpoint local = acceptor.local_endpoint(error);
    if (error) return std::unexpected(error.message());
    addresses.push_back({local.address().to_string(), local.port()});
    bound.push_back(std::move(listener));
  }
  for (auto& listener : bound) state_->listeners.push_back(std::move(listener));
  return addresses;
}

void Runtime::run() {
  State& state = *state_;
  state.signals.emplace(state.control, SIGTERM, SIGHUP, SIGINT);
  state.signals->add(SIGQUIT);
  state.wait_for_signal();
  for (const auto& listener : state.listeners) {
    asio::co_spawn(state.accepting, state.accept_loop(*listener), [](std::exception_ptr failure) {
      if (failure) log_error("Accepting connections failed: " + describe(failure));
    });
  }

  // The acceptor hands sockets to the workers' loops until its own loop ends, so a worker
  // destroys its loop only after that.
  std::latch accepting_ended(1);
  std::vector<std::thread> threads;
  for (const auto& worker : state.workers) {
    start_thread(threads, "worker-" + std::to_string(worker->index()),
                 [worker = worker.get(), &accepting_ended] {
                   {
                     const auto work = asio::make_work_guard(worker->context());
                     run_loop(worker->context());
                   }
                   accepting_ended.wait();
                   worker->retire();
                 });
  }
  start_thread(threads, "acceptor", [&state, &accepting_ended] {
    run_loop(state.accepting);
    accepting_ended.count_down();
  });

  {
    const auto work = asio::make_work_guard(state.control);
    run_loop(state.control);
  }
  for (auto& thread : threads) thread.join();
  for (const auto& listener : state.listeners) {
    error_code ignored;
    listener->acceptor.close(ignored);
  }
  state.signals.reset();
}

void Runtime::stop(StopMode mode) {
  asio::post(state_->control, [state = state_.get(), mode] { state->begin_stop(mode); });
}

}  // namespace platform::runtime
