/*
 * Builds a handler that sends each request to the first route whose path equals Request::path and
 * whose method matches or is empty; if none matches, it answers 404, or 405 when the path is
 * named.
 */
#include "platform/http/router.hpp"

#include <memory>

namespace platform::http {
namespace {

boost::asio::awaitable<Response> empty_response(unsigned status) {
  co_return Response{.status = status};
}

}  // namespace

Router& Router::route(std::string path, std::string method, Handler handler) {
  routes_.push_back({std::move(path), std::move(method), std::move(handler)});
  return *this;
}

Router& Router::route_any(std::string path, Handler handler) {
  return route(std::move(path), "", std::move(handler));
}

Handler Router::handler() && {
  // The routes move into one immutable shared vector, so copies of the handler share them and the
  // Router is left empty.
  return [routes = std::make_shared<const std::vector<Route>>(std::move(routes_))](
             Request& request) -> boost::asio::awaitable<Response> {
    bool path_known = false;
    for (const Route& route : *routes) {
      if (route.path != request.path) continue;
      if (route.method.empty() || route.method == request.method) return route.handler(request);
      path_known = true;
    }
    return empty_response(path_known ? 405 : 404);
  };
}

}  // namespace platform::http
