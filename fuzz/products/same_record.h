// Field-by-field equality of two records, the price compared bit for bit so that a NaN read
// from a stored document equals itself and -0 differs from 0.
#pragma once

#include <cstring>

#include "products/product.h"

inline bool sameRecord(const products::Product& a, const products::Product& b) {
  return a.ID == b.ID && a.Name == b.Name && a.Brand == b.Brand &&
         std::memcmp(&a.Price, &b.Price, sizeof a.Price) == 0 && a.Description == b.Description &&
         a.Stock == b.Stock;
}
