// Any document the database could hand over: reading it must not crash, leak or reach
// undefined behaviour, and a record read from it must survive its own stored form unchanged.
#include <bson/bson.h>

#include <cstdint>

#include "products/stored_form.h"
#include "same_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bson_t document;
  if (!bson_init_static(&document, data, size)) return 0;
  // The driver hands over documents whose structure holds; check it the same way first.
  if (!bson_validate(&document, BSON_VALIDATE_NONE, nullptr)) return 0;

  products::Product product;
  if (!products::productFromBSON(document, product)) return 0;

  const products::BsonDocument stored = products::productToBSON(product);
  products::Product again;
  if (!stored || !products::productFromBSON(*stored, again) || !sameRecord(product, again)) {
    __builtin_trap();
  }
  return 0;
}
