/*
 * Tests cgroup_cpu_limit, which reads a CPU quota from the cgroup v2 cpu.max file or from the v1
 * quota and period files and gives it as a whole CPU count rounded up, or nullopt when there is no
 * limit. Each test writes those files into a directory of its own.
 */
#include "platform/runtime/cpu_count.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace platform::runtime {
namespace {

class CgroupCpuLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random seed and the test name in the directory name keep tests and processes from
    // sharing files.
    dir_ = std::filesystem::temp_directory_path() /
           ("cgroup-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    files_ = {dir_ / "cpu.max", dir_ / "cpu.cfs_quota_us", dir_ / "cpu.cfs_period_us"};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path) << text;
  }

  std::filesystem::path dir_;
  CgroupFiles files_;
};

TEST_F(CgroupCpuLimit, Version2QuotaIsRoundedUp) {
  // 150000 over 100000 is 1.5, which rounds up to 2, and 50000 rounds up to 1. "max", unparsable
  // text and a zero quota mean no limit; the trailing newline is optional.
  const std::pair<const char*, std::optional<std::size_t>> cases[] = {
      {"150000 100000\n", 2},     {"100000 100000\n", 1},         {"50000 100000\n", 1},
      {"400000 100000", 4},       {"max 100000\n", std::nullopt}, {"garbage", std::nullopt},
      {"0 100000", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    write(files_.v2_cpu_max, text);
    EXPECT_EQ(cgroup_cpu_limit(files_), expected) << text;
  }
}

TEST_F(CgroupCpuLimit, Version1QuotaOverPeriod) {
  write(files_.v1_cfs_quota, "150000\n");
  write(files_.v1_cfs_period, "100000\n");
  // 150000 over 100000 rounds up to 2 as in version 2; a quota of -1 means no limit.
  EXPECT_EQ(cgroup_cpu_limit(files_), 2u);
  write(files_.v1_cfs_quota, "-1\n");
  EXPECT_EQ(cgroup_cpu_limit(files_), std::nullopt);
}

// Missing files give nullopt rather than an error.
TEST_F(CgroupCpuLimit, NoFilesMeansNoLimit) { EXPECT_EQ(cgroup_cpu_limit(files_), std::nullopt); }

}  // namespace
}  // namespace platform::runtime
