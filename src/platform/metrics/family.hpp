#pragma once
// What every metric family shares: its name, help text and label names, checked when the
// family is created, and its part of the text exposition.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform::metrics {

struct Descriptor {
  std::string name;  // as exposed, e.g. "api_http_requests_total"
  std::string help;
  std::vector<std::string> label_names;  // a series is selected by values in this order
};

class Family {
 public:
  virtual ~Family() = default;
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  const Descriptor& descriptor() const { return descriptor_; }

  // Appends the family in the text format 0.0.4: its HELP and TYPE lines, then its series.
  // A family without any series appends nothing.
  void write_text(std::string& out) const;

 protected:
  explicit Family(Descriptor descriptor) : descriptor_(std::move(descriptor)) {}

  // A call with a number of label values other than the number of label names is a defect
  // of the calling code: it stops the process with a message on stderr.
  void check_label_count(std::size_t count) const;

 private:
  virtual std::string_view type() const = 0;  // "counter", "histogram"
  virtual void write_series(std::string& out) const = 0;

  Descriptor descriptor_;
};

// Metric and label names as Prometheus accepts them, distinct label names, and help text
// that is UTF-8. The error says what is wrong.
std::expected<void, std::string> validate(const Descriptor& descriptor);

}  // namespace platform::metrics
