// The route table. A request passes: the asterisk target, then (for every method but CONNECT)
// cleaning of the escaped path with a redirect when it was not clean, then matching by
// decoded segments against the exact routes, then the route's handler or the not-found
// answer. Routes carry no method, so the table never answers 405.
#include "service/router.h"

#include <memory>

#include "service/responses.h"
#include "service/text.h"

namespace service {
namespace {

// Splits at "/" after the leading one and percent-decodes each segment; a segment whose
// escapes cannot be decoded stays as it is. A decoded "/" stays inside its segment.
std::vector<std::string> decodedSegments(std::string_view path) {
  std::vector<std::string> segments;
  if (path.empty() || path.front() != '/') return segments;
  path.remove_prefix(1);
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view raw = path.substr(0, slash);
    std::string decoded;
    const bool valid = percentDecode(raw, decoded, false);
    segments.push_back(valid ? std::move(decoded) : std::string(raw));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// Escaping of a path in a URL: these bytes stand as they are, every other becomes %HH.
bool pathByteStays(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ',':
    case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

std::string escapePath(std::string_view path) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(path.size());
  for (const char ch : path) {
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

std::string hexEscapeNonASCII(std::string_view text) {
  static constexpr char kLowerHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      escaped.push_back(ch);
    } else {
      escaped.push_back('%');
      escaped.push_back(kLowerHex[c >> 4]);
      escaped.push_back(kLowerHex[c & 15]);
    }
  }
  return escaped;
}

std::string htmlEscape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&#34;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped.push_back(c);
    }
  }
  return escaped;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  if (path.front() != '/') {
    rooted = "/";
    rooted.append(path);
    path = rooted;
  }
  // Lexical cleaning over the segments; the result starts with "/" and ends with one only when
  // it is the root.
  std::vector<std::string_view> kept;
  std::string_view rest = path.substr(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string cleaned;
  cleaned.reserve(path.size());
  for (const std::string_view segment : kept) {
    cleaned.push_back('/');
    cleaned.append(segment);
  }
  if (cleaned.empty()) return "/";
  if (path.back() == '/') cleaned.push_back('/');
  return cleaned;
}

void redirectTo(ResponseWriter& w, const Request& r, std::string_view cleanedPath) {
  std::string target = escapePath(cleanedPath);
  if (!r.rawQuery.empty()) {
    target.push_back('?');
    target.append(r.rawQuery);
  }
  Headers& header = w.header();
  header.set("Location", hexEscapeNonASCII(target));
  const bool getOrHead = r.method == "GET" || r.method == "HEAD";
  if (getOrHead) header.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(301);
  if (r.method == "GET") {
    w.write("<a href=\"" + htmlEscape(target) + "\">Moved Permanently</a>.\n\n");
  }
}

void Router::handle(std::string path, Handler handler) {
  routes_.push_back(Route{decodedSegments(path), std::move(handler)});
}

Handler Router::handler() const {
  auto table = std::make_shared<const Router>(*this);
  return [table](ResponseWriter& w, Request& r) { table->serve(w, r); };
}

void Router::serve(ResponseWriter& w, Request& r) const {
  if (r.target == "*") {
    if (atLeastHttp11(r.versionMajor, r.versionMinor)) {
      w.header().set("Connection", "close");
    }
    w.writeHeader(400);
    return;
  }
  // CONNECT paths are matched as received: no cleaning and no redirect.
  if (r.method != "CONNECT") {
    const std::string cleaned = cleanPath(r.path);
    if (cleaned != r.path) {
      redirectTo(w, r, cleaned);
      return;
    }
  }
  const std::vector<std::string> segments = decodedSegments(r.path);
  for (const Route& route : routes_) {
    if (route.segments == segments) {
      route.handler(w, r);
      return;
    }
  }
  respondWithError(w, "404 page not found", 404);
}

}  // namespace service
