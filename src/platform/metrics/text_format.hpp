#pragma once
// Pieces of the Prometheus text exposition format 0.0.4, for the families' own writers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/metrics/family.hpp"

namespace platform::metrics::text_format {

// "# HELP name help" and "# TYPE name type" lines.
void append_header(std::string& out, const Descriptor& descriptor, std::string_view type);

// name + suffix + {label="value",...}, with le="..." last when `le` is not empty; no braces
// when there is no label at all.
void append_series(std::string& out, std::string_view name, std::string_view suffix,
                   const std::vector<std::string>& label_names,
                   const std::vector<std::string>& label_values, std::string_view le = {});

// A blank, the value, a line feed.
void append_value(std::string& out, std::uint64_t value);
void append_value(std::string& out, double value);

// The shortest text that reads back as the same double; "+Inf", "-Inf", "NaN".
std::string format_double(double value);

}  // namespace platform::metrics::text_format
