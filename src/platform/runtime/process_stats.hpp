#pragma once
// What the kernel keeps about this process: CPU time, memory, descriptors, start time. Read on
// demand (each call reads /proc afresh), for the standard process metrics.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform::runtime {

struct ProcessStat {
  double cpu_seconds = 0;  // user and system time
  std::uint64_t virtual_bytes = 0;
  std::uint64_t resident_bytes = 0;
  double started_after_boot_seconds = 0;
};

// A /proc/<pid>/stat line; `ticks_per_second` and `page_size` as sysconf reports them. The
// command name may hold blanks and parentheses: the fields start after the last ')'.
std::expected<ProcessStat, std::string> parse_process_stat(std::string_view line,
                                                           long ticks_per_second, long page_size);

// /proc/self/stat.
std::expected<ProcessStat, std::string> read_process_stat();

// The entries of /proc/self/fd, without the one this count itself opens.
std::expected<std::size_t, std::string> count_open_fds();

// The soft RLIMIT_NOFILE.
std::expected<std::uint64_t, std::string> max_open_fds();

// When the system booted, in seconds since the Unix epoch: the wall clock minus the time since
// boot (CLOCK_BOOTTIME, which counts suspended time as /proc's start times do). Needs no
// /proc/stat, which sandboxes such as systemd's ProcSubset=pid hide.
std::expected<double, std::string> boot_time_seconds();

}  // namespace platform::runtime
