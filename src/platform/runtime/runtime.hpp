#pragma once
// The threads of a network service: worker threads that each run one single-threaded event
// loop, one acceptor thread that owns the listening sockets and hands every accepted
// connection to the next worker in turn, and the calling thread, which waits for a stop
// (by signal or by stop()) and carries it out.
//
//   platform::runtime::Runtime runtime({.workers = 4});
//   auto bound = runtime.listen("0.0.0.0:8080", start_session);  // before run()
//   if (!bound) return bound.error();                            // e.g. "Address already in use"
//   runtime.run();  // SIGTERM, SIGHUP: graceful stop; SIGINT, SIGQUIT: immediate stop
//
// Nothing moves between workers: a connection, and every task it starts, stays on the worker
// that accepted it, so state owned by one worker needs no lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace platform::runtime {

// One worker thread and its event loop.
class Worker {
 public:
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The loop every task of this worker runs on (for co_spawn, timers, sockets).
  boost::asio::io_context& context() const { return context_; }
  std::size_t index() const { return index_; }

  // Gives `object` to this worker and returns it. What a worker keeps belongs to it alone and
  // is destroyed on its thread, once its loop has ended (or, when the loop never ran, with the
  // Runtime), in this order:
  //   1. every task still pending on the loop (handlers, background tasks), since they may
  //      borrow kept objects;
  //   2. the kept objects, the last kept first, so that one may borrow those kept before it;
  //   3. the loop, whose timers and sockets the kept objects may hold.
  // Keep objects before run(), from the thread that calls it.
  template <class T>
  T& keep(std::unique_ptr<T> object) {
    T& kept = *object;
    kept_.emplace_back(object.release(), [](void* p) { delete static_cast<T*>(p); });
    return kept;
  }

 protected:
  Worker(boost::asio::io_context& context, std::size_t index) : context_(context), index_(index) {}
  ~Worker() = default;

  // Step 2 above.
  void release_kept() {
    while (!kept_.empty()) kept_.pop_back();
  }

 private:
  boost::asio::io_context& context_;
  std::size_t index_;
  std::vector<std::unique_ptr<void, void (*)(void*)>> kept_;
};

class WorkerLoop;  // the runtime's side of a Worker

// A connection served on a worker. While it exists it counts against the worker's connection
// limit and a graceful stop reaches it through drain(). Created, used and destroyed on its
// worker's thread only.
class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A graceful stop has begun: close at once when no exchange is in progress, else after it.
  virtual void drain() = 0;

  Worker& worker() const { return worker_; }

 protected:
  explicit Connection(Worker& worker);
  virtual ~Connection();

 private:
  friend class WorkerLoop;
  Worker& worker_;
  Connection* previous_ = nullptr;
  Connection* next_ = nullptr;
};

struct Settings {
  std::size_t workers = 1;  // must be at least 1
  std::size_t max_connections_per_worker = 25600;
  int listen_backlog = 1024;
  // How long a graceful stop waits for exchanges in progress before stopping everything.
  std::chrono::milliseconds graceful_period = std::chrono::seconds(30);
};

enum class StopMode {
  Graceful,   // listeners close, idle connections close, exchanges in progress may finish
  Immediate,  // every loop stops at once
};

struct BoundAddress {
  std::string ip;  // "127.0.0.1", "::1"
  std::uint16_t port;
};

// Runs on the chosen worker's thread with an accepted socket (a file descriptor that it now
// owns). It must create the connection's Connection before it returns, so that the next
// accepted socket already sees it in the worker's count.
using ConnectionStarter = std::function<void(Worker& worker, int socket)>;

// Raises the soft limit on open descriptors to the hard limit: every connection costs one, and
// service managers often start processes with 1024. Returns the soft limit now in force.
std::expected<std::uint64_t, std::string> raise_descriptor_limit();

class Runtime {
 public:
  explicit Runtime(Settings settings);
  // Ends the workers whose loops never ran (see Worker::keep), on the calling thread. Objects
  // bound to a worker's loop and not kept by it must be destroyed before the Runtime.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t worker_count() const;
  Worker& worker(std::size_t index) const;

  // Runs `task` on the worker's thread. A task that throws is logged and the loop goes on.
  void post(std::size_t worker, std::move_only_function<void()> task) const;

  // Binds a listening socket (backlog Settings::listen_backlog, no SO_REUSEPORT) to every
  // address that "host:port" resolves to ("[::1]:80" for IPv6 literals); connections accepted
  // there go to `start`. Call before run(). The error is the system's text, such as
  // "Address already in use"; then nothing stays bound.
  std::expected<std::vector<BoundAddress>, std::string> listen(std::string_view host_port,
                                                               ConnectionStarter start);

  // Starts the workers and the acceptor and blocks until the runtime has stopped: by SIGTERM or
  // SIGHUP (graceful), SIGINT or SIGQUIT (immediate), or stop(). Runs once.
  void run();

  // Thread-safe; may be called before run(), which then stops right away. An immediate stop
  // also cuts a graceful one short.
  void stop(StopMode mode);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::runtime
