/*
 * Registers six process families that have no labels: CPU time, open and maximum file descriptors,
 * virtual and resident memory, and start time. Each entry pairs a name, help text and type with a
 * callback that reads its value when written, and a failed read becomes nullopt. Registration
 * stops at the first failure and returns its reason; families registered before it stay in the
 * registry.
 */
#include "platform/metrics/process_families.hpp"

#include "platform/metrics/sampled.hpp"
#include "platform/runtime/process_stats.hpp"

namespace platform::metrics {
namespace {

using Type = SampledFamily::Type;

template <class T>
std::optional<double> as_double(const std::expected<T, std::string>& value) {
  // A read error becomes nullopt, which leaves the family out of that scrape; the error text is
  // dropped.
  if (!value) return std::nullopt;
  return static_cast<double>(*value);
}

// A field of the stat line, read afresh.
template <class Field>
SampledFamily::Sample from_stat(Field field) {
  return [field]() -> std::optional<double> {
    // Each stat-based family calls read_process_stat() itself, so a single scrape reads the stat
    // once per such family.
    const auto stat = runtime::read_process_stat();
    if (!stat) return std::nullopt;
    return static_cast<double>(field(*stat));
  };
}

// The start time does not change: it is worked out once, so that the jitter of the clocks it
// comes from cannot show up as a restart between two scrapes.
std::optional<double> start_time_seconds() {
  const auto stat = runtime::read_process_stat();
  const auto boot = runtime::boot_time_seconds();
  if (!stat || !boot) return std::nullopt;
  return *boot + stat->started_after_boot_seconds;
}

struct ProcessFamily {
  std::string_view name;
  std::string_view help;
  Type type;
  SampledFamily::Sample sample;
};

}  // namespace

std::expected<void, std::string> register_process_families(Registry& registry) {
  // Read once here and captured by value. If it fails, the start-time family is left out of every
  // scrape.
  const std::optional<double> start_time = start_time_seconds();
  const ProcessFamily families[] = {
      {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
       Type::Counter, from_stat([](const runtime::ProcessStat& s) { return s.cpu_seconds; })},
      {"process_open_fds", "Number of open file descriptors.", Type::Gauge,
       [] { return as_double(runtime::count_open_fds()); }},
      {"process_max_fds", "Maximum number of open file descriptors.", Type::Gauge,
       [] { return as_double(runtime::max_open_fds()); }},
      {"process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::Gauge,
       from_stat([](const runtime::ProcessStat& s) { return s.virtual_bytes; })},
      {"process_resident_memory_bytes", "Resident memory size in bytes.", Type::Gauge,
       from_stat([](const runtime::ProcessStat& s) { return s.resident_bytes; })},
      {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
       Type::Gauge, [start_time] { return start_time; }},
  };
  for (const ProcessFamily& f : families) {
    auto family =
        SampledFamily::create({std::string(f.name), std::string(f.help), {}}, f.type, {}, f.sample);
    if (!family) return std::unexpected(std::move(family.error()));
    if (auto added = registry.register_family(std::move(*family)); !added) return added;
  }
  return {};
}

}  // namespace platform::metrics
