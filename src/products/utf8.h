// UTF-8 decoding shared by the JSON reader, the JSON writer and key matching. A byte that
// starts no well-formed sequence (overlong forms, surrogates and values past U+10FFFF are not
// well-formed) is reported as such, so each caller can replace exactly that one byte.
#pragma once

#include <cassert>
#include <cstddef>

namespace products::utf8 {

// Length (2 to 4) of the well-formed multi-byte sequence at `p`, storing its code point in
// `codePoint`; 0 when no well-formed sequence begins there. `*p` must be at least 0x80.
inline std::size_t decodeMultiByte(const unsigned char* p, const unsigned char* end,
                                   char32_t& codePoint) {
  assert(p < end && *p >= 0x80);
  const unsigned char lead = p[0];
  const std::size_t available = static_cast<std::size_t>(end - p);
  auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  if (lead >= 0xC2 && lead <= 0xDF) {
    if (available < 2 || !continuation(p[1])) return 0;
    codePoint = (char32_t(lead & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (available < 3 || !continuation(p[1]) || !continuation(p[2])) return 0;
    if (lead == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (lead == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    codePoint = (char32_t(lead & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (available < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3])) {
      return 0;
    }
    if (lead == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (lead == 0xF4 && p[1] >= 0x90) return 0;  // past U+10FFFF
    codePoint = (char32_t(lead & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
                (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

// Appends the UTF-8 form of a code point below U+110000 that is not a surrogate.
template <class String>
void encode(String& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace products::utf8
