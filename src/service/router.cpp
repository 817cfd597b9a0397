// The route table. A request passes: the asterisk target, then (for every method but CONNECT)
// cleaning of the escaped path with a redirect when it was not clean, then matching by
// decoded segments against the exact routes, then the route's handler or the not-found
// answer. Routes carry no method, so the table never answers 405.
#include "service/router.h"

#include <memory>

#include "core/text.h"
#include "service/own_answers.h"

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
    const bool valid = core::percentDecode(raw, decoded, false);
    segments.push_back(valid ? std::move(decoded) : std::string(raw));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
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

void Router::handle(std::string path, Handler handler) {
  std::vector<std::string> segments = decodedSegments(path);
  routes_.push_back(Route{std::move(path), std::move(segments), std::move(handler)});
}

std::vector<std::string> Router::paths() const {
  std::vector<std::string> registered;
  for (const Route& route : routes_) registered.push_back(route.path);
  return registered;
}

Handler Router::handler() const {
  auto table = std::make_shared<const Router>(*this);
  return [table](ResponseWriter* w, Request* r) { return table->serve(w, r); };
}

core::Task<> Router::serve(ResponseWriter* writer, Request* request) const {
  ResponseWriter& w = *writer;
  const Request& r = *request;
  if (r.target == "*") {
    answerAsteriskTarget(w, r);
    co_return;
  }
  // CONNECT paths are matched as received: no cleaning and no redirect.
  if (r.method != "CONNECT") {
    const std::string cleaned = cleanPath(r.path);
    if (cleaned != r.path) {
      answerRedirect(w, r, cleaned);
      co_return;
    }
  }
  const std::vector<std::string> segments = decodedSegments(r.path);
  for (const Route& route : routes_) {
    if (route.segments == segments) {
      co_await route.handler(writer, request);
      co_return;
    }
  }
  answerNotFound(w);
}

}  // namespace service
