// The BSON documents of the catalogue: a product's stored form, reading a stored document back,
// and the filter and update documents handed to the database.
#pragma once

#include <bson/bson.h>

#include <memory>

#include "products/product.h"

namespace products {

struct BsonFree {
  void operator()(bson_t* document) const { bson_destroy(document); }
};
// Named by its struct tag: the bson_t typedef carries an alignment attribute that a template
// argument would drop (and warn about); both name the same type.
using BsonDocument = std::unique_ptr<struct _bson_t, BsonFree>;

// Never fails for a record that a request or a stored document can carry; nullptr only if the
// texts together passed the 2 GiB that one BSON document can hold.
BsonDocument productToBSON(const Product& product);
// Fills `product` (expected to start as the zero record); false on the first element that
// cannot be converted, after which `product` is of no use.
bool productFromBSON(const bson_t& document, Product& product);
BsonDocument idFilter(const ObjectId& id);
// Appends {$set: <the product's fields>} to `update` (an update command's `u` document, written
// in place); false only where productToBSON gives nullptr.
bool setUpdate(const Product& product, bson_t* update);
// Reads the product of a document made by setUpdate back (the product's own fields, the
// identifier only when it had one); false if `update` holds no readable `$set` document.
bool productFromSetUpdate(const bson_t& update, Product& product);
BsonDocument emptyFilter();

}  // namespace products
