// Request heads, read the way a careful HTTP/1.1 server reads them: strict where leniency
// lets two parsers disagree about where a message ends (framing, field names), lenient only
// where the standard allows it (a line feed alone ends a line; empty lines before the request
// line are skipped).
#include "service/request_head.h"

#include <cstring>

#include "core/text.h"

namespace service {
namespace {

// Bytes of a host and port: unreserved, sub-delims, ':' and '[' ']' of IP literals, and '%'
// of escapes and zone identifiers.
bool isHostChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("-._~!$&'()*+,;=:[]%", c) != nullptr && c != '\0';
}

bool validHost(std::string_view host) {
  for (const char c : host) {
    if (!isHostChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool validPercentEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (s.size() - i < 3 || core::hexValue(s[i + 1]) < 0 || core::hexValue(s[i + 2]) < 0)
      return false;
    i += 2;
  }
  return true;
}

// Splits a target into path and query. Origin form "/path?query", absolute form
// "scheme://authority/path?query", authority form (CONNECT only) and "*" are accepted.
bool splitTarget(std::string_view method, std::string_view target, RequestHead& out) {
  for (const char c : target) {
    if (core::isControl(static_cast<unsigned char>(c))) return false;
  }
  if (target == "*") {
    out.path.clear();
    return true;
  }
  std::string_view rest = target;
  if (rest.front() != '/') {
    if (method == "CONNECT") {
      // Authority form: host and port, nothing else.
      if (!validHost(rest)) return false;
      out.path.clear();
      return true;
    }
    // Absolute form: scheme "://" authority, then the path.
    const std::size_t schemeEnd = rest.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) return false;
    for (std::size_t i = 0; i < schemeEnd; ++i) {
      const char c = rest[i];
      const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alpha && (i == 0 || !(core::isDigit(c) || c == '+' || c == '-' || c == '.')))
        return false;
    }
    rest.remove_prefix(schemeEnd + 3);
    const std::size_t authorityEnd = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, authorityEnd);
    if (!validHost(authority.substr(authority.find('@') + 1))) return false;
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  }
  const std::size_t question = rest.find('?');
  const std::string_view path = rest.substr(0, question);
  // A path is made of characters and %HH escapes; a broken escape makes the target invalid.
  if (!validPercentEscapes(path)) return false;
  out.path.assign(path);
  if (question != std::string_view::npos) out.rawQuery.assign(rest.substr(question + 1));
  return true;
}

// "HTTP/" DIGIT "." DIGIT: one digit each, so "HTTP/1.10" is malformed, not a newer 1.x.
bool parseVersion(std::string_view version, RequestHead& out) {
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.') return false;
  if (!core::isDigit(version[5]) || !core::isDigit(version[7])) return false;
  out.versionMajor = version[5] - '0';
  out.versionMinor = version[7] - '0';
  return true;
}

Refusal parseRequestLine(std::string_view line, RequestHead& out) {
  // Exactly: method SP target SP version. Runs of spaces are not accepted.
  const std::size_t firstSpace = line.find(' ');
  if (firstSpace == std::string_view::npos || firstSpace == 0) return Refusal::BadRequest;
  const std::size_t secondSpace = line.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos || secondSpace == firstSpace + 1) {
    return Refusal::BadRequest;
  }
  const std::string_view method = line.substr(0, firstSpace);
  const std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  const std::string_view version = line.substr(secondSpace + 1);
  for (const char c : method) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return Refusal::BadRequest;
  }
  if (!parseVersion(version, out)) return Refusal::BadRequest;
  if (!splitTarget(method, target, out)) return Refusal::BadRequest;
  out.method.assign(method);
  out.target.assign(target);
  return Refusal::None;
}

bool isConnectionPreface(const RequestHead& head) {
  return head.method == "PRI" && head.target == "*" && head.versionMajor == 2 &&
         head.versionMinor == 0;
}

// What the checks after the fields need of them, gathered as each line is read: the stored
// fields are not walked again.
struct FieldFacts {
  int hosts = 0;
  std::string_view host;  // the last Host value
  bool haveTransferCoding = false;
  std::string transferCoding;  // every Transfer-Encoding value, joined by commas
  bool haveLength = false;
  std::string lengths;  // every Content-Length value, joined by commas
  bool haveExpectation = false;
  bool continueExpected = false;
};

void noteField(std::string_view name, std::string_view value, FieldFacts& facts, RequestHead& out) {
  if (core::equalsIgnoringCase(name, "Host")) {
    ++facts.hosts;
    facts.host = value;
  } else if (core::equalsIgnoringCase(name, "Transfer-Encoding")) {
    if (facts.haveTransferCoding) facts.transferCoding.push_back(',');
    facts.transferCoding.append(value);
    facts.haveTransferCoding = true;
  } else if (core::equalsIgnoringCase(name, "Content-Length")) {
    if (facts.haveLength) facts.lengths.push_back(',');
    facts.lengths.append(value);
    facts.haveLength = true;
  } else if (core::equalsIgnoringCase(name, "Expect")) {
    core::forEachListElement(value, [&](std::string_view element) {
      facts.haveExpectation = true;
      if (core::equalsIgnoringCase(element, "100-continue")) facts.continueExpected = true;
    });
  } else if (core::equalsIgnoringCase(name, "Connection")) {
    core::forEachListElement(value, [&](std::string_view element) {
      if (core::equalsIgnoringCase(element, "close")) out.closeRequested = true;
      if (core::equalsIgnoringCase(element, "keep-alive")) out.keepAliveRequested = true;
    });
  }
}

