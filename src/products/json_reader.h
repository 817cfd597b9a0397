// Reading one product from the JSON text of a request body.
#pragma once

#include <string_view>

#include "products/product.h"

namespace products {

// Reads the first JSON value of `body` into `product` (expected to start as the zero record);
// whatever follows that value is ignored. False when the body is not one product in its JSON
// form, after which `product` is of no use.
bool readProductJSON(std::string_view body, Product& product);

}  // namespace products
