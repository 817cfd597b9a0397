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

// A long text kept as blocks of about kTextBlockBytes, to be sent one after the other: it is
// never copied whole to grow, and each block can go once it is sent.
using TextBlocks = std::vector<std::string>;
constexpr std::size_t kTextBlockBytes = 1024 * 1024;

// The JSON text of a list written as its products arrive, so that the products are never held
// all at once beside their text: the same text as appendJSON of the whole list.
class ListWriter {
 public:
  // False once a price is not finite: the list then has no JSON form.
  bool add(const Product& product);
  // The bytes of text written so far.
  std::size_t size() const { return size_; }
  // The text ("null" when nothing was added); nullopt when a product had no JSON form.
  std::optional<TextBlocks> finish() &&;

 private:
  TextBlocks blocks_;
  std::size_t size_ = 0;
  bool failed_ = false;
};

}  // namespace products
