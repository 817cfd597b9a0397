// The JSON text of a product and of a list of products.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "products/product.h"

namespace products {

// A list that never received an element is absent (nullopt) and is written as null.
using ProductList = std::optional<std::vector<Product>>;

// Append the compact JSON text; false (with `out` unspecified) when a price is not finite.
bool appendJSON(std::string& out, const Product& product);
bool appendJSON(std::string& out, const ProductList& list);

}  // namespace products
