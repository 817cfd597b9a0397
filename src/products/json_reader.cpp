// Reading one product from a request body. The reader takes the first JSON value of the
// body and ignores whatever follows it; the value must be strict RFC 8259 text. It works in
// one pass without recursion: the only nesting it follows itself is the product object and an
// identifier object inside it, and every other value is skipped by an iterative scanner that
// keeps its open containers in a bit set of its own, so no body can exhaust a thread's stack.
//
// The read fails as a whole: on a syntax error, a value of the wrong type or an unusable
// identifier it stops at once, and the caller drops the record.
#include "products/json_reader.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "products/json_scanner.h"
#include "products/record_fields.h"
#include "products/unicode_case.h"

namespace products {
namespace {

constexpr FieldKey kJsonKeys[] = {
    {"id", Field::ID},
    {"name", Field::Name},
    {"brand", Field::Brand},
    {"price", Field::Price},
    {"description", Field::Description},
    {"stock", Field::Stock},
};

Field fieldOf(std::string_view key) { return findField(key, kJsonKeys, matchesUnderFolding); }

class Reader {
 public:
  explicit Reader(std::string_view body) : scan_(body) {}

  bool read(Product& product) {
    scan_.skipSpace();
    if (scan_.atEnd()) return false;
    if (scan_.peek() == 'n')
      return scan_.literal("null");         // an empty record; the rest is not looked at
    if (scan_.peek() != '{') return false;  // arrays, strings, numbers and booleans fail
    // The first value ends with the object; the rest of the body is not looked at.
    return scan_.members([&](std::string_view key) { return member(fieldOf(key), product); });
  }

 private:
  // One member's value, at the scanner's position, applied to the field that its key matched.
  bool member(Field field, Product& product) {
    if (field == Field::None) return scan_.skipValue(1);
    if (scan_.peek() == 'n') return scan_.literal("null");  // null leaves every field as it was
    switch (field) {
      case Field::Name:
        return scan_.peek() == '"' && scan_.string(product.name);
      case Field::Brand:
        return scan_.peek() == '"' && scan_.string(product.brand);
      case Field::Description:
        return scan_.peek() == '"' && scan_.string(product.description);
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

  // The correctly rounded nearest double; an overflow fails, an underflow gives a zero of
  // the number's sign.
  bool price(double& out) {
    NumberText text;
    if (!scan_.number(text)) return false;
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
    if (!scan_.number(text) || text.hasFraction || text.hasExponent) return false;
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
    const char* start = scan_.position();
    if (!scan_.skipValue(1)) return false;
    const std::string_view raw(start, static_cast<std::size_t>(scan_.position() - start));
    if (raw.size() == id.bytes.size()) {
      std::memcpy(id.bytes.data(), raw.data(), raw.size());
      return true;
    }
    std::string text;
    Reader value(raw);
    if (raw.front() == '"') {
      if (!value.scan_.string(text)) return false;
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

  // The text of the "$oid" member (key compared exactly) of the object at the position, already
  // known to be well-formed; the last such member with a string value counts.
  bool oidMember(std::string& text) {
    bool found = false;
    const bool read = scan_.members([&](std::string_view key) {
      if (key != "$oid" || scan_.peek() != '"') return scan_.skipValue(2);
      found = true;
      return scan_.string(text);
    });
    return read && found;
  }

  JsonScanner scan_;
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
