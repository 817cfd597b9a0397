#include "service/cors.h"

#include <utility>

namespace service {

Handler enableCORS(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    Headers& header = w.header();
    header.set("Access-Control-Allow-Origin", "*");
    header.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    header.set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    // Upper case only: a method of "options" is an ordinary request for the route table.
    if (r.method == "OPTIONS") {
      w.writeHeader(200);
      return;
    }
    next(w, r);
  };
}

}  // namespace service
