#include "platform/log/pipeline.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace platform::log {
namespace {

// Records are written in batches of about this size: few system calls, bounded memory.
constexpr std::size_t BATCH_BYTES = 64 * 1024;

constexpr std::string_view ALREADY_INSTALLED = "a logger is already installed";

// When the output cannot be written (closed, disk full), the batch is lost and logging goes
// on: nothing may stop the service because of its log.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written >= 0) {
      data.remove_prefix(static_cast<std::size_t>(written));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd ready{fd, POLLOUT, 0};
      ::poll(&ready, 1, -1);
    } else if (errno != EINTR) {
      return;
    }
  }
}

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

// The writer thread takes no signals: they are the business of the thread that set up their
// handling, and a closed output must make the write fail (EPIPE) instead of raising a SIGPIPE
// that ends the process.
Pipeline::Pipeline(int fd, Filter filter, KeyValues root, std::size_t queue_capacity)
    : fd_(fd),
      filter_(std::move(filter)),
      root_(std::move(root)),
      queue_(queue_capacity, QUEUE_BYTES) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  writer_ = std::thread([this] { run(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Pipeline::~Pipeline() {
  stopping_.store(true);
  idle_.store(0);
  idle_.notify_one();
  writer_.join();
}

// The writer may be asleep only after it saw the queue empty with `idle_` set; the fences on
// both sides make sure that either it sees this record or this thread sees it idle.
void Pipeline::submit(Record&& record) {
  queue_.offer(std::move(record));
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (idle_.load(std::memory_order_relaxed) != 0 && idle_.exchange(0) != 0) idle_.notify_one();
}

void Pipeline::run() {
  std::string batch;
  Record record;
  for (;;) {
    while (queue_.take(record)) {
      if (filter_.decide(record.level, record.module, record.message)) {
        encode(record, root_, Clock::now(), batch);
        if (batch.size() >= BATCH_BYTES) {
          write_all(fd_, batch);
          batch.clear();
        }
      }
    }
    record = Record{};  // lets go of the last record's context now rather than later
    write_all(fd_, batch);
    batch.clear();

    // Loaded before looking at the queue: whatever was queued before the stop is seen.
    const bool stopping = stopping_.load();
    if (queue_.ready()) continue;
    if (stopping) return;

    idle_.store(1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (queue_.ready() || stopping_.load()) {
      idle_.store(0);
      continue;
    }
    idle_.wait(1);
  }
}

std::expected<Guard, std::string> install_pipeline(int fd, Filter filter, KeyValues root) {
  auto pipeline = std::make_unique<Pipeline>(fd, std::move(filter), std::move(root));
  if (!install_sink(*pipeline)) return std::unexpected(std::string(ALREADY_INSTALLED));
  return Guard(std::move(pipeline));
}

std::expected<Guard, std::string> init_logger(KeyValues root) {
  if (installed_sink() != nullptr) return std::unexpected(std::string(ALREADY_INSTALLED));
  auto [filter, warnings] = Filter::parse(env("LOG_FILTER"));
  // Plain lines, before the writer thread writes anything to the same output.
  std::string lines;
  for (const std::string& warning : warnings) lines += warning + '\n';
  write_all(STDOUT_FILENO, lines);

  auto guard = install_pipeline(STDOUT_FILENO, std::move(filter), std::move(root));
  if (guard) set_stack_trace_enabled(std::string_view(env("LOG_STACK_TRACE")) == "1");
  return guard;
}

Guard::Guard(std::unique_ptr<Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}

Guard::Guard(Guard&&) noexcept = default;

Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    Guard replaced(std::move(*this));
    pipeline_ = std::move(other.pipeline_);
  }
  return *this;
}

// New records stop going into the pipeline first; then it writes what it holds and stops.
Guard::~Guard() {
  if (pipeline_ != nullptr) uninstall_sink(*pipeline_);
}

}  // namespace platform::log
