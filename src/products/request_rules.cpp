// The query parameters every endpoint reads: the first value of a name, decoded as a form
// would be, and the `collection` and `id` parameters built on it.
#include "products/request_rules.h"

#include "core/text.h"

namespace products {

namespace {

// Decodes '+' and %XX into `out`; false on a '%' without two hexadecimal digits after it.
bool decodeComponent(std::string_view text, std::string& out) {
  return core::percentDecode(text, out, true);
}

}  // namespace

std::string queryParameter(std::string_view rawQuery, std::string_view name) {
  std::string decodedName;
  std::string decodedValue;
  while (!rawQuery.empty()) {
    const std::size_t amp = rawQuery.find('&');
    const std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);

    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view rawName = pair.substr(0, eq);
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // A pair with a bad escape in either half is dropped, so it cannot be the first value.
    if (!decodeComponent(rawName, decodedName) || !decodeComponent(rawValue, decodedValue)) {
      continue;
    }
    if (decodedName == name) return decodedValue;
  }
  return {};
}

std::optional<std::string> collectionParameter(std::string_view rawQuery) {
  std::string name = queryParameter(rawQuery, "collection");
  if (name.empty()) return std::nullopt;
  return name;
}

IdParameter idParameter(std::string_view rawQuery, ObjectId& id) {
  const std::string text = queryParameter(rawQuery, "id");
  if (text.empty()) return IdParameter::Missing;
  const std::optional<ObjectId> parsed = parseObjectId(text);
  if (!parsed) return IdParameter::Invalid;
  id = *parsed;
  return IdParameter::Valid;
}

}  // namespace products