Refusal parseHeaderLine(std::string_view line, FieldFacts& facts, RequestHead& out) {
  // A line that begins with whitespace continues the previous one (obsolete line folding):
  // refused rather than joined.
  if (core::isBlank(line.front())) return Refusal::BadRequest;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return Refusal::BadRequest;
  const std::string_view name = line.substr(0, colon);
  // Also refuses whitespace between the name and the colon.
  if (name.empty()) return Refusal::InvalidHeaderName;
  for (const char c : name) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return Refusal::InvalidHeaderName;
  }
  const std::string_view value = core::trimBlanks(line.substr(colon + 1));
  for (const char c : value) {
    if (c != '\t' && core::isControl(static_cast<unsigned char>(c)))
      return Refusal::InvalidHeaderValue;
  }
  out.headers.add(name, value);
  noteField(name, value, facts, out);
  return Refusal::None;
}

Refusal checkHost(const FieldFacts& facts, const RequestHead& out) {
  const bool atLeast11 = core::atLeastHttp11(out.versionMajor, out.versionMinor);
  if (facts.hosts == 0) {
    if (atLeast11 && out.method != "CONNECT" && !isConnectionPreface(out)) {
      return Refusal::MissingHost;
    }
    return Refusal::None;
  }
  // More than one Host leaves the intended host ambiguous.
  if (facts.hosts > 1) return Refusal::BadRequest;
  return validHost(facts.host) ? Refusal::None : Refusal::MalformedHost;
}

Refusal checkFraming(const FieldFacts& facts, RequestHead& out) {
  if (facts.haveTransferCoding) {
    // An HTTP/1.0 message with a transfer coding has faulty framing.
    if (out.versionMajor == 1 && out.versionMinor == 0) return Refusal::BadRequest;
    int codings = 0;
    bool chunked = false;
    core::forEachListElement(facts.transferCoding, [&](std::string_view coding) {
      ++codings;
      chunked = core::equalsIgnoringCase(coding, "chunked");
    });
    // Only "chunked" alone is implemented ("identity" is no longer a transfer coding).
    if (codings != 1 || !chunked) return Refusal::UnsupportedTransferEncoding;
    // Both framings at once is how requests are smuggled past a proxy: refused.
    if (facts.haveLength) return Refusal::BadRequest;
    out.framing = BodyFraming::Chunked;
    return Refusal::None;
  }
  if (!facts.haveLength) return Refusal::None;
  // Repeated lengths are accepted only when they all agree.
  bool valid = true;
  bool first = true;
  std::uint64_t length = 0;
  std::string_view rest = facts.lengths;
  while (valid) {
    const std::size_t comma = rest.find(',');
    const std::string_view element = core::trimBlanks(rest.substr(0, comma));
    std::uint64_t value = 0;
    if (element.empty() || element.size() > 18) valid = false;
    for (const char c : element) {
      if (!core::isDigit(c)) valid = false;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (valid && !first && value != length) valid = false;
    length = value;
    first = false;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!valid) return Refusal::BadRequest;
  out.contentLength = length;
  out.framing = length > 0 ? BodyFraming::Length : BodyFraming::None;
  return Refusal::None;
}

Refusal checkExpectation(const FieldFacts& facts, RequestHead& out) {
  if (facts.haveExpectation && !facts.continueExpected) return Refusal::ExpectationFailed;
  out.expectContinue = facts.continueExpected;
  return Refusal::None;
}

}  // namespace

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::size_t findHeadEnd(std::string_view buffered, HeadScan& scan) {
  // Lines end with a line feed, with or without a carriage return before it. Empty lines
  // before the request line are skipped; the first empty line after it closes the head.
  std::size_t lineStart = scan.scanFrom;
  while (lineStart < buffered.size()) {
    const void* found = std::memchr(buffered.data() + lineStart, '\n', buffered.size() - lineStart);
    if (found == nullptr) break;
    const std::size_t lineEnd = static_cast<const char*>(found) - buffered.data();
    const std::size_t length = lineEnd - lineStart;
    const bool empty = length == 0 || (length == 1 && buffered[lineStart] == '\r');
    lineStart = lineEnd + 1;
    if (!empty) {
      scan.requestLineSeen = true;
    } else if (scan.requestLineSeen) {
      scan = HeadScan();
      return lineEnd + 1;
    }
  }
  scan.scanFrom = lineStart;
  return 0;
}

Refusal parseRequestHead(std::string_view head, RequestHead& out) {
  out = RequestHead();
  bool requestLineSeen = false;
  FieldFacts facts;
  Refusal lineFault = Refusal::None;
  while (!head.empty()) {
    const std::size_t newline = head.find('\n');
    std::string_view line = head.substr(0, newline);
    head.remove_prefix(newline == std::string_view::npos ? head.size() : newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!requestLineSeen) {
      if (line.empty()) continue;
      requestLineSeen = true;
      if (const Refusal refusal = parseRequestLine(line, out); refusal != Refusal::None) {
        return refusal;
      }
      if (out.versionMajor != 1 && !isConnectionPreface(out)) return Refusal::UnsupportedVersion;
      // Stored, the fields take at most the bytes left of the head (and a line feed, should
      // its last line have none): room for them at once rather than a doubling text.
      out.headers.reserve(head.size() + 1);
      continue;
    }
    if (line.empty()) break;
    lineFault = parseHeaderLine(line, facts, out);
    if (lineFault != Refusal::None) return lineFault;
  }
  if (!requestLineSeen) return Refusal::BadRequest;
  if (const Refusal refusal = checkHost(facts, out); refusal != Refusal::None) return refusal;
  if (const Refusal refusal = checkFraming(facts, out); refusal != Refusal::None) return refusal;
  return checkExpectation(facts, out);
}

}  // namespace service
