// Case-insensitive matching of keys against the record's ASCII names. Stored documents match
// under the Unicode simple lower-case mapping, JSON bodies under Unicode simple case folding;
// the two differ beyond ASCII (U+0130 lower-cases to i, U+017F folds to s, U+212A does both
// to k), and the tables come from the Unicode data files (unicode_case_tables.py).
#pragma once

#include <string_view>

namespace products {

// The ASCII character that a code point becomes, or -1 when it becomes a non-ASCII one.
int lowerToAscii(char32_t codePoint);
int foldToAscii(char32_t codePoint);

// True when `key`, taken as UTF-8, becomes exactly `name` (lower-case ASCII) once each of its
// code points is mapped. Bytes that are not well-formed UTF-8 never match.
bool matchesUnderLowerCase(std::string_view key, std::string_view name);
bool matchesUnderFolding(std::string_view key, std::string_view name);

}  // namespace products
