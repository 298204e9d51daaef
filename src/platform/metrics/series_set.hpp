#pragma once
// The series of one family, of one series type, optionally bounded by a LabelBudget.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/metrics/label_limit.hpp"
#include "platform/metrics/series_index.hpp"

namespace platform::metrics {

// `Series` is constructed in place from the arguments given to the call that creates it.
template <typename Series>
class SeriesSet {
 public:
  // `budget` null: every combination of values gets its own series.
  explicit SeriesSet(std::unique_ptr<LabelBudget> budget) : budget_(std::move(budget)) {}

  template <typename... Args>
  Series& get(std::span<const std::string_view> values, const Args&... args) {
    // An existing series is found without consulting the budget: it admitted the values when
    // the series was created.
    if (SeriesIndex::Entry* found = index_.find(values)) return series_of(*found);
    std::vector<std::string_view> storage;
    if (budget_ != nullptr) {
      const std::span<const std::string_view> admitted = budget_->admit(values, storage);
      if (admitted.data() != values.data()) {
        if (SeriesIndex::Entry* found = index_.find(admitted)) return series_of(*found);
        values = admitted;
      }
    }
    return series_of(index_.add(std::make_unique<Node>(values, args...)));
  }

  // Calls `visit(label_values, series)` for every series in the order of creation.
  template <typename Visit>
  void for_each(Visit&& visit) const {
    for (const SeriesIndex::Entry* entry : index_.entries()) {
      visit(entry->label_values, static_cast<const Node*>(entry)->series);
    }
  }

 private:
  struct Node final : SeriesIndex::Entry {
    template <typename... Args>
    explicit Node(std::span<const std::string_view> values, const Args&... args)
        : Entry(values), series(args...) {}
    Series series;
  };

  static Series& series_of(SeriesIndex::Entry& entry) { return static_cast<Node&>(entry).series; }

  const std::unique_ptr<LabelBudget> budget_;
  SeriesIndex index_;
};

}  // namespace platform::metrics
