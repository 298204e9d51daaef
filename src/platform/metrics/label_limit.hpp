#pragma once
// A bound on the series that outside callers can make a family create. A label whose value is
// taken from a request (a message type, a path, a method) would otherwise give every distinct
// value a series of its own, and a caller sending ever new values would grow the process and
// its scrape without end.

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/metrics/family.hpp"
#include "platform/metrics/series_index.hpp"

namespace platform::metrics {

// What the values refused by a limit are counted under.
inline constexpr std::string_view OVERFLOW_LABEL_VALUE = "__overflow__";

// A caller's value longer than this is refused even while there is room, so that the limit
// bounds the memory the admitted values hold and not only their number.
inline constexpr std::size_t MAX_LABEL_VALUE_BYTES = 256;

struct LimitedLabel {
  std::string name;                         // one of the family's label names
  std::vector<std::string> always_allowed;  // each gets its own series, whatever the limit
};

struct LabelLimit {
  std::vector<LimitedLabel> labels;
  // How many distinct combinations of the limited labels' values get series of their own,
  // not counting those made of always-allowed values only.
  std::size_t max_values;
};

// The state of one family's LabelLimit, shared by every thread that selects its series.
class LabelBudget {
 public:
  // Null when there is no limit; fails when a limited label is not one of the descriptor's
  // label names or is limited twice.
  static std::expected<std::unique_ptr<LabelBudget>, std::string> create(
      const Descriptor& descriptor, std::optional<LabelLimit> limit);

  LabelBudget(const LabelBudget&) = delete;
  LabelBudget& operator=(const LabelBudget&) = delete;

  // The label values to select a series by: `values` itself while their limited part is made
  // of always-allowed values, was admitted before or is admitted now (never with a value
  // longer than MAX_LABEL_VALUE_BYTES); else `storage`, filled with `values` where each
  // limited value that is not always allowed reads OVERFLOW_LABEL_VALUE. The first refusal
  // writes the family's one Warning record.
  std::span<const std::string_view> admit(std::span<const std::string_view> values,
                                          std::vector<std::string_view>& storage);

 private:
  // Looked up by std::string_view without copying it into a string.
  struct ValueHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view value) const {
      return std::hash<std::string_view>{}(value);
    }
  };
  using Values = std::unordered_set<std::string, ValueHash, std::equal_to<>>;

  struct Limited {
    std::string name;
    std::size_t position;  // among the family's label values
    Values always_allowed;
  };

  LabelBudget(std::string family, std::vector<Limited> limited, std::size_t max_values);

  bool admit_new(std::span<const std::string_view> key);
  void warn_once();

  const std::string family_;
  const std::vector<Limited> limited_;
  const std::size_t max_values_;

  SeriesIndex admitted_;  // keys: the limited labels' values; lookups take no lock
  std::mutex mutex_;      // serialises admissions
  std::size_t admitted_count_ = 0;
  std::atomic<bool> full_{false};  // once set, no value is admitted any more
  std::atomic<bool> warned_{false};
};

}  // namespace platform::metrics
