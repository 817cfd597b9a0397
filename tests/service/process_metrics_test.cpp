// The process's figures read from a /proc stat line: fields counted after the command name,
// which may itself hold spaces and parentheses, and lines that do not parse.
#include <gtest/gtest.h>

#include "metrics/process_metrics.h"

namespace metrics {
namespace {

// Fields 3 to 24 of a stat line: state, ppid, ..., utime (14) = 250, stime (15) = 50,
// num_threads (20) = 7, starttime (22) = 1000, vsize (23) = 4096000, rss (24) = 300 pages.
constexpr char kFields[] =
    "S 1 2 3 4 5 6 7 8 9 10 250 50 0 0 20 0 7 0 1000 4096000 300 18446744073709551615 1 1";

TEST(ProcessMetrics, StatLineGivesCpuThreadsStartAndMemory) {
  for (const std::string name : {"(product-catalog)", "(a) b (c))", "()"}) {
    const auto figures = parseProcessStat("1234 " + name + " " + kFields, 100, 4096, 1.7e9);
    ASSERT_TRUE(figures.has_value()) << name;
    EXPECT_DOUBLE_EQ(figures->cpuSeconds, 3.0) << name;
    EXPECT_DOUBLE_EQ(figures->threads, 7) << name;
    EXPECT_DOUBLE_EQ(figures->startTimeSeconds, 1.7e9 + 10) << name;
    EXPECT_DOUBLE_EQ(figures->virtualBytes, 4096000) << name;
    EXPECT_DOUBLE_EQ(figures->residentBytes, 300 * 4096.0) << name;
  }
}

TEST(ProcessMetrics, LinesThatDoNotParseGiveNothing) {
  EXPECT_FALSE(parseProcessStat("", 100, 4096, 0).has_value());
  EXPECT_FALSE(parseProcessStat("1234 product-catalog S 1 2", 100, 4096, 0).has_value());
  EXPECT_FALSE(parseProcessStat("1234 (x) S 1 2 3", 100, 4096, 0).has_value());
  EXPECT_FALSE(parseProcessStat(std::string("1 (x) ") + kFields, 0, 4096, 0).has_value());
}

TEST(ProcessMetrics, ThisProcessIsRead) {
  const auto figures = readProcessFigures();
  ASSERT_TRUE(figures.has_value());
  EXPECT_GT(figures->residentBytes, 0);
  EXPECT_GE(figures->threads, 1);
  EXPECT_GE(figures->openFiles, 3);  // standard input, output and error at least
  EXPECT_GE(figures->maxFiles, figures->openFiles);
}

}  // namespace
}  // namespace metrics
