// Small byte-level text helpers of the HTTP layer: ASCII case, hexadecimal digits, control
// bytes, whitespace and comma-separated field values.
#pragma once

#include <cassert>
#include <cstddef>
#include <string>
#include <string_view>

namespace core {

inline char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit, or -1.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lower-case hexadecimal digit of `value`, which is below 16.
inline char hexDigit(unsigned value) {
  assert(value < 16);
  return "0123456789abcdef"[value];
}

// Decodes %XX escapes (and '+' as a space when `plusIsSpace`) into `out`; false on a '%'
// without two hexadecimal digits after it.
inline bool percentDecode(std::string_view text, std::string& out, bool plusIsSpace) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (text.size() - i < 3 || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0)
        return false;
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(plusIsSpace && c == '+' ? ' ' : c);
    }
  }
  return true;
}

// HTTP/1.1 and every later version: persistent connections by default, chunked coding.
inline bool atLeastHttp11(int major, int minor) { return major > 1 || (major == 1 && minor >= 1); }

// Control bytes: 0x00 to 0x1F and 0x7F.
inline bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

inline std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Calls `visit` with each element of a comma-separated field value, without surrounding
// whitespace; empty elements are skipped.
template <class Visit>
void forEachListElement(std::string_view value, Visit visit) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view element = trimBlanks(value.substr(0, comma));
    if (!element.empty()) visit(element);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Whether a comma-separated field value holds `token`, compared without regard to case.
inline bool hasToken(std::string_view value, std::string_view token) {
  bool found = false;
  forEachListElement(value, [&](std::string_view element) {
    found = found || equalsIgnoringCase(element, token);
  });
  return found;
}

}  // namespace core
