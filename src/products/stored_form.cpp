// The BSON documents of the catalogue. Writing follows one fixed element order and never
// looks at the bytes of a text; reading accepts the documents that other tools may have left
// in a collection, converting each element that reaches a field by one fixed table and
// failing on the first one that does not convert.
#include "products/stored_form.h"

#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>

#include "products/record_fields.h"
#include "products/unicode_case.h"

namespace products {
namespace {

constexpr FieldKey kStoredKeys[] = {
    {"_id", Field::ID},
    {"name", Field::Name},
    {"brand", Field::Brand},
    {"price", Field::Price},
    {"description", Field::Description},
    {"stock", Field::Stock},
};

Field fieldOf(std::string_view key) { return findField(key, kStoredKeys, matchesUnderLowerCase); }

bool appendText(bson_t* document, const char* key, const std::string& text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX) - 1) return false;
  return bson_append_utf8(document, key, -1, text.data(), static_cast<int>(text.size()));
}

bool appendProduct(bson_t* document, const Product& product) {
  bool ok = true;
  if (!isZeroObjectId(product.id)) {
    bson_oid_t oid;
    std::memcpy(oid.bytes, product.id.bytes.data(), sizeof oid.bytes);
    ok = ok && bson_append_oid(document, "_id", 3, &oid);
  }
  ok = ok && appendText(document, "name", product.name);
  ok = ok && appendText(document, "brand", product.brand);
  ok = ok && bson_append_double(document, "price", 5, product.price);
  ok = ok && appendText(document, "description", product.description);
  // The narrowest integer that holds the value, chosen afresh on every write.
  if (product.stock >= INT32_MIN && product.stock <= INT32_MAX) {
    ok = ok && bson_append_int32(document, "stock", 5, static_cast<std::int32_t>(product.stock));
  } else {
    ok = ok && bson_append_int64(document, "stock", 5, product.stock);
  }
  return ok;
}

bool isNullish(bson_type_t type) { return type == BSON_TYPE_NULL || type == BSON_TYPE_UNDEFINED; }

bool readID(const bson_iter_t& element, ObjectId& id) {
  switch (bson_iter_type(&element)) {
    case BSON_TYPE_OID:
      std::memcpy(id.bytes.data(), bson_iter_oid(&element)->bytes, id.bytes.size());
      return true;
    case BSON_TYPE_UTF8: {
      std::uint32_t length = 0;
      const char* text = bson_iter_utf8(&element, &length);
      if (auto parsed = parseObjectId(std::string_view(text, length))) {
        id = *parsed;
        return true;
      }
      if (length != id.bytes.size()) return false;
      std::memcpy(id.bytes.data(), text, id.bytes.size());
      return true;
    }
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      id = ObjectId{};
      return true;
    default:
      return false;
  }
}

bool readText(const bson_iter_t& element, std::string& text) {
  switch (bson_iter_type(&element)) {
    case BSON_TYPE_UTF8: {
      std::uint32_t length = 0;
      const char* value = bson_iter_utf8(&element, &length);
      text.assign(value, length);
      return true;
    }
    case BSON_TYPE_SYMBOL: {
      std::uint32_t length = 0;
      const char* value = bson_iter_symbol(&element, &length);
      text.assign(value, length);
      return true;
    }
    case BSON_TYPE_OID: {
      ObjectId id;
      std::memcpy(id.bytes.data(), bson_iter_oid(&element)->bytes, id.bytes.size());
      text = formatObjectId(id);
      return true;
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      std::uint32_t length = 0;
      const std::uint8_t* data = nullptr;
      bson_iter_binary(&element, &subtype, &length, &data);
      if (subtype != BSON_SUBTYPE_BINARY && subtype != BSON_SUBTYPE_BINARY_DEPRECATED) {
        return false;
      }
      text.assign(reinterpret_cast<const char*>(data), length);
      return true;
    }
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      text.clear();
      return true;
    default:
      return false;
  }
}

