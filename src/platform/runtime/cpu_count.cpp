/*
 * Works out how many CPUs the process may use, preferring a cgroup CPU quota over the scheduler
 * affinity mask and then the online CPU count. own_cgroup_files starts from root-level quota paths
 * and replaces them with the process's own group directories found in /proc/self/cgroup.
 * cgroup_cpu_limit reads the v2 cpu.max first, falls back to the v1 quota and period pair, and
 * divides quota by period, rounding up to whole CPUs.
 */
#include "platform/runtime/cpu_count.hpp"

#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace platform::runtime {
namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text left over after the digits, or no digits at all as with "max", gives no value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::size_t> ceil_ratio(std::optional<std::int64_t> quota,
                                      std::optional<std::int64_t> period) {
  // A zero or negative quota, such as the v1 value -1 for unlimited, means no limit.
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  // Rounds up: quota 150000 and period 100000 give (150000 + 99999) / 100000 = 2.
  return static_cast<std::size_t>((*quota + *period - 1) / *period);
}

}  // namespace

CgroupFiles own_cgroup_files() {
  CgroupFiles files{"/sys/fs/cgroup/cpu.max", "/sys/fs/cgroup/cpu/cpu.cfs_quota_us",
                    "/sys/fs/cgroup/cpu/cpu.cfs_period_us"};
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  // Lines are "<id>:<controllers>:<path>"; "0::<path>" is the unified (v2) hierarchy.
  while (std::getline(in, line)) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    // Malformed lines are skipped, leaving the defaults in place.
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::filesystem::path path = line.substr(second + 1);
    const auto relative = path.relative_path();
    if (controllers.empty()) {
      // relative_path drops the leading slash so that operator/ appends rather than replaces:
      // "/a/b" becomes "/sys/fs/cgroup/a/b/cpu.max".
      const auto candidate = "/sys/fs/cgroup" / relative / "cpu.max";
      if (std::filesystem::exists(candidate)) files.v2_cpu_max = candidate;
    } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
      const auto dir = "/sys/fs/cgroup/cpu" / relative;
      if (std::filesystem::exists(dir / "cpu.cfs_quota_us")) {
        files.v1_cfs_quota = dir / "cpu.cfs_quota_us";
        files.v1_cfs_period = dir / "cpu.cfs_period_us";
      }
    }
  }
  return files;
}

std::optional<std::size_t> cgroup_cpu_limit(const CgroupFiles& files) {
  // Once the v2 file can be read, its result stands even when it yields no limit; the v1 files are
  // then not read.
  if (const auto max = read_file(files.v2_cpu_max)) {
    std::istringstream fields(*max);
    std::string quota, period;
    // For "max 100000" the quota word does not parse, so there is no limit.
    fields >> quota >> period;
    return ceil_ratio(parse_int(quota), parse_int(period));
  }
  const auto quota = read_file(files.v1_cfs_quota);
  const auto period = read_file(files.v1_cfs_period);
  if (!quota || !period) return std::nullopt;
  return ceil_ratio(parse_int(*quota), parse_int(*period));
}

std::size_t usable_cpu_count() {
  if (const auto limit = cgroup_cpu_limit(own_cgroup_files()))
    return std::max<std::size_t>(*limit, 1);
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, in which case the count falls back to 1.
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

}  // namespace platform::runtime
