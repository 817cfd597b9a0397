// Field-by-field equality of two records, the price compared bit for bit so that a NaN read
// from a stored document equals itself and -0 differs from 0.
#pragma once

#include <cstring>

#include "products/product.h"

inline bool sameRecord(const products::Product& a, const products::Product& b) {
  return a.id == b.id && a.name == b.name && a.brand == b.brand &&
         std::memcmp(&a.price, &b.price, sizeof a.price) == 0 && a.description == b.description &&
         a.stock == b.stock;
}
