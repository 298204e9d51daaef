/*
 * Creates families with a single series whose value comes from a callback called at each write,
 * exposed as a counter or a gauge.
 */
#include "platform/metrics/sampled.hpp"

#include "platform/metrics/text_format.hpp"

namespace platform::metrics {

std::expected<std::shared_ptr<SampledFamily>, std::string> SampledFamily::create(
    Descriptor descriptor, Type type, std::vector<std::string> label_values, Sample sample) {
  if (auto valid = validate(descriptor); !valid) return std::unexpected(std::move(valid.error()));
  // Checked only here, since write_series() passes label_values_ alongside the names without
  // checking them.
  if (label_values.size() != descriptor.label_names.size()) {
    return std::unexpected(descriptor.name + " has " +
                           std::to_string(descriptor.label_names.size()) + " label names but " +
                           std::to_string(label_values.size()) + " values");
  }
  return std::shared_ptr<SampledFamily>(
      new SampledFamily(std::move(descriptor), type, std::move(label_values), std::move(sample)));
}

std::string_view SampledFamily::type() const {
  // Any type other than Counter is written as a gauge.
  return type_ == Type::Counter ? "counter" : "gauge";
}

void SampledFamily::write_series(std::string& out) const {
  // The callback runs at every write, and nothing is cached between scrapes.
  const std::optional<double> value = sample_();
  if (!value) return;
  const Descriptor& d = descriptor();
  text_format::append_series(out, d.name, "", d.label_names, label_values_);
  text_format::append_value(out, *value);
}

}  // namespace platform::metrics