bool readPrice(const bson_iter_t& element, double& price) {
  switch (bson_iter_type(&element)) {
    case BSON_TYPE_DOUBLE:
      price = bson_iter_double(&element);
      return true;
    case BSON_TYPE_INT32:
      price = bson_iter_int32(&element);
      return true;
    case BSON_TYPE_INT64:
      price = static_cast<double>(bson_iter_int64(&element));  // nearest, ties to even
      return true;
    case BSON_TYPE_BOOL:
      price = bson_iter_bool(&element) ? 1.0 : 0.0;
      return true;
    default:
      if (!isNullish(bson_iter_type(&element))) return false;
      price = 0.0;
      return true;
  }
}

bool readStock(const bson_iter_t& element, std::int64_t& stock) {
  switch (bson_iter_type(&element)) {
    case BSON_TYPE_INT32:
      stock = bson_iter_int32(&element);
      return true;
    case BSON_TYPE_INT64:
      stock = bson_iter_int64(&element);
      return true;
    case BSON_TYPE_DOUBLE: {
      // Whole values in [-2^63, 2^63) only; NaN fails both comparisons.
      const double value = bson_iter_double(&element);
      constexpr double kTwoTo63 = 9223372036854775808.0;
      if (!(value >= -kTwoTo63 && value < kTwoTo63) || std::trunc(value) != value) return false;
      stock = static_cast<std::int64_t>(value);
      return true;
    }
    case BSON_TYPE_BOOL:
      stock = bson_iter_bool(&element) ? 1 : 0;
      return true;
    default:
      if (!isNullish(bson_iter_type(&element))) return false;
      stock = 0;
      return true;
  }
}

}  // namespace

// The documents are built through a plain bson_t* from bson_new() and handed over at the end:
// BsonDocument names the type by its struct tag, which lacks bson_t's alignment attribute.
BsonDocument productToBSON(const Product& product) {
  bson_t* document = bson_new();
  const bool ok = appendProduct(document, product);
  BsonDocument owned(document);
  return ok ? std::move(owned) : nullptr;
}

bool productFromBSON(const bson_t& document, Product& product) {
  bson_iter_t element;
  if (!bson_iter_init(&element, &document)) return false;
  while (bson_iter_next(&element)) {
    const std::string_view key(bson_iter_key(&element), bson_iter_key_len(&element));
    bool converted = true;
    switch (fieldOf(key)) {
      case Field::None:
        break;  // skipped by its extent alone, whatever it holds
      case Field::ID:
        converted = readID(element, product.id);
        break;
      case Field::Name:
        converted = readText(element, product.name);
        break;
      case Field::Brand:
        converted = readText(element, product.brand);
        break;
      case Field::Price:
        converted = readPrice(element, product.price);
        break;
      case Field::Description:
        converted = readText(element, product.description);
        break;
      case Field::Stock:
        converted = readStock(element, product.stock);
        break;
    }
    if (!converted) return false;
  }
  // The iterator also stops on a malformed element; that is no end of the document.
  return element.err_off == 0;
}

BsonDocument idFilter(const ObjectId& id) {
  bson_t* document = bson_new();
  bson_oid_t oid;
  std::memcpy(oid.bytes, id.bytes.data(), sizeof oid.bytes);
  bson_append_oid(document, "_id", 3, &oid);
  return BsonDocument(document);
}

bool setUpdate(const Product& product, bson_t* update) {
  bson_t fields;
  if (!bson_append_document_begin(update, "$set", 4, &fields)) return false;
  const bool ok = appendProduct(&fields, product);
  return bson_append_document_end(update, &fields) && ok;
}

bool productFromSetUpdate(const bson_t& update, Product& product) {
  bson_iter_t set;
  if (!bson_iter_init_find(&set, &update, "$set") || !BSON_ITER_HOLDS_DOCUMENT(&set)) return false;
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_document(&set, &length, &data);
  bson_t fields;  // a view of the bytes inside `update`, nothing copied
  if (!bson_init_static(&fields, data, length)) return false;
  return productFromBSON(fields, product);
}

BsonDocument emptyFilter() { return BsonDocument(bson_new()); }

}  // namespace products
