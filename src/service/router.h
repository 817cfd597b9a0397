// The route table: exact paths, path cleaning with redirects, and the not-found answer.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/http.h"

namespace service {

class Router {
 public:
  // Registers `handler` for the exact path `path` (for example "/create").
  void handle(std::string path, Handler handler);

  // The paths registered, in their order.
  std::vector<std::string> paths() const;

  // The route table as one handler; it keeps its own copy of the routes registered so far.
  Handler handler() const;

  core::Task<> serve(ResponseWriter* writer, Request* request) const;

 private:
  struct Route {
    std::string path;
    std::vector<std::string> segments;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// Lexical cleaning of an escaped path: "/" in front, runs of "/" joined, "." and ".." resolved,
// and a trailing "/" kept when the path had one.
std::string cleanPath(std::string_view path);

}  // namespace service
