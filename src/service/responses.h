// The two forms of every answer with a body: the JSON response and the error response.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "service/http.h"

namespace service {

// Error response: plain-text message plus a line feed, with "X-Content-Type-Options: nosniff".
void respondWithError(ResponseWriter& w, std::string_view message, int status);

// JSON response of already-encoded text; the line feed is added to the text itself.
void respondWithJSONText(ResponseWriter& w, int status, std::string jsonText);

// The JSON text of any payload for which `bool appendJSON(std::string&, const Payload&)` is
// found by argument-dependent lookup (the products folder provides it for its records), or
// nullopt when it has none (a stored price that is not a finite number). The payload is
// handed over and freed as soon as its text exists, so that a large answer is not held twice
// while it is written.
template <class Payload>
  requires(!std::is_lvalue_reference_v<Payload>)
std::optional<std::string> jsonTextOf(Payload&& payload) {
  std::string text;
  const Payload owned = std::move(payload);
  if (!appendJSON(text, owned)) return std::nullopt;
  return text;
}

// JSON response of such a payload. It is encoded before anything is written: when it cannot
// be, nothing is written and the result is false, so that the caller answers with its own
// failure instead of a success status with an empty body.
template <class Payload>
  requires(!std::is_lvalue_reference_v<Payload>)
[[nodiscard]] bool respondWithJSON(ResponseWriter& w, int status, Payload&& payload) {
  std::optional<std::string> text = jsonTextOf(std::move(payload));
  if (!text) return false;
  respondWithJSONText(w, status, std::move(*text));
  return true;
}

}  // namespace service
