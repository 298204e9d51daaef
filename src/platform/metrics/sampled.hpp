#pragma once
// Families of one series whose value is read when the registry is scraped, from something the
// process or the kernel keeps anyway (CPU time, memory, the build's own constants), so that
// nothing is updated between scrapes.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/metrics/family.hpp"

namespace platform::metrics {

class SampledFamily final : public Family {
 public:
  enum class Type { Counter, Gauge };

  // Runs on the scraping thread; none leaves the family out of that scrape.
  using Sample = std::function<std::optional<double>()>;

  // One series with `label_values`, in the order of the descriptor's label names. Fails with the
  // reason when the descriptor is invalid (see validate()) or the values do not match the names.
  static std::expected<std::shared_ptr<SampledFamily>, std::string> create(
      Descriptor descriptor, Type type, std::vector<std::string> label_values, Sample sample);

 private:
  SampledFamily(Descriptor descriptor, Type type, std::vector<std::string> label_values,
                Sample sample)
      : Family(std::move(descriptor)),
        type_(type),
        label_values_(std::move(label_values)),
        sample_(std::move(sample)) {}

  std::string_view type() const override;
  void write_series(std::string& out) const override;

  Type type_;
  std::vector<std::string> label_values_;
  Sample sample_;
};

}  // namespace platform::metrics
