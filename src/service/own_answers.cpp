// Every answer the HTTP layer writes itself, whatever handler is installed: the refusals of
// heads it cannot serve, 417, the answer to "OPTIONS *", the route table's 404, 301 and its
// refusal of the asterisk target, and the cross-origin pre-flight. One named helper per kind,
// so that the code that decides says which answer, not how it is framed.
#include "service/own_answers.h"

#include "core/text.h"
#include "service/responses.h"

namespace service {
namespace {

// Escaping of a path in a URL: these bytes stand as they are, every other becomes %HH.
bool pathByteStays(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // '%' and '?' are not in this list, so a literal percent sign becomes %25 and a question mark in
  // the path %3F, which keeps it from starting a query.
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Works byte by byte on a path not yet escaped: "/a b" becomes "/a%20b", and a two-byte UTF-8
// letter becomes two escapes. Running it over its own result would escape the percent signs again.
std::string escapePath(std::string_view path) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(path.size());
  for (const char ch : path) {
    // Unsigned, so that c >> 4 stays within 0 to 15 as an index for bytes from 0x80 up.
    const auto c = static_cast<unsigned char>(ch);
    if (pathByteStays(c)) {
      escaped.push_back(ch);
    } else {
      escaped.push_back('%');
      escaped.push_back(kUpperHex[c >> 4]);
      escaped.push_back(kUpperHex[c & 15]);
    }
  }
  return escaped;
}

// Leaves ASCII alone, '%' included, so a target that is already escaped is not escaped twice.
// After escapePath() only the query can still hold bytes for it to change.
std::string hexEscapeNonASCII(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      escaped.push_back(ch);
    } else {
      escaped.push_back('%');
      escaped.push_back(core::hexDigit(c >> 4));
      escaped.push_back(core::hexDigit(c & 15));
    }
  }
  return escaped;
}

// Makes text fit for a quoted attribute as well as for element content: "x=1&y=2" becomes
// "x=1&amp;y=2". One pass over the input means the ampersands it writes are not escaped again.
std::string htmlEscape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&#34;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped.push_back(c);
    }
  }
  return escaped;
}

}  // namespace

std::string_view refusalAnswer(Refusal refusal) {
// Starts with the line break that ends the status line and finishes with the empty line before the
// body. No Content-Length is sent, so the body's end is the close of the connection, which has to
// follow.
#define SERVICE_REFUSAL_HEADERS \
  "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
// Puts the same words in the status line and the body. For a missing Host the status line is
// "HTTP/1.1 400 Bad Request: missing required Host header" and the body is that text from "400"
// on. The arguments must be string literals, as they are joined at compile time.
#define SERVICE_STATUS_TEXT(code, reason, text) \
  "HTTP/1.1 " code " " reason ": " text SERVICE_REFUSAL_HEADERS code " " reason ": " text
  switch (refusal) {
    case Refusal::HeadTooLarge:
      return "HTTP/1.1 431 Request Header Fields Too Large" SERVICE_REFUSAL_HEADERS
             "431 Request Header Fields Too Large";
    case Refusal::UnsupportedTransferEncoding:
      return "HTTP/1.1 501 Not Implemented" SERVICE_REFUSAL_HEADERS "Unsupported transfer encoding";
    case Refusal::UnsupportedVersion:
      return SERVICE_STATUS_TEXT("505", "HTTP Version Not Supported",
                                 "unsupported protocol version");
    case Refusal::MissingHost:
      return SERVICE_STATUS_TEXT("400", "Bad Request", "missing required Host header");
    case Refusal::MalformedHost:
      return SERVICE_STATUS_TEXT("400", "Bad Request", "malformed Host header");
    case Refusal::InvalidHeaderName:
      return SERVICE_STATUS_TEXT("400", "Bad Request", "invalid header name");
    case Refusal::InvalidHeaderValue:
      return SERVICE_STATUS_TEXT("400", "Bad Request", "invalid header value");
    case Refusal::BadRequest:
      return "HTTP/1.1 400 Bad Request" SERVICE_REFUSAL_HEADERS "400 Bad Request";
    // These two have no fixed bytes and give an empty view. They are named instead of left to a
    // default, so that a compiler that checks enum switches can point out a new Refusal without an
    // answer here.
    case Refusal::None:
    case Refusal::ExpectationFailed:
      break;
  }
  return {};
#undef SERVICE_STATUS_TEXT
#undef SERVICE_REFUSAL_HEADERS
}

void answerExpectationFailed(ResponseWriter& w) {
  // A client whose expectation failed may send its body or hold it back, so what follows on the
  // connection could not be read reliably as a next request.
  w.header().set("Connection", "close");
  w.writeHeader(417);
}

void answerServerWideOptions(ResponseWriter& w) { w.writeHeader(200); }

void answerAsteriskTarget(ResponseWriter& w, const Request& r) {
  // An HTTP/1.0 connection closes by default, so only later versions need to be told.
  if (core::atLeastHttp11(r.versionMajor, r.versionMinor)) w.header().set("Connection", "close");
  w.writeHeader(400);
}

void answerNotFound(ResponseWriter& w) { respondWithError(w, "404 page not found", 404); }

// With path "/a b" and query "x=1&y=2" the target is "/a%20b?x=1&y=2". The query is appended as
// the client sent it; each use of the target then applies the escaping it needs, for the header or
// for HTML.
void answerRedirect(ResponseWriter& w, const Request& r, std::string_view cleanedPath) {
  std::string target = escapePath(cleanedPath);
  if (!r.rawQuery.empty()) {
    target.push_back('?');
    target.append(r.rawQuery);
  }
  Headers& header = w.header();
  header.set("Location", hexEscapeNonASCII(target));
  const bool getOrHead = r.method == "GET" || r.method == "HEAD";
  // HEAD gets the Content-Type that GET would, but no body; other methods get the status and
  // Location without either.
  if (getOrHead) header.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(301);
  if (r.method == "GET") {
    w.write("<a href=\"" + htmlEscape(target) + "\">Moved Permanently</a>.\n\n");
  }
}

void answerPreflight(ResponseWriter& w) { w.writeHeader(200); }

}  // namespace service
