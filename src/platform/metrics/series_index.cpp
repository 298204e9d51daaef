#include "platform/metrics/series_index.hpp"

#include <algorithm>
#include <functional>

#include "platform/text/utf8.hpp"

namespace platform::metrics {

// Open addressing with linear probing, at most half full, so that every probe ends at an
// empty slot. A slot is written once, with release order, after its entry is complete.
struct SeriesIndex::Table {
  explicit Table(std::size_t capacity)
      : mask(capacity - 1), slots(std::make_unique<std::atomic<Entry*>[]>(capacity)) {}

  std::size_t capacity() const { return mask + 1; }

  std::size_t mask;
  std::unique_ptr<std::atomic<Entry*>[]> slots;
};

namespace {

constexpr std::size_t INITIAL_CAPACITY = 16;

// The same for a span of views and for the stored strings, so that a lookup hashes its
// arguments without copying them.
template <typename Values>
std::size_t hash_values(const Values& values) {
  std::size_t hash = values.size();
  for (const auto& value : values) {
    hash ^= std::hash<std::string_view>{}(value) + 0x9e3779b97f4a7c15 + (hash << 6) + (hash >> 2);
  }
  return hash;
}

template <typename Values>
SeriesIndex::Entry* probe(const auto& table, std::size_t hash, const Values& values) {
  for (std::size_t i = hash & table.mask;; i = (i + 1) & table.mask) {
    SeriesIndex::Entry* entry = table.slots[i].load(std::memory_order_acquire);
    if (entry == nullptr) return nullptr;
    if (entry->hash == hash && std::ranges::equal(entry->label_values, values)) return entry;
  }
}

void place(auto& table, SeriesIndex::Entry* entry) {
  std::size_t i = entry->hash & table.mask;
  while (table.slots[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & table.mask;
  table.slots[i].store(entry, std::memory_order_release);
}

std::string repaired(std::string_view value) {
  return text::is_valid_utf8(value) ? std::string(value) : text::to_utf8_lossy(value);
}

}  // namespace

SeriesIndex::Entry::Entry(std::span<const std::string_view> values) {
  label_values.reserve(values.size());
  for (const std::string_view value : values) label_values.push_back(repaired(value));
  hash = hash_values(label_values);
}

SeriesIndex::SeriesIndex() {
  tables_.push_back(std::make_unique<Table>(INITIAL_CAPACITY));
  current_.store(tables_.back().get(), std::memory_order_release);
}

SeriesIndex::~SeriesIndex() = default;

SeriesIndex::Entry* SeriesIndex::find(std::span<const std::string_view> values) {
  return probe(*current_.load(std::memory_order_acquire), hash_values(values), values);
}

SeriesIndex::Entry& SeriesIndex::add(std::unique_ptr<Entry> entry) {
  const std::lock_guard lock(mutex_);
  Table* table = tables_.back().get();
  if (Entry* existing = probe(*table, entry->hash, entry->label_values)) return *existing;
  if (2 * (entries_.size() + 1) > table->capacity()) {
    // Readers may still be probing the old table: fill a new one, then publish it.
    tables_.push_back(std::make_unique<Table>(2 * table->capacity()));
    table = tables_.back().get();
    for (const auto& held : entries_) place(*table, held.get());
    current_.store(table, std::memory_order_release);
  }
  place(*table, entry.get());
  entries_.push_back(std::move(entry));
  return *entries_.back();
}

std::vector<const SeriesIndex::Entry*> SeriesIndex::entries() const {
  const std::lock_guard lock(mutex_);
  std::vector<const Entry*> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(entry.get());
  return out;
}

}  // namespace platform::metrics
