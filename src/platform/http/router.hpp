#pragma once
// Routing by exact path and method.
//
//   Router router;
//   router.route_any("/live", liveness).route("/api/v3/message", "POST", message_v3);
//   Handler app = std::move(router).handler();
//
// A path that no route names is answered 404, a named path with a method none of its routes
// takes 405, both with an empty body. Routes are tried in the order they were added.
//
// Matching is exact, so the route pattern that matched a request is its path: middleware that
// labels requests by route uses Request::path.

#include <string>
#include <vector>

#include "platform/http/handler.hpp"

namespace platform::http {

class Router {
 public:
  // Requests for `path` with `method` (compared exactly, "GET" is not "get").
  Router& route(std::string path, std::string method, Handler handler);
  // Requests for `path` with any method.
  Router& route_any(std::string path, Handler handler);

  // The handler that dispatches to the routes.
  Handler handler() &&;

 private:
  struct Route {
    std::string path;
    std::string method;  // empty: any method
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace platform::http
