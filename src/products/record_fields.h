// Matching a key to a field of the record, shared by the stored form and the JSON form: each
// has its own key names and its own case rule (see unicode_case.h).
#pragma once

#include <cstddef>
#include <string_view>

namespace products {

enum class Field { None, ID, Name, Brand, Price, Description, Stock };

struct FieldKey {
  std::string_view key;  // lower-case ASCII
  Field field;
};

// The exact key first, then the key under `matchesIgnoringCase`; None when neither matches.
template <std::size_t N>
Field findField(std::string_view key, const FieldKey (&keys)[N],
                bool (*matchesIgnoringCase)(std::string_view, std::string_view)) {
  for (const FieldKey& candidate : keys) {
    if (key == candidate.key) return candidate.field;
  }
  for (const FieldKey& candidate : keys) {
    if (matchesIgnoringCase(key, candidate.key)) return candidate.field;
  }
  return Field::None;
}

}  // namespace products
