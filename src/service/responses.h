// The two forms of every answer with a body: the JSON response and the error response.
#pragma once

#include <string>
#include <string_view>

#include "service/http.h"

namespace service {

// Error response: plain-text message plus a line feed, with "X-Content-Type-Options: nosniff".
void respondWithError(ResponseWriter& w, std::string_view message, int status);

// JSON response of already-encoded text. `jsonText` is nullptr when encoding failed: the
// client then gets the status with an empty body, never a cut-off one.
void respondWithJSONText(ResponseWriter& w, int status, const std::string* jsonText);

// JSON response of any payload for which `bool appendJSON(std::string&, const Payload&)` is
// found by argument-dependent lookup (the products folder provides it for its records).
template <class Payload>
void respondWithJSON(ResponseWriter& w, int status, const Payload& payload) {
  std::string text;
  const bool encoded = appendJSON(text, payload);
  respondWithJSONText(w, status, encoded ? &text : nullptr);
}

}  // namespace service
