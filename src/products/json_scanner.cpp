// The scanner's strings, numbers and skipped values.
#include "products/json_scanner.h"

#include <array>

#include "core/text.h"
#include "products/utf8.h"

namespace products {
namespace {

constexpr int kMaxJsonDepth = 10000;  // arrays and objects nested deeper than this fail

// Bytes inside a string that end a run of plain bytes: the quotation mark, the reverse
// solidus, control characters (a syntax error) and bytes of 0x80 and above (checked as UTF-8).
constexpr std::array<bool, 256> makeStringStops() {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 0x20; ++c) stops[c] = true;
  stops['"'] = true;
  stops['\\'] = true;
  for (int c = 0x80; c < 0x100; ++c) stops[c] = true;
  return stops;
}
constexpr std::array<bool, 256> kStringStops = makeStringStops();

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

using core::hexValue;
using core::isDigit;

}  // namespace

// Unescapes the string at p_ (its opening quotation mark) into `out`, replacing each byte
// that starts no well-formed UTF-8 sequence, and each lone or broken surrogate escape,
// with U+FFFD.
bool JsonScanner::string(std::string& out) {
  out.clear();
  ++p_;
  for (;;) {
    const char* run = p_;
    while (p_ < end_ && !kStringStops[static_cast<unsigned char>(*p_)]) ++p_;
    out.append(run, static_cast<std::size_t>(p_ - run));
    if (atEnd()) return false;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c < 0x20) return false;  // raw control characters are not allowed in strings
    if (c >= 0x80) {
      char32_t codePoint = 0;
      const auto* at = reinterpret_cast<const unsigned char*>(p_);
      const std::size_t length =
          utf8::decodeMultiByte(at, reinterpret_cast<const unsigned char*>(end_), codePoint);
      if (length == 0) {
        out.append(kReplacement, 3);
        ++p_;
      } else {
        out.append(p_, length);
        p_ += length;
      }
      continue;
    }
    if (!escape(out)) return false;
  }
}

// The escape at p_ (its reverse solidus).
bool JsonScanner::escape(std::string& out) {
  if (end_ - p_ < 2) return false;
  const char kind = p_[1];
  p_ += 2;
  switch (kind) {
    case '"':
      out.push_back('"');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '/':
      out.push_back('/');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return false;
  }
  const int unit = hex4(p_);
  if (unit < 0) return false;
  p_ += 4;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    // A high surrogate counts only with a low one escaped right after it; otherwise it
    // alone becomes U+FFFD and the escape after it is read on its own.
    if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
      const int low = hex4(p_ + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        p_ += 6;
        utf8::encode(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
        return true;
      }
    }
    out.append(kReplacement, 3);
    return true;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    out.append(kReplacement, 3);
    return true;
  }
  utf8::encode(out, char32_t(unit));
  return true;
}

int JsonScanner::hex4(const char* at) const {
  if (end_ - at < 4) return -1;
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hexValue(at[i]);
    if (digit < 0) return -1;
    value = value << 4 | digit;
  }
  return value;
}

// A string at p_ as a view: of the body itself when it holds no escape, else of its
// unescaped text in `scratch`. Used for keys, which are only compared.
bool JsonScanner::stringView(std::string_view& out, std::string& scratch) {
  if (atEnd() || *p_ != '"') return false;
  const char* start = p_ + 1;
  const char* q = start;
  while (q < end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
  if (q < end_ && *q == '"') {
    out = std::string_view(start, static_cast<std::size_t>(q - start));
    p_ = q + 1;
    return true;
  }
  if (!string(scratch)) return false;
  out = scratch;
  return true;
}

// Checks a string's syntax without keeping its text.
bool JsonScanner::skipString() {
  ++p_;
  for (;;) {
    while (p_ < end_ && !kStringStops[static_cast<unsigned char>(*p_)]) ++p_;
    if (atEnd()) return false;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      ++p_;  // not a syntax matter: a string's text is checked only where it is kept
      continue;
    }
    if (end_ - p_ < 2) return false;
    const char kind = p_[1];
    p_ += 2;
    if (kind == 'u') {
      if (hex4(p_) < 0) return false;
      p_ += 4;
    } else if (std::strchr("\"\\/bfnrt", kind) == nullptr || kind == '\0') {
      return false;
    }
  }
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool JsonScanner::number(NumberText& number) {
  const char* start = p_;
  number.negative = consume('-');
  const char* digits = p_;
  if (atEnd() || !isDigit(*p_)) return false;
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ < end_ && isDigit(*p_)) ++p_;
  }
  number.integerDigits = std::string_view(digits, static_cast<std::size_t>(p_ - digits));
  if (consume('.')) {
    number.hasFraction = true;
    digits = p_;
    while (p_ < end_ && isDigit(*p_)) ++p_;
    if (p_ == digits) return false;
    number.fractionDigits = std::string_view(digits, static_cast<std::size_t>(p_ - digits));
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    number.hasExponent = true;
    if (consume('-')) {
      number.negativeExponent = true;
    } else {
      consume('+');
    }
    digits = p_;
    while (p_ < end_ && isDigit(*p_)) ++p_;
    if (p_ == digits) return false;
    number.exponentDigits = std::string_view(digits, static_cast<std::size_t>(p_ - digits));
  }
  number.text = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return true;
}

// Skips one well-formed value at p_ that sits inside `depth` open containers.
bool JsonScanner::skipValue(int depth) {
  const int base = depth;
  enum class Next { Value, Key, AfterValue } next = Next::Value;
  for (;;) {
    skipSpace();
    if (atEnd()) return false;
    switch (next) {
      case Next::Key:
        if (*p_ != '"' || !skipString()) return false;
        skipSpace();
        if (!consume(':')) return false;
        next = Next::Value;
        break;
      case Next::Value:
        next = Next::AfterValue;
        switch (*p_) {
          case '{':
          case '[': {
            if (depth == kMaxJsonDepth) return false;
            const bool object = *p_ == '{';
            ++depth;
            setObject(depth, object);
            ++p_;
            skipSpace();
            if (consume(object ? '}' : ']')) {
              --depth;
            } else {
              next = object ? Next::Key : Next::Value;
            }
            break;
          }
          case '"':
            if (!skipString()) return false;
            break;
          case 't':
            if (!literal("true")) return false;
            break;
          case 'f':
            if (!literal("false")) return false;
            break;
          case 'n':
            if (!literal("null")) return false;
            break;
          default: {
            NumberText ignored;
            if (!number(ignored)) return false;
          }
        }
        break;
      case Next::AfterValue:
        if (depth == base) return true;
        if (consume(',')) {
          next = isObject(depth) ? Next::Key : Next::Value;
        } else if (consume(isObject(depth) ? '}' : ']')) {
          --depth;
        } else {
          return false;
        }
        break;
    }
    if (next == Next::AfterValue && depth == base) return true;
  }
}

void JsonScanner::setObject(int depth, bool object) {
  if (depth < 64) {
    const std::uint64_t bit = std::uint64_t{1} << depth;
    shallow_ = object ? shallow_ | bit : shallow_ & ~bit;
    return;
  }
  if (deep_.size() <= static_cast<std::size_t>(depth - 64)) deep_.resize(depth - 64 + 1);
  deep_[depth - 64] = object;
}

bool JsonScanner::isObject(int depth) const {
  return depth < 64 ? (shallow_ >> depth & 1) != 0 : deep_[depth - 64];
}

}  // namespace products
