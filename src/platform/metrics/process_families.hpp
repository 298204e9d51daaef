#pragma once
// The process series every Prometheus client library exposes (process_cpu_seconds_total,
// process_resident_memory_bytes, ...), with their usual names and help texts, so that the
// dashboards and alerts written for those work unchanged. Read from /proc at each scrape.

#include <expected>
#include <string>

#include "platform/metrics/registry.hpp"

namespace platform::metrics {

// Fails with the reason when a family of the same name is registered already. A value that
// cannot be read at a scrape leaves its family out of that scrape.
std::expected<void, std::string> register_process_families(Registry& registry);

}  // namespace platform::metrics
