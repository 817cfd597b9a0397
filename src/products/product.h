// The one record type of the catalogue. A plain value: every request makes its own.
#pragma once

#include <cstdint>
#include <string>

#include "products/object_id.h"

namespace products {

struct Product {
  ObjectId ID;  // the zero identifier stands for none
  std::string Name;
  std::string Brand;
  double Price = 0.0;
  std::string Description;
  std::int64_t Stock = 0;
};

}  // namespace products
