// The one record type of the catalogue. A plain value: every request makes its own.
#pragma once

#include <cstdint>
#include <string>

#include "products/object_id.h"

namespace products {

struct Product {
  ObjectId id;  // the zero identifier stands for none
  std::string name;
  std::string brand;
  double price = 0.0;
  std::string description;
  std::int64_t stock = 0;
};

}  // namespace products
