#pragma once
// The asynchronous pipeline behind init_logger: writing threads offer records to a bounded
// queue; one writer thread filters, time-stamps, encodes and writes them in batches.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <thread>

#include "platform/log/filter.hpp"
#include "platform/log/log.hpp"
#include "platform/log/queue.hpp"
#include "platform/log/sink.hpp"

namespace platform::log {

class Pipeline final : public Sink {
 public:
  static constexpr std::size_t QUEUE_CAPACITY = 8192;
  // Of the texts of the queued records: room for 8192 records of 8 KiB.
  static constexpr std::size_t QUEUE_BYTES = 64 * 1024 * 1024;

  // Starts the writer thread, which writes the records that pass `filter` to `fd`, each with
  // the root key-values `root`.
  Pipeline(int fd, Filter filter, KeyValues root, std::size_t queue_capacity = QUEUE_CAPACITY);
  // Writes every record still queued, then stops the writer thread.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  void submit(Record&& record) override;
  bool accepts(Level level, std::string_view module) const override {
    return filter_.admits(level, module);
  }

 private:
  void run();

  const int fd_;
  const Filter filter_;
  const KeyValues root_;
  RecordQueue queue_;
  std::atomic<std::uint32_t> idle_{0};  // 1 while the writer sleeps or is about to
  std::atomic<bool> stopping_{false};
  std::thread writer_;
};

// Installs a pipeline that writes to `fd`; fails when records already have a destination.
std::expected<Guard, std::string> install_pipeline(int fd, Filter filter, KeyValues root = {});

// Whether stack_trace() captures the call stack; off until set.
void set_stack_trace_enabled(bool enabled);

}  // namespace platform::log
