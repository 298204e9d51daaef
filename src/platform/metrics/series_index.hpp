#pragma once
// The series of one metric family, found by their label values. Series are only ever added,
// never removed, so a lookup needs no lock: the hash table of entries is replaced, not
// changed in place, when it grows, and every table stays alive as long as the index, for
// readers that still probe an older one. Adding takes a mutex.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::metrics {

class SeriesIndex {
 public:
  // One series' label values; the index owns it and keeps its address stable.
  struct Entry {
    // Values that are not valid UTF-8 are repaired, as the exposition must be UTF-8.
    explicit Entry(std::span<const std::string_view> values);
    virtual ~Entry() = default;

    std::vector<std::string> label_values;
    std::size_t hash;
  };

  SeriesIndex();
  ~SeriesIndex();
  SeriesIndex(const SeriesIndex&) = delete;
  SeriesIndex& operator=(const SeriesIndex&) = delete;

  // The entry with exactly these label values, or null; takes no lock.
  Entry* find(std::span<const std::string_view> values);

  // Adds `entry` unless one with the same label values is there already, and returns the
  // one the index holds.
  Entry& add(std::unique_ptr<Entry> entry);

  // Every entry in the order of addition; safe while other threads add.
  std::vector<const Entry*> entries() const;

 private:
  struct Table;

  mutable std::mutex mutex_;                    // serialises add() and entries()
  std::vector<std::unique_ptr<Table>> tables_;  // every table published, the last current
  std::vector<std::unique_ptr<Entry>> entries_;
  std::atomic<const Table*> current_;
};

}  // namespace platform::metrics
