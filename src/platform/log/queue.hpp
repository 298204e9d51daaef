#pragma once
// The bounded hand-over of records from writing threads to the writer thread: a lock-free
// ring (any number of producers, one consumer) that drops records when full, or when the
// texts they hold would pass a byte budget, and reports the loss with the next record that
// finds room.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string_view>

#include "platform/log/record.hpp"

namespace platform::log {

class RecordQueue {
 public:
  static constexpr std::string_view OVERFLOW_MESSAGE =
      "logger dropped messages due to queue overflow";
  static constexpr std::string_view OVERFLOW_MODULE = "platform::log";

  // `capacity` is rounded up to a power of two, at least 2. `max_bytes` bounds the message,
  // module and key-value texts of the queued records: records carry callers' values, and a
  // count alone would let a few thousand huge ones hold gigabytes. A record offered to an
  // empty queue is taken whatever its size.
  explicit RecordQueue(std::size_t capacity,
                       std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;

  // Never waits. Returns false when the queue was full and the record was dropped. After
  // drops, the next record that finds room is preceded by an Error record with "count" (the
  // number dropped) and the context of that record; when only the record itself fits, the
  // report is dropped too, counted, and reported later.
  bool offer(Record&& record);

  // Consumer side, one thread only: moves the oldest record into `out`.
  bool take(Record& out);
  // Whether take() would find a record (consumer side).
  bool ready() const;

 private:
  struct Cell {
    std::atomic<std::uint64_t> sequence;
    Record record;
    std::size_t bytes = 0;  // the record's share of bytes_
  };

  // Claims `records.size()` consecutive cells, all or none, and publishes them in order.
  bool push(std::span<Record> records);

  const std::uint64_t mask_;
  const std::size_t max_bytes_;
  const std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<std::uint64_t> enqueue_position_{0};
  alignas(64) std::atomic<std::uint64_t> dropped_{0};
  alignas(64) std::atomic<std::size_t> bytes_{0};  // reserved by producers, freed by take()
  alignas(64) std::uint64_t dequeue_position_ = 0;
};

}  // namespace platform::log
