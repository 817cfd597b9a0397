// The JSON text of a product and of a list of products, and the reading of a request body.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "products/product.h"

namespace products {

// A list that never received an element is absent (nullopt) and is written as null.
using ProductList = std::optional<std::vector<Product>>;

// Append the compact JSON text; false (with `out` unspecified) when a price is not finite.
bool appendJSON(std::string& out, const Product& product);
bool appendJSON(std::string& out, const ProductList& list);

// Reads the first JSON value of `body` into `product` (expected to start as the zero record);
// whatever follows that value is ignored. False when the body is not one product in its JSON
// form, after which `product` is of no use.
bool readProductJSON(std::string_view body, Product& product);

}  // namespace products
