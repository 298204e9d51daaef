/*
 * Checks parse_process_stat, which finds the command name by its last ')' and scales the fields
 * after it by the two numeric arguments. A malformed line yields an error message that names the
 * field count, or the bad field and its number.
 */
#include "platform/runtime/process_stats.hpp"

#include <gtest/gtest.h>

namespace platform::runtime {
namespace {

// Fields 3 to 24 of proc(5) after the command name: utime 250, stime 150, starttime 1000,
// vsize 123456789, rss 300 pages.
constexpr std::string_view TAIL =
    " S 1 2 3 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 4 0 1000 123456789 300 18446744073709551615 "
    "1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";

TEST(ProcessStat, ReadsTheFieldsAfterTheLastParenthesis) {
  // A command name may hold blanks and parentheses, which would shift a naive split.
  for (const std::string name : {"(gateway)", "(a b) c)", "()", "(x) 1 2 (y)"}) {
    // With 100 as the second argument, utime 250 plus stime 150 gives 4.0 CPU seconds and
    // starttime 1000 gives 10.0 seconds; rss 300 times 4096 gives the resident bytes.
    const auto stat = parse_process_stat("4242 " + name + std::string(TAIL), 100, 4096);
    ASSERT_TRUE(stat.has_value()) << name << ": " << stat.error();
    EXPECT_DOUBLE_EQ(stat->cpu_seconds, 4.0) << name;
    EXPECT_DOUBLE_EQ(stat->started_after_boot_seconds, 10.0) << name;
    EXPECT_EQ(stat->virtual_bytes, 123456789u) << name;
    EXPECT_EQ(stat->resident_bytes, 300u * 4096) << name;
  }
}

TEST(ProcessStat, MalformedLinesFail) {
  // Text with no closing parenthesis counts as zero fields. The count after ')' includes the state
  // letter, so " S 1 2 3" is four fields.
  const std::pair<std::string, std::string> cases[] = {
      {"", "process stat has 0 fields after the command name, expected at least 22"},
      {"4242 (gateway S 1 2",
       "process stat has 0 fields after the command name, expected at least 22"},
      {"4242 (gateway) S 1 2 3",
       "process stat has 4 fields after the command name, expected at least 22"},
      {"4242 (gateway) S 1 2 3 0 -1 4194560 100 0 0 0 x 150 0 0 20 0 4 0 1000 1 2",
       "process stat field 14 `x`: invalid digit found in string"},
  };
  for (const auto& [line, error] : cases) {
    const auto stat = parse_process_stat(line, 100, 4096);
    ASSERT_FALSE(stat.has_value()) << line;
    EXPECT_EQ(stat.error(), error);
  }
}

}  // namespace
}  // namespace platform::runtime
