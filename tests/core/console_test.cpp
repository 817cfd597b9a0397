// The console's log line form (local date, one line feed), and fatal() ending the process
// with status 1 after its one log line.
#include "core/console.h"

#include <gtest/gtest.h>

namespace service {
namespace {

TEST(ConsoleDeathTest, FatalWritesOneLogLineAndExitsWithOne) {
  // Message and error text are joined with no space; the date prefix is local and padded.
  EXPECT_EXIT(
      core::fatal("Error connecting to MongoDB:", "boom"), ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Error connecting to MongoDB:boom\n$");
}

TEST(ConsoleDeathTest, LogLineAddsALineFeedOnlyWhenMissing) {
  EXPECT_EXIT(
      {
        core::logLine("first");
        core::logLine("second\n");
        core::fatal("", "third");
      },
      ::testing::ExitedWithCode(1),
      "^[0-9/]{10} [0-9:]{8} first\n[0-9/]{10} [0-9:]{8} second\n[0-9/]{10} [0-9:]{8} third\n$");
}

}  // namespace
}  // namespace service
