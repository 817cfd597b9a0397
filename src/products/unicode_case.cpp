// Key matching beyond exact bytes; see unicode_case.h.
#include "products/unicode_case.h"

#include "products/utf8.h"

namespace products {
namespace {

struct AsciiMapping {
  char32_t codePoint;
  char ascii;
};

#include "products/unicode_case_tables.inc"

// ASCII never reaches the table: 'K' (0x4B) plus 32 gives 'k' (0x6B), and other ASCII stays as it
// is. The rest is a linear search, with -1 when no row matches.
template <std::size_t N>
int mapToAscii(char32_t codePoint, const AsciiMapping (&table)[N]) {
  if (codePoint < 0x80) {
    return codePoint >= 'A' && codePoint <= 'Z' ? int(codePoint) + ('a' - 'A') : int(codePoint);
  }
  for (const AsciiMapping& mapping : table) {
    if (mapping.codePoint == codePoint) return mapping.ascii;
  }
  return -1;
}

template <int (*Map)(char32_t)>
bool matchesUnder(std::string_view key, std::string_view name) {
  auto p = reinterpret_cast<const unsigned char*>(key.data());
  const auto end = p + key.size();
  std::size_t matched = 0;
  while (p < end) {
    char32_t codePoint = *p;
    std::size_t length = 1;
    if (codePoint >= 0x80) {
      length = utf8::decodeMultiByte(p, end, codePoint);
      if (length == 0) return false;
    }
    // The length test must come first, as it keeps name[matched] in range when the key is longer.
    // The unsigned cast keeps a name byte of 0xFF from equalling -1.
    if (matched == name.size() || Map(codePoint) != static_cast<unsigned char>(name[matched])) {
      return false;
    }
    ++matched;
    // The two sides advance separately: U+212A takes three key bytes but matches the single 'k'.
    p += length;
  }
  // Rejects a key that is only a prefix of the name.
  return matched == name.size();
}

}  // namespace

int lowerToAscii(char32_t codePoint) { return mapToAscii(codePoint, kLowerToAscii); }
int foldToAscii(char32_t codePoint) { return mapToAscii(codePoint, kFoldToAscii); }

bool matchesUnderLowerCase(std::string_view key, std::string_view name) {
  return matchesUnder<lowerToAscii>(key, name);
}
bool matchesUnderFolding(std::string_view key, std::string_view name) {
  return matchesUnder<foldToAscii>(key, name);
}

}  // namespace products
