/*
 * Checks descriptors against the Prometheus naming rules and gives families their shared text
 * output and label-count check. validate is the gate that create methods run before building a
 * family. write_text writes the header, then asks the concrete family for its series. If none are
 * written, the header is taken back out.
 */
#include "platform/metrics/family.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/metrics/text_format.hpp"
#include "platform/text/debug.hpp"
#include "platform/text/utf8.hpp"

namespace platform::metrics {
namespace {

bool is_letter_or_underscore(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool is_metric_name(std::string_view name) {
  // A colon is allowed in metric names but not in label names.
  const auto allowed = [](char c) { return is_letter_or_underscore(c) || c == ':'; };
  return !name.empty() && allowed(name[0]) &&
         std::ranges::all_of(name, [&](char c) { return allowed(c) || is_digit(c); });
}

// [a-zA-Z_][a-zA-Z0-9_]*, where a leading "__" is reserved for Prometheus itself.
bool is_label_name(std::string_view name) {
  // For example, "_x" and "a1" pass, while "__x", "1a" and "" fail.
  return !name.empty() && is_letter_or_underscore(name[0]) && !name.starts_with("__") &&
         std::ranges::all_of(name,
                             [](char c) { return is_letter_or_underscore(c) || is_digit(c); });
}

}  // namespace

std::expected<void, std::string> validate(const Descriptor& descriptor) {
  if (!is_metric_name(descriptor.name)) {
    return std::unexpected("invalid metric name " + text::debug_quoted(descriptor.name));
  }
  // Help text goes verbatim into the exposition output, so it must be valid UTF-8.
  if (!text::is_valid_utf8(descriptor.help)) {
    return std::unexpected("help text of " + descriptor.name + " is not UTF-8");
  }
  const auto& names = descriptor.label_names;
  // Each name is checked only against the names before it. With {"a", "b", "a"}, the third fails
  // as a duplicate "a". A malformed name is reported before a duplicate one.
  for (auto it = names.begin(); it != names.end(); ++it) {
    if (!is_label_name(*it))
      return std::unexpected("invalid label name " + text::debug_quoted(*it));
    if (std::find(names.begin(), it, *it) != it) {
      return std::unexpected("duplicate label name " + text::debug_quoted(*it));
    }
  }
  return {};
}

void Family::write_text(std::string& out) const {
  const std::size_t start = out.size();
  text_format::append_header(out, descriptor_, type());
  const std::size_t header_end = out.size();
  write_series(out);
  // A family without series leaves out exactly as it was, because everything from start onward is
  // cut off again.
  if (out.size() == header_end) out.resize(start);
}

void Family::check_label_count(std::size_t count) const {
  // A mismatch prints both counts to stderr and then aborts.
  if (count == descriptor_.label_names.size()) return;
  std::fprintf(stderr, "metric family %s takes %zu label values, not %zu\n",
               descriptor_.name.c_str(), descriptor_.label_names.size(), count);
  std::abort();
}

}  // namespace platform::metrics
