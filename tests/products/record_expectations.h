// Comparing a record read back with the one expected, field by field, the price bit for bit
// (so that -0 and 0 differ and a NaN equals itself).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "products/object_id.h"
#include "products/product.h"

namespace products {

inline bool samePrice(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline void expectSameRecord(const Product& got, const Product& expected,
                             std::string_view context) {
  EXPECT_EQ(formatObjectId(got.id), formatObjectId(expected.id)) << context;
  EXPECT_EQ(got.name, expected.name) << context;
  EXPECT_EQ(got.brand, expected.brand) << context;
  EXPECT_TRUE(samePrice(got.price, expected.price)) << context << ": price " << got.price;
  EXPECT_EQ(got.description, expected.description) << context;
  EXPECT_EQ(got.stock, expected.stock) << context;
}

}  // namespace products
