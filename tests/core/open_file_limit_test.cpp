#include "core/open_file_limit.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(DescriptorBudget, KeepsTheDatabaseTheMetricsListenerAndTheProcessOwnBack) {
  struct Case {
    rlim_t limit;
    int processors;
    long share;
  };
  // 3 × (100 + 2) for the database, 64 for the listener, 64 + 4 per processor for the process.
  const Case cases[] = {
      {20'000, 15, 20'000 - 494},
      {1'024, 15, 1'024 - 494},
      {1'024, 1, 1'024 - 438},
      {1'048'576, 64, 1'048'576 - 690},
      // Too small for the reserve: half each.
      {800, 15, 400},
      {400, 15, 200},
      {1, 1, 1},
  };
  for (const Case& c : cases) {
    const DescriptorBudget budget = descriptorBudget(c.limit, 100, 64, c.processors);
    EXPECT_EQ(budget.limit, static_cast<long>(c.limit)) << c.limit;
    EXPECT_EQ(budget.clientShare, c.share) << c.limit << " on " << c.processors;
    EXPECT_EQ(budget.reserved, budget.limit - budget.clientShare) << c.limit;
  }
}

TEST(DescriptorBudget, AnUnknownLimitSetsNoShare) {
  EXPECT_EQ(descriptorBudget(0, 100, 64, 15).clientShare, 0);
}

}  // namespace
}  // namespace core
