// Writing the JSON text of a product and of a list. The text is compact and always the same
// for the same record: members in their fixed order, HTML-safe escapes so that a body can
// never be read as markup, and the shortest digits that read back to the same price.
#include "products/json_writer.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/text.h"
#include "products/utf8.h"

namespace products {
namespace {

// For each byte: 0 when it is written as itself, else the letter of its short escape, 'u'
// for a \u00XX escape, or 'm' for a byte of 0x80 and above, which needs a closer look.
constexpr std::array<char, 256> makeEscapeTable() {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  table['<'] = 'u';
  table['>'] = 'u';
  table['&'] = 'u';
  for (int c = 0x80; c < 0x100; ++c) table[c] = 'm';
  return table;
}
constexpr std::array<char, 256> kEscape = makeEscapeTable();

void appendUnicodeEscape(std::string& out, unsigned code) {
  using core::hexDigit;
  const char escape[6] = {'\\',
                          'u',
                          hexDigit((code >> 12) & 0xF),
                          hexDigit((code >> 8) & 0xF),
                          hexDigit((code >> 4) & 0xF),
                          hexDigit(code & 0xF)};
  out.append(escape, sizeof escape);
}

void appendString(std::string& out, std::string_view text) {
  out.push_back('"');
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  const auto end = p + text.size();
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && kEscape[*p] == 0) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;

    const char escape = kEscape[*p];
    if (escape == 'm') {
      char32_t codePoint = 0;
      const std::size_t length = utf8::decodeMultiByte(p, end, codePoint);
      if (length == 0) {
        out.append("\\ufffd");  // for this one byte; the next byte is looked at afresh
        ++p;
      } else if (codePoint == 0x2028 || codePoint == 0x2029) {
        appendUnicodeEscape(out, codePoint);
        p += length;
      } else {
        out.append(reinterpret_cast<const char*>(p), length);
        p += length;
      }
    } else if (escape == 'u') {
      appendUnicodeEscape(out, *p);
      ++p;
    } else {
      const char shortEscape[2] = {'\\', escape};
      out.append(shortEscape, 2);
      ++p;
    }
  }
  out.push_back('"');
}

// The shortest round-trip digits, in plain form for magnitudes in [1e-6, 1e21) and in
// exponent form ("1e+21", "2.5e-10") outside it.
bool appendPrice(std::string& out, double price) {
  if (!std::isfinite(price)) return false;
  if (price == 0) {
    out.append(std::signbit(price) ? "-0" : "0");
    return true;
  }
  // Scientific form gives the digits and the decimal exponent: "-d.ddde+XX".
  char scientific[32];
  const auto written = std::to_chars(scientific, scientific + sizeof scientific, price,
                                     std::chars_format::scientific);
  const char* p = scientific;
  const char* const end = written.ptr;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[20];
  std::size_t count = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  ++p;  // 'e'
  const bool negativeExponent = *p == '-';
  ++p;  // sign
  int exponent = 0;
  for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  if (negativeExponent) exponent = -exponent;

  char text[48];
  char* t = text;
  if (negative) *t++ = '-';
  const double magnitude = std::fabs(price);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    *t++ = digits[0];
    if (count > 1) {
      *t++ = '.';
      std::memcpy(t, digits + 1, count - 1);
      t += count - 1;
    }
    *t++ = 'e';
    *t++ = negativeExponent ? '-' : '+';
    t = std::to_chars(t, text + sizeof text, negativeExponent ? -exponent : exponent).ptr;
  } else if (exponent < 0) {
    // 0.000ddd: at most five zeros after the point, since the magnitude is at least 1e-6.
    assert(exponent >= -6);
    *t++ = '0';
    *t++ = '.';
    for (int zeros = -exponent - 1; zeros > 0; --zeros) *t++ = '0';
    std::memcpy(t, digits, count);
    t += count;
  } else {
    // ddd[.ddd] or ddd000: the exponent is at most 20 here.
    assert(exponent <= 20);
    const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    if (count <= whole) {
      std::memcpy(t, digits, count);
      t += count;
      for (std::size_t zeros = whole - count; zeros > 0; --zeros) *t++ = '0';
    } else {
      std::memcpy(t, digits, whole);
      t += whole;
      *t++ = '.';
      std::memcpy(t, digits + whole, count - whole);
      t += count - whole;
    }
  }
  out.append(text, static_cast<std::size_t>(t - text));
  return true;
}

bool appendProduct(std::string& out, const Product& product) {
  out.append("{\"id\":\"");
  appendObjectIdText(out, product.id);
  out.append("\",\"name\":");
  appendString(out, product.name);
  out.append(",\"brand\":");
  appendString(out, product.brand);
  out.append(",\"price\":");
  if (!appendPrice(out, product.price)) return false;
  out.append(",\"description\":");
  appendString(out, product.description);
  out.append(",\"stock\":");
  char stock[24];
  out.append(stock, std::to_chars(stock, stock + sizeof stock, product.stock).ptr);
  out.push_back('}');
  return true;
}

// Room for the fixed parts of one product's text, so that most products take one allocation.
constexpr std::size_t kProductOverhead = 128;

std::size_t estimatedSize(const Product& product) {
  return kProductOverhead + product.name.size() + product.brand.size() + product.description.size();
}

}  // namespace

bool appendJSON(std::string& out, const Product& product) {
  out.reserve(out.size() + estimatedSize(product));
  return appendProduct(out, product);
}

bool appendJSON(std::string& out, const ProductList& list) {
  if (!list) {
    out.append("null");
    return true;
  }
  std::size_t size = 2;
  for (const Product& product : *list) size += estimatedSize(product);
  out.reserve(out.size() + size);
  out.push_back('[');
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out.push_back(',');
    if (!appendProduct(out, (*list)[i])) return false;
  }
  out.push_back(']');
  return true;
}

bool ListWriter::add(const Product& product) {
  if (failed_) return false;
  // The first block grows as a short list needs; a product that would take a block past
  // kTextBlockBytes starts the next one, made as large as a block or as the product, so that
  // no block is copied to grow (unless escapes outgrow the estimate).
  const std::size_t needed = estimatedSize(product) + 1;
  if (blocks_.empty()) {
    blocks_.emplace_back().reserve(needed);
  } else if (blocks_.back().size() + needed > kTextBlockBytes) {
    blocks_.emplace_back().reserve(std::max(kTextBlockBytes, needed));
  }
  std::string& block = blocks_.back();
  const std::size_t before = block.size();
  block.push_back(size_ == 0 ? '[' : ',');
  failed_ = !appendProduct(block, product);
  if (failed_) {
    TextBlocks().swap(blocks_);  // the list has no text: its memory goes at once
    return false;
  }
  size_ += block.size() - before;
  return true;
}

std::optional<TextBlocks> ListWriter::finish() && {
  if (failed_) return std::nullopt;
  if (blocks_.empty()) return TextBlocks{"null"};
  blocks_.back().push_back(']');
  return std::move(blocks_);
}

}  // namespace products
