/*
 * Reads process metrics from the kernel: CPU time, memory sizes and start time from
 * /proc/self/stat, open descriptors from /proc/self/fd, the descriptor limit from getrlimit, and
 * boot time from two clocks. parse_process_stat receives the line, the tick rate and the page size
 * as arguments, and read_process_stat supplies them from the file and sysconf. It splits the
 * fields after the command name, then converts clock ticks to seconds and pages to bytes. Each
 * failure comes back as error text in the expected result rather than as an exception.
 */
#include "platform/runtime/process_stats.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/fs/read_file.hpp"
#include "platform/text/integer.hpp"

namespace platform::runtime {
namespace {

// The stat line is a few hundred bytes; this only bounds a kernel that says otherwise.
constexpr std::size_t MAX_STAT_BYTES = 64 * 1024;

// Positions among the fields that follow the command name, counted from the state (field 3 of
// proc(5)).
constexpr std::size_t UTIME = 14 - 3;
// Example: utime is field 14 in proc(5); the state, field 3, is index 0 here, so utime sits at
// index 11.
constexpr std::size_t STIME = 15 - 3;
constexpr std::size_t STARTTIME = 22 - 3;
constexpr std::size_t VSIZE = 23 - 3;
constexpr std::size_t RSS = 24 - 3;

std::vector<std::string_view> fields_after_command(std::string_view line) {
  std::vector<std::string_view> fields;
  // Searching from the end is correct because none of the later fields contains ')'. Without any
  // ')', the empty result makes the caller report 0 fields.
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = line.substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    // find_first_of returns npos for the last field; min clamps it to the remaining length.
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return fields;
}

std::expected<double, std::string> timespec_seconds(clockid_t clock) {
  timespec now{};
  if (::clock_gettime(clock, &now) != 0) return std::unexpected(std::strerror(errno));
  // Example: tv_sec 5 and tv_nsec 250000000 give 5.25.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

std::expected<ProcessStat, std::string> parse_process_stat(std::string_view line,
                                                           long ticks_per_second, long page_size) {
  const std::vector<std::string_view> fields = fields_after_command(line);
  // RSS is index 21, so at least 22 fields are needed; with fewer, the error names both counts.
  if (fields.size() <= RSS) {
    return std::unexpected("process stat has " + std::to_string(fields.size()) +
                           " fields after the command name, expected at least " +
                           std::to_string(RSS + 1));
  }
  std::uint64_t values[5];
  const std::size_t positions[5] = {UTIME, STIME, STARTTIME, VSIZE, RSS};
  for (std::size_t i = 0; i < 5; ++i) {
    // Each field must be a whole unsigned number. The message turns the index back into the
    // proc(5) field number by adding 3.
    auto value = text::parse_unsigned<std::uint64_t>(fields[positions[i]]);
    if (!value) {
      return std::unexpected("process stat field " + std::to_string(positions[i] + 3) + " `" +
                             std::string(fields[positions[i]]) +
                             "`: " + std::string(value.error()));
    }
    values[i] = *value;
  }
  const auto ticks = static_cast<double>(ticks_per_second);
  // Example: utime plus stime of 250 ticks at 100 per second gives 2.5 s, and an rss of 1000 pages
  // of 4096 bytes gives 4096000 bytes; vsize is already in bytes.
  return ProcessStat{static_cast<double>(values[0] + values[1]) / ticks, values[3],
                     values[4] * static_cast<std::uint64_t>(page_size),
                     static_cast<double>(values[2]) / ticks};
}

std::expected<ProcessStat, std::string> read_process_stat() {
  auto line = fs::read_file("/proc/self/stat", MAX_STAT_BYTES);
  if (!line) return std::unexpected("/proc/self/stat: " + line.error());
  return parse_process_stat(*line, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE));
}

std::expected<std::size_t, std::string> count_open_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::unexpected(std::string("/proc/self/fd: ") + std::strerror(errno));
  // The directory stream opened just above shows up as an entry here, so its descriptor number, as
  // text, names the one entry left out of the count.
  const std::string own = std::to_string(::dirfd(dir));
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name != own) ++count;
  }
  ::closedir(dir);
  return count;
}

std::expected<std::uint64_t, std::string> max_open_fds() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(std::strerror(errno));
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::expected<double, std::string> boot_time_seconds() {
  auto since_boot = timespec_seconds(CLOCK_BOOTTIME);
  if (!since_boot) return std::unexpected(std::move(since_boot.error()));
  auto now = timespec_seconds(CLOCK_REALTIME);
  if (!now) return std::unexpected(std::move(now.error()));
  // Example: a wall clock of 1000000 s and 3600 s since boot give a boot time of 996400 s. The two
  // clocks are read one after the other, so the result can differ slightly from call to call.
  return *now - *since_boot;
}

}  // namespace platform::runtime
