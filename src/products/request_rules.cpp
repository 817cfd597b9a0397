#include "products/request_rules.h"

#include "service/text.h"

namespace products {

namespace {

using service::hexValue;

// Decodes '+' and %XX into `out`; false on a '%' without two hexadecimal digits after it.
bool decodeComponent(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= text.size()) return false;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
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
