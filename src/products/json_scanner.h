// The JSON text scanner under the product reader: strict RFC 8259 syntax, strings unescaped
// (bytes that are not UTF-8 and lone surrogates become U+FFFD), numbers checked against the
// grammar and handed over as their parts, and any other value skipped in one pass without
// recursion: the open containers are kept in a bit set of its own, so no text can exhaust a
// thread's stack.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace products {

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

class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The byte at the scanner's position; only when not atEnd().
  char peek() const { return *p_; }
  const char* position() const { return p_; }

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

  // Walks the members of the object at the position (its opening brace) up to its closing
  // brace, handing each key to `onValue` with the position at the member's value, which it
  // must consume.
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

  // Unescapes the string at the position (its opening quotation mark) into `out`, replacing
  // each byte that starts no well-formed UTF-8 sequence, and each lone or broken surrogate
  // escape, with U+FFFD.
  bool string(std::string& out);
  // Checks a string's syntax without keeping its text.
  bool skipString();
  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number(NumberText& number);
  // Skips one well-formed value at the position that sits inside `depth` open containers.
  bool skipValue(int depth);

 private:
  // The escape at the position (its reverse solidus).
  bool escape(std::string& out);
  int hex4(const char* at) const;
  // A string at the position as a view: of the text itself when it holds no escape, else of
  // its unescaped text in `scratch`. Used for keys, which are only compared.
  bool stringView(std::string_view& out, std::string& scratch);
  // Per open container, whether it is an object or an array: the first 64 levels in a word,
  // deeper ones (rare, and bounded by kMaxJsonDepth) on the heap.
  void setObject(int depth, bool object);
  bool isObject(int depth) const;

  const char* p_;
  const char* end_;
  std::string keyScratch_;
  std::uint64_t shallow_ = 0;
  std::vector<bool> deep_;
};

}  // namespace products
