/*
 * Builds lines of the Prometheus text exposition format by appending to a caller's string: a HELP
 * and TYPE header for a family, then, for each sample, a series name with its labels and a value.
 * append_series ends with no blank and no line feed, so each series line is completed by one
 * append_value, which adds both around the number.
 */
#include "platform/metrics/text_format.hpp"

#include <charconv>
#include <cmath>

namespace platform::metrics::text_format {
namespace {

// Backslash and line feed are escaped everywhere; the double quote only in label values.
void append_escaped(std::string& out, std::string_view text, bool in_quotes) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && in_quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void append_label(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += "=\"";
  append_escaped(out, value, true);
  out += '"';
}

}  // namespace

void append_header(std::string& out, const Descriptor& descriptor, std::string_view type) {
  out += "# HELP ";
  out += descriptor.name;
  out += ' ';
  append_escaped(out, descriptor.help, false);
  out += "\n# TYPE ";
  out += descriptor.name;
  out += ' ';
  out += type;
  out += '\n';
}

void append_series(std::string& out, std::string_view name, std::string_view suffix,
                   const std::vector<std::string>& label_names,
                   const std::vector<std::string>& label_values, std::string_view le) {
  out += name;
  out += suffix;
  // Example: name "up" with no labels and an empty le gives just "up"; one label a="x" plus le
  // "0.5" gives up{a="x",le="0.5"}.
  if (label_names.empty() && le.empty()) return;
  out += '{';
  for (std::size_t i = 0; i < label_names.size(); ++i) {
    if (i > 0) out += ',';
    // label_values is indexed by the positions of the names, so it must hold at least as many
    // entries as label_names.
    append_label(out, label_names[i], label_values[i]);
  }
  if (!le.empty()) {
    if (!label_names.empty()) out += ',';
    append_label(out, "le", le);
  }
  out += '}';
}

void append_value(std::string& out, std::uint64_t value) {
  // 24 bytes hold the 20 digits of the largest uint64_t, so to_chars cannot run out of room and
  // ptr marks the end of the digits.
  char buffer[24];
  out += ' ';
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
  out += '\n';
}

void append_value(std::string& out, double value) {
  out += ' ';
  out += format_double(value);
  out += '\n';
}

std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  // to_chars would spell these "inf" and "nan"; the exposition format wants +Inf, -Inf and NaN.
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[32];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

}  // namespace platform::metrics::text_format
