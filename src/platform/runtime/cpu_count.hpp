#pragma once
// How many CPUs this process may use, for sizing its worker threads.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace platform::runtime {

// Where a process's CPU quota files live.
struct CgroupFiles {
  std::filesystem::path v2_cpu_max;     // "<quota|max> <period>"
  std::filesystem::path v1_cfs_quota;   // quota in µs, -1 when unlimited
  std::filesystem::path v1_cfs_period;  // period in µs
};

// The files of this process's own control group, found through /proc/self/cgroup.
CgroupFiles own_cgroup_files();

// The quota divided by the period, rounded up; none when no quota is set or readable.
std::optional<std::size_t> cgroup_cpu_limit(const CgroupFiles& files);

// The control-group quota, else the scheduling affinity mask, else the online CPUs;
// at least 1.
std::size_t usable_cpu_count();

}  // namespace platform::runtime
