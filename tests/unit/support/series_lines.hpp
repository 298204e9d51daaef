#pragma once
// For the metric tests: the series a registry exposes, without what depends on timing.

#include <sstream>
#include <string>
#include <vector>

#include "platform/metrics/registry.hpp"

// The series lines of a scrape, without HELP and TYPE; of histograms, the counts only (their
// buckets and sums depend on the time taken).
inline std::vector<std::string> series_lines(const platform::metrics::Registry& registry) {
  std::vector<std::string> lines;
  std::istringstream in(registry.text());
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("#") && line.find("_bucket{") == std::string::npos &&
        line.find("_sum{") == std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}
