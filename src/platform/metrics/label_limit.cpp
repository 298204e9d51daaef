/*
 * Builds a LabelBudget from a LabelLimit and decides, on each lookup, whether a combination of
 * limited label values gets a series of its own. admit() lets values through at once when they are
 * all always-allowed. Otherwise it looks them up in admitted_ without a lock and only then calls
 * admit_new(), which takes the mutex. A refusal rewrites the limited values to
 * OVERFLOW_LABEL_VALUE and logs a single warning. Every calling thread shares admitted_, the
 * admission count and the full_ and warned_ flags.
 */
#include "platform/metrics/label_limit.hpp"

#include <algorithm>

#include "platform/log/log.hpp"
#include "platform/text/debug.hpp"

namespace platform::metrics {
namespace {

constexpr std::string_view TARGET = "platform::metrics";

}  // namespace

std::expected<std::unique_ptr<LabelBudget>, std::string> LabelBudget::create(
    const Descriptor& descriptor, std::optional<LabelLimit> limit) {
  // No limit gives a successful result that holds null, and SeriesSet treats that as unbounded.
  if (!limit) return nullptr;
  const auto& names = descriptor.label_names;
  std::vector<Limited> limited;
  for (LimitedLabel& label : limit->labels) {
    const auto found = std::ranges::find(names, label.name);
    if (found == names.end()) {
      return std::unexpected("limited label " + text::debug_quoted(label.name) +
                             " is not a label of " + descriptor.name);
    }
    if (std::ranges::any_of(limited, [&](const Limited& l) { return l.name == label.name; })) {
      return std::unexpected("label " + text::debug_quoted(label.name) + " is limited twice");
    }
    // position is the label's index among the descriptor's label names, e.g. 1 for path in
    // {method, path}. The name is moved out of the function's own copy of the limit.
    limited.push_back({std::move(label.name), static_cast<std::size_t>(found - names.begin()),
                       Values(label.always_allowed.begin(), label.always_allowed.end())});
  }
  return std::unique_ptr<LabelBudget>(
      new LabelBudget(descriptor.name, std::move(limited), limit->max_values));
}

LabelBudget::LabelBudget(std::string family, std::vector<Limited> limited, std::size_t max_values)
    : family_(std::move(family)), limited_(std::move(limited)), max_values_(max_values) {}

std::span<const std::string_view> LabelBudget::admit(std::span<const std::string_view> values,
                                                     std::vector<std::string_view>& storage) {
  bool all_allowed = true;
  bool too_long = false;
  // At first, storage holds only the limited values, in limited_ order, as the key for admitted_.
  // With no limited labels, all_allowed stays true and the values pass unchanged.
  storage.clear();
  for (const Limited& label : limited_) {
    const std::string_view value = values[label.position];
    storage.push_back(value);
    if (label.always_allowed.contains(value)) continue;
    all_allowed = false;
    too_long = too_long || value.size() > MAX_LABEL_VALUE_BYTES;
  }
  // The lookup without a lock runs before admit_new(), which may lock, so an admitted combination
  // never waits. A value that is too long skips admit_new().
  if (all_allowed || admitted_.find(storage) != nullptr || (!too_long && admit_new(storage))) {
    return values;
  }
  warn_once();
  // Example: with names {method, path}, path limited and "/health" always allowed, a refused
  // {"GET", "/x"} becomes {"GET", "__overflow__"}. An always-allowed limited value keeps its own
  // value.
  storage.assign(values.begin(), values.end());
  for (const Limited& label : limited_) {
    if (!label.always_allowed.contains(storage[label.position])) {
      storage[label.position] = OVERFLOW_LABEL_VALUE;
    }
  }
  return storage;
}

bool LabelBudget::admit_new(std::span<const std::string_view> key) {
  // Once full, refusals take no lock: a caller sending new values at a high rate must not
  // make every update of the family wait.
  if (full_.load(std::memory_order_relaxed)) return false;
  const std::lock_guard lock(mutex_);
  if (admitted_.find(key) != nullptr) return true;  // admitted by another thread meanwhile
  // With max_values 0, the first new combination sets full_ and is refused.
  if (admitted_count_ >= max_values_) {
    full_.store(true, std::memory_order_relaxed);
    return false;
  }
  auto entry = std::make_unique<SeriesIndex::Entry>(key);
  const SeriesIndex::Entry* fresh = entry.get();
  // A value that is not UTF-8 is held repaired and so never found as sent: it is counted once.
  if (&admitted_.add(std::move(entry)) == fresh) ++admitted_count_;
  return true;
}

void LabelBudget::warn_once() {
  // exchange lets only the first thread that meets a refusal write the warning.
  if (warned_.exchange(true, std::memory_order_relaxed)) return;
  std::string labels;
  for (const Limited& label : limited_) labels += (labels.empty() ? "" : ", ") + label.name;
  log::warn(TARGET,
            "Metric family " + family_ + " takes at most " + std::to_string(max_values_) +
                " distinct values of " + labels + ", each of at most " +
                std::to_string(MAX_LABEL_VALUE_BYTES) + " bytes; further values are counted as " +
                std::string(OVERFLOW_LABEL_VALUE),
            {{"family", family_}, {"limit", max_values_}});
}

}  // namespace platform::metrics
