// Reading one product from a request body. The reader takes the first JSON value of the
// body and ignores whatever follows it; the value must be strict RFC 8259 text. It works in
// one pass without recursion: the only nesting it follows itself is the product object and an
// identifier object inside it, and every other value is skipped by an iterative scanner that
// keeps its open containers in a bit set of its own, so no body can exhaust a thread's stack.
//
// The read fails as a whole: on a syntax error, a value of the wrong type or an unusable
// identifier it stops at once, and the caller drops the record.
#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/text.h"
#include "products/json_reader.h"
#include "products/record_fields.h"
#include "products/unicode_case.h"
#include "products/utf8.h"

namespace products {
namespace {

constexpr int kMaxDepth = 10000;  // arrays and objects nested deeper than this fail

constexpr FieldKey kJsonKeys[] = {
    {"id", Field::ID},
    {"name", Field::Name},
    {"brand", Field::Brand},
    {"price", Field::Price},
    {"description", Field::Description},
    {"stock", Field::Stock},
};

Field fieldOf(std::string_view key) { return findField(key, kJsonKeys, matchesUnderFolding); }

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

// The parts of a number, as found by the grammar check.
struct NumberText {
  std::string_view text;
  std::string_view integerDigits;
  std::string_view fractionDigits;
  bool negative = false;
  bool hasFraction = false;
  bool hasExponent = false;
  bool negativeExponent = false;
  std::string_view exponentDigits;
};

class Reader {
 public:
  explicit Reader(std::string_view body) : p_(body.data()), end_(body.data() + body.size()) {}

  bool read(Product& product) {
    skipSpace();
    if (atEnd()) return false;
    if (*p_ == 'n') return literal("null");  // an empty record; what follows is not looked at
    if (*p_ != '{') return false;            // arrays, strings, numbers and booleans fail
    // The first value ends with the object; the rest of the body is not looked at.
    return members([&](std::string_view key) { return member(fieldOf(key), product); });
  }

