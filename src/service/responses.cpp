// The JSON response and the error response. Each body goes to the writer in one write, so
// the client gets it whole or not at all.
#include "service/responses.h"

namespace service {

void respondWithError(ResponseWriter& w, std::string_view message, int status) {
  Headers& header = w.header();
  header.remove("Content-Length");
  header.set("Content-Type", "text/plain; charset=utf-8");
  header.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.write(body);
}

void respondWithJSONText(ResponseWriter& w, int status, std::string jsonText) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  jsonText.push_back('\n');
  w.write(jsonText);
}

}  // namespace service
