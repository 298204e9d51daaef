#include "platform/log/queue.hpp"

#include <algorithm>
#include <bit>
#include <utility>
#include <variant>

namespace platform::log {
namespace {

std::size_t held_bytes(const Record& record) {
  std::size_t bytes = record.module.size() + record.message.size();
  for (const KeyValue& kv : record.kvs) {
    const auto* text = std::get_if<std::string>(&kv.value);
    bytes += kv.key.size() + (text != nullptr ? text->size() : sizeof(std::uint64_t));
  }
  return bytes;
}

}  // namespace

// Each cell's sequence tells whose turn it is: equal to a position, the cell is free for the
// producer of that position; one past it, the record there is ready for the consumer; after
// taking it, the consumer moves the sequence one lap ahead.
RecordQueue::RecordQueue(std::size_t capacity, std::size_t max_bytes)
    : mask_(std::bit_ceil(std::max<std::size_t>(capacity, 2)) - 1),
      max_bytes_(max_bytes),
      cells_(std::make_unique<Cell[]>(mask_ + 1)) {
  for (std::uint64_t i = 0; i <= mask_; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
}

bool RecordQueue::push(std::span<Record> records) {
  std::size_t total = 0;
  for (const Record& record : records) total += held_bytes(record);
  // Reserved before a cell is claimed, so that racing producers cannot pass the budget
  // together.
  const std::size_t before = bytes_.fetch_add(total, std::memory_order_relaxed);
  if (before != 0 && total > max_bytes_ - std::min(before, max_bytes_)) {
    bytes_.fetch_sub(total, std::memory_order_relaxed);
    return false;
  }
  std::uint64_t position = enqueue_position_.load(std::memory_order_relaxed);
  for (;;) {
    bool stale = false;
    bool room = true;
    for (std::uint64_t k = 0; k < records.size() && room && !stale; ++k) {
      const auto sequence = cells_[(position + k) & mask_].sequence.load(std::memory_order_acquire);
      const auto lag = static_cast<std::int64_t>(sequence - (position + k));
      room = lag >= 0;
      stale = lag > 0;
    }
    if (stale) {
      position = enqueue_position_.load(std::memory_order_relaxed);
    } else if (!room) {
      bytes_.fetch_sub(total, std::memory_order_relaxed);
      return false;  // a cell of the previous lap is still unread
    } else if (enqueue_position_.compare_exchange_weak(position, position + records.size(),
                                                       std::memory_order_relaxed)) {
      break;
    }
  }
  for (std::uint64_t k = 0; k < records.size(); ++k) {
    Cell& cell = cells_[(position + k) & mask_];
    cell.bytes = held_bytes(records[k]);
    cell.record = std::move(records[k]);
    cell.sequence.store(position + k + 1, std::memory_order_release);
  }
  return true;
}

bool RecordQueue::offer(Record&& record) {
  if (dropped_.load(std::memory_order_relaxed) != 0) {
    if (const std::uint64_t count = dropped_.exchange(0, std::memory_order_relaxed); count != 0) {
      Record pair[2] = {Record{Level::Error,
                               std::string(OVERFLOW_MODULE),
                               std::string(OVERFLOW_MESSAGE),
                               {{"count", count}},
                               record.context},
                        std::move(record)};
      if (push(pair)) return true;
      // Either the record fits and the report did not, or neither fits: one more lost.
      dropped_.fetch_add(count + 1, std::memory_order_relaxed);
      return push({&pair[1], 1});
    }
  }
  if (push({&record, 1})) return true;
  dropped_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool RecordQueue::ready() const {
  return cells_[dequeue_position_ & mask_].sequence.load(std::memory_order_acquire) ==
         dequeue_position_ + 1;
}

bool RecordQueue::take(Record& out) {
  if (!ready()) return false;
  Cell& cell = cells_[dequeue_position_ & mask_];
  out = std::move(cell.record);
  bytes_.fetch_sub(cell.bytes, std::memory_order_relaxed);
  cell.sequence.store(dequeue_position_ + mask_ + 1, std::memory_order_release);
  ++dequeue_position_;
  return true;
}

}  // namespace platform::log
