/*
 * Creates counter families and serves their series. create checks the descriptor and the label
 * limit before constructing anything. with checks the number of label values, then finds or
 * creates the series in the SeriesSet. write_series emits one text-format line per series, with
 * its current value.
 */
#include "platform/metrics/counter.hpp"

#include "platform/metrics/text_format.hpp"

namespace platform::metrics {

std::expected<std::shared_ptr<CounterFamily>, std::string> CounterFamily::create(
    Descriptor descriptor, std::optional<LabelLimit> limit) {
  // The descriptor is checked first, so a LabelBudget is only ever built for a valid descriptor.
  if (auto valid = validate(descriptor); !valid) return std::unexpected(std::move(valid.error()));
  auto budget = LabelBudget::create(descriptor, std::move(limit));
  if (!budget) return std::unexpected(std::move(budget.error()));
  // Plain new is used because the constructor is private and make_shared cannot reach it.
  return std::shared_ptr<CounterFamily>(
      new CounterFamily(std::move(descriptor), std::move(*budget)));
}

Counter& CounterFamily::with(std::initializer_list<std::string_view> label_values) {
  // A wrong number of label values aborts the process; it is not reported to the caller.
  check_label_count(label_values.size());
  return series_.get({label_values.begin(), label_values.size()});
}

void CounterFamily::write_series(std::string& out) const {
  const Descriptor& d = descriptor();
  series_.for_each([&](const std::vector<std::string>& values, const Counter& counter) {
    // The empty suffix puts each series under the family name alone.
    text_format::append_series(out, d.name, "", d.label_names, values);
    text_format::append_value(out, counter.value());
  });
}

}  // namespace platform::metrics
