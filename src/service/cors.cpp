// The cross-origin layer: its three headers go on every answer of the handler chain, and every
// OPTIONS request is answered as a pre-flight without reaching the route table.
#include "service/cors.h"

#include <memory>
#include <utility>

#include "service/own_answers.h"

namespace service {

Handler enableCORS(Handler next) {
  auto inner = std::make_shared<const Handler>(std::move(next));
  return [inner](ResponseWriter* w, Request* r) -> core::Task<> {
    Headers& header = w->header();
    header.set("Access-Control-Allow-Origin", "*");
    header.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    header.set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    // Upper case only: a method of "options" is an ordinary request for the route table.
    if (r->method == "OPTIONS") {
      answerPreflight(*w);
      co_return;
    }
    co_await (*inner)(w, r);
  };
}

}  // namespace service
