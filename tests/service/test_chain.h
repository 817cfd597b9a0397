// The server layer as the socket tests run it: the service's chain with test routes that answer
// in each framing, a server of it per test, and the Date header made comparable.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "service/cors.h"
#include "service/http_server.h"
#include "service/responses.h"
#include "service/router.h"
#include "socket_client.h"

namespace service {

// The Date header varies: checked for its form ("Sun, 06 Nov 1994 08:49:37 GMT"), then
// replaced by "Date: D".
inline std::string withoutDate(const std::string& response) {
  const std::size_t start = response.find("\r\nDate: ");
  if (start == std::string::npos) return response;
  const std::size_t valueStart = start + 8;
  const std::size_t end = response.find("\r\n", valueStart);
  const std::string value = response.substr(valueStart, end - valueStart);
  const std::string shape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  bool matches = value.size() == shape.size();
  for (std::size_t i = 0; matches && i < shape.size(); ++i) {
    const char c = value[i];
    if (shape[i] == 'A') matches = c >= 'A' && c <= 'Z';
    else if (shape[i] == 'a') matches = c >= 'a' && c <= 'z';
    else if (shape[i] == '0') matches = c >= '0' && c <= '9';
    else matches = c == shape[i];
  }
  if (!matches) return response;
  return response.substr(0, valueStart) + "D" + response.substr(end);
}

// The service's own chain with test routes that answer in each framing.
inline Handler testChain() {
  Router router;
  router.handle("/json", [](ResponseWriter& w, Request& r) {
    // ?N: a JSON body of N bytes, line feed included.
    const std::size_t size = std::stoul(r.rawQuery);
    const std::string text = "\"" + std::string(size - 3, 'x') + "\"";
    respondWithJSONText(w, 200, text);
  });
  router.handle("/missing",
                [](ResponseWriter& w, Request&) { respondWithError(w, "Product not found", 404); });
  router.handle("/nocontent", [](ResponseWriter& w, Request&) {
    w.writeHeader(204);
    EXPECT_FALSE(w.write("x"));
  });
  router.handle("/nothing", [](ResponseWriter&, Request&) {});
  router.handle("/echo", [](ResponseWriter* w, Request* r) -> core::Task<> {
    // ?N: a body limit of N bytes instead of 1 MiB.
    const std::size_t limit = r->rawQuery.empty() ? std::size_t{1} << 20 : std::stoul(r->rawQuery);
    std::string body;
    const BodyRead read = co_await r->readBody(&body, limit);
    if (read != BodyRead::Complete) {
      respondWithError(*w, read == BodyRead::TooLarge ? "too large" : "failed", 400);
      co_return;
    }
    w->header().set("Content-Type", "text/plain");
    w->write("[" + body + "]");
  });
  router.handle("/lateread", [](ResponseWriter* w, Request* r) -> core::Task<> {
    // The head goes out with the first long write; the unread body is the loop's to drop then.
    w->write(std::string(3000, 'a'));
    std::string body;
    const BodyRead read = co_await r->readBody(&body, 1 << 20);
    w->write(read == BodyRead::Failed ? "|failed" : "|read " + body);
  });
  router.handle("/ignore", [](ResponseWriter& w, Request&) { w.write("ignored"); });
  router.handle("/late", [](ResponseWriter& w, Request&) {
    w.header().set("X-Before", "1");
    w.writeHeader(200);
    w.header().set("X-After", "1");
  });
  router.handle("/throw", [](ResponseWriter& w, Request&) {
    w.write("partial");
    throw std::runtime_error("boom in handler");
  });
  return enableCORS(router.handler());
}

class ServerTest : public ::testing::Test {
 protected:
  TestServer server{testChain()};
  int port() const { return server.port(); }
};

inline const std::string kCors =
    "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, POST, PUT, DELETE, "
    "OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type, Authorization\r\n";

inline const std::string kGet11 = " HTTP/1.1\r\nHost: a\r\n\r\n";

}  // namespace service
