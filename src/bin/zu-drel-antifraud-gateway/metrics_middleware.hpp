#pragma once
// The outermost layer of every worker's app: counts and times every request by endpoint,
// method and status, and answers the scrape of the metrics path.

#include <memory>
#include <string>
#include <unordered_set>

#include "metrics.hpp"
#include "platform/http/handler.hpp"

namespace zu_drel_antifraud_gateway::metrics {

// Every distinct path that no route names gets its own endpoint series; past this many, a
// client probing random paths would grow the registry without end, so further unrouted
// paths share the endpoint OTHER_UNROUTED_ENDPOINT.
inline constexpr std::size_t MAX_UNROUTED_ENDPOINTS = 1000;
inline constexpr std::string_view OTHER_UNROUTED_ENDPOINT = "(other unrouted path)";

// The endpoint label of a request's path; shared by all workers.
class Endpoints {
 public:
  Endpoints(std::unordered_set<std::string> routed, std::size_t max_unrouted);
  // The path itself, unless it is unrouted and the unrouted budget is spent.
  std::string_view label(std::string_view path) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Wraps `next`: a GET on `metrics_path` is answered 200 with the registry's exposition in
// place of what `next` answered; every request is counted once it has been answered.
platform::http::Handler metrics_middleware(std::shared_ptr<const HttpMetrics> metrics,
                                           std::string metrics_path, Endpoints endpoints,
                                           platform::http::Handler next);

}  // namespace zu_drel_antifraud_gateway::metrics