 private:
  bool atEnd() const { return p_ == end_; }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool consume(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // Walks the members of the object at p_ (its opening brace) up to its closing brace, handing
  // each key to `onValue` with p_ at the member's value, which it must consume.
  template <class OnValue>
  bool members(OnValue onValue) {
    ++p_;
    skipSpace();
    if (consume('}')) return true;
    for (;;) {
      std::string_view key;
      skipSpace();
      if (!stringView(key, keyScratch_)) return false;
      skipSpace();
      if (!consume(':')) return false;
      skipSpace();
      [[maybe_unused]] const char* value = p_;
      if (atEnd() || !onValue(key)) return false;
      assert(p_ > value);
      skipSpace();
      if (consume(',')) continue;
      return consume('}');
    }
  }

  // One member's value, at p_, applied to the field that its key matched.
  bool member(Field field, Product& product) {
    if (field == Field::None) return skipValue(1);
    if (*p_ == 'n') return literal("null");  // null leaves every field as it was
    switch (field) {
      case Field::Name:
        return *p_ == '"' && string(product.name);
      case Field::Brand:
        return *p_ == '"' && string(product.brand);
      case Field::Description:
        return *p_ == '"' && string(product.description);
      case Field::Price:
        return price(product.price);
      case Field::Stock:
        return stock(product.stock);
      case Field::ID:
        return identifier(product.id);
      case Field::None:
        break;
    }
    return false;
  }

  // Unescapes the string at p_ (its opening quotation mark) into `out`, replacing each byte
  // that starts no well-formed UTF-8 sequence, and each lone or broken surrogate escape,
  // with U+FFFD.
  bool string(std::string& out) {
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
  bool escape(std::string& out) {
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

  int hex4(const char* at) const {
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
  bool stringView(std::string_view& out, std::string& scratch) {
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
  bool skipString() {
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
  bool number(NumberText& number) {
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

  // The correctly rounded nearest double; an overflow fails, an underflow gives a zero of
  // the number's sign.
  bool price(double& out) {
    NumberText text;
    if (!number(text)) return false;
    double value = 0;
    const auto result =
        std::from_chars(text.text.data(), text.text.data() + text.text.size(), value);
    if (result.ec == std::errc{}) {
      out = value;
      return true;
    }
    if (result.ec != std::errc::result_out_of_range || !belowOne(text)) return false;
    out = text.negative ? -0.0 : 0.0;
    return true;
  }

  // For a number out of the double range: true when it is tiny rather than huge, judged by
  // the decimal position of its first significant digit.
  static bool belowOne(const NumberText& text) {
    long long lead = 0;
    const std::size_t first = text.integerDigits.find_first_not_of('0');
    if (first != std::string_view::npos) {
      lead = static_cast<long long>(text.integerDigits.size() - first) - 1;
    } else {
      const std::size_t fraction = text.fractionDigits.find_first_not_of('0');
      if (fraction == std::string_view::npos) return true;  // zero, never out of range
      lead = -static_cast<long long>(fraction) - 1;
    }
    long long exponent = 0;
    for (const char digit : text.exponentDigits) {
      exponent = std::min(exponent * 10 + (digit - '0'), 1LL << 40);  // saturates harmlessly
    }
    return lead + (text.negativeExponent ? -exponent : exponent) < 0;
  }

  // A plain integer (no fraction, no exponent) in the signed 64-bit range; -0 is 0.
  bool stock(std::int64_t& out) {
    NumberText text;
    if (!number(text) || text.hasFraction || text.hasExponent) return false;
    std::int64_t value = 0;
    const auto result =
        std::from_chars(text.text.data(), text.text.data() + text.text.size(), value);
    if (result.ec != std::errc{}) return false;
    out = value;
    return true;
  }

  // The identifier forms, in order: null (handled by the caller); a value whose JSON text is
  // exactly 12 bytes, taken as the bytes; a string, or an object with a string "$oid", whose
  // text is empty (the zero identifier) or 24 hexadecimal digits.
  bool identifier(ObjectId& id) {
    const char* start = p_;
    if (!skipValue(1)) return false;
    const std::string_view raw(start, static_cast<std::size_t>(p_ - start));
    if (raw.size() == id.bytes.size()) {
      std::memcpy(id.bytes.data(), raw.data(), raw.size());
      return true;
    }
    std::string text;
    Reader value(raw);
    if (raw.front() == '"') {
      if (!value.string(text)) return false;
    } else if (raw.front() == '{') {
      if (!value.oidMember(text)) return false;
    } else {
      return false;
    }
    if (text.empty()) {
      id = ObjectId{};
      return true;
    }
    const auto parsed = parseObjectId(text);
    if (!parsed) return false;
    id = *parsed;
    return true;
  }

  // The text of the "$oid" member (key compared exactly) of the object at p_, already known
  // to be well-formed; the last such member with a string value counts.
  bool oidMember(std::string& text) {
    bool found = false;
    const bool read = members([&](std::string_view key) {
      if (key != "$oid" || *p_ != '"') return skipValue(2);
      found = true;
      return string(text);
    });
    return read && found;
  }

  // Skips one well-formed value at p_ that sits inside `depth` open containers.
  bool skipValue(int depth) {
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
              if (depth == kMaxDepth) return false;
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

  const char* p_;
  const char* end_;
  std::string keyScratch_;
  // Per open container, whether it is an object or an array: the first 64 levels in a word,
  // deeper ones (rare, and bounded by kMaxDepth) on the heap.
  void setObject(int depth, bool object) {
    if (depth < 64) {
      const std::uint64_t bit = std::uint64_t{1} << depth;
      shallow_ = object ? shallow_ | bit : shallow_ & ~bit;
      return;
    }
    if (deep_.size() <= static_cast<std::size_t>(depth - 64)) deep_.resize(depth - 64 + 1);
    deep_[depth - 64] = object;
  }
  bool isObject(int depth) const {
    return depth < 64 ? (shallow_ >> depth & 1) != 0 : deep_[depth - 64];
  }

  std::uint64_t shallow_ = 0;
  std::vector<bool> deep_;
};

}  // namespace

bool readProductJSON(std::string_view body, Product& product) {
  Reader reader(body);
  const bool read = reader.read(product);
  // Numbers out of a double's range fail the read, so a product read whole always has a JSON
  // form to be written back in.
  assert(!read || std::isfinite(product.price));
  return read;
}

}  // namespace products
