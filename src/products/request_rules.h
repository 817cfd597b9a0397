// The request rules every endpoint shares: how a query parameter is read, and the two
// parameters that name what a request works on (`collection` and `id`).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "products/object_id.h"

namespace products {

// The first value of `name` in `rawQuery` (the text after the first '?'), decoded; empty when
// the name is absent. The query string is split at '&'; a pair holding ';' or a '%' that is not
// followed by two hexadecimal digits is dropped whole; a pair splits at its first '='; '+' and
// %XX decode to raw bytes; names compare exactly after decoding. Never fails as a whole.
std::string queryParameter(std::string_view rawQuery, std::string_view name);

// The collection name: the decoded `collection` parameter, untrimmed, or nullopt when it is
// missing or its first value is empty.
std::optional<std::string> collectionParameter(std::string_view rawQuery);

enum class IdParameter { Valid, Missing, Invalid };

// Reads the `id` parameter into `id`: Missing when it is missing or empty, Invalid when its
// decoded value is not exactly 24 hexadecimal digits.
IdParameter idParameter(std::string_view rawQuery, ObjectId& id);

}  // namespace products
