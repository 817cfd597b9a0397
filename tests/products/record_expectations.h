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

inline void expectSameRecord(const Product& got, const Product& expected, std::string_view context) {
  EXPECT_EQ(formatObjectId(got.ID), formatObjectId(expected.ID)) << context;
  EXPECT_EQ(got.Name, expected.Name) << context;
  EXPECT_EQ(got.Brand, expected.Brand) << context;
  EXPECT_TRUE(samePrice(got.Price, expected.Price)) << context << ": price " << got.Price;
  EXPECT_EQ(got.Description, expected.Description) << context;
  EXPECT_EQ(got.Stock, expected.Stock) << context;
}

}  // namespace products
