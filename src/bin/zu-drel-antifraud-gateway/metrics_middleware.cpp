/*
 * Wraps a worker's handler so that it answers the metrics scrape and records every request, with
 * the endpoint label taken from Endpoints. Copies of Endpoints share one State. Routed paths are
 * only read after construction, so they need no lock. Under the mutex, at most max_unrouted other
 * paths are remembered; later ones share OTHER_UNROUTED_ENDPOINT.
 */
#include "metrics_middleware.hpp"

#include <chrono>
#include <mutex>

#include "platform/http/message.hpp"

namespace zu_drel_antifraud_gateway::metrics {

struct Endpoints::State {
  std::unordered_set<std::string> routed;
  std::size_t max_unrouted;
  mutable std::mutex mutex;  // taken only for unrouted paths
  mutable std::unordered_set<std::string> unrouted;
};

Endpoints::Endpoints(std::unordered_set<std::string> routed, std::size_t max_unrouted)
    : state_(std::make_shared<State>()) {
  state_->routed = std::move(routed);
  state_->max_unrouted = max_unrouted;
}

std::string_view Endpoints::label(std::string_view path) const {
  const std::string key(path);
  // The routed set is written only in the constructor, so this lookup runs without the mutex.
  if (state_->routed.contains(key)) return path;
  std::lock_guard lock(state_->mutex);
  if (state_->unrouted.contains(key)) return path;
  // With max_unrouted 2 and /a and /b already seen, /c gets OTHER_UNROUTED_ENDPOINT, while /a
  // keeps its own label.
  if (state_->unrouted.size() >= state_->max_unrouted) return OTHER_UNROUTED_ENDPOINT;
  state_->unrouted.insert(key);
  return path;
}

platform::http::Handler metrics_middleware(std::shared_ptr<const HttpMetrics> metrics,
                                           std::string metrics_path, Endpoints endpoints,
                                           platform::http::Handler next) {
  using platform::http::Outcome;
  using platform::http::Request;
  using platform::http::Response;
  return [metrics = std::move(metrics), metrics_path = std::move(metrics_path),
          endpoints = std::move(endpoints),
          next = std::move(next)](Request& request) -> boost::asio::awaitable<Response> {
    Response response = co_await next(request);
    if (request.method == "GET" && request.path == metrics_path) {
      response = Response{200,
                          {{"content-type", std::string(platform::metrics::TEXT_CONTENT_TYPE)}},
                          metrics->registry->text()};
    }
    // Counted when the response has been written or dropped: a scrape's own count shows
    // from the next scrape on.
    request.on_complete([metrics, endpoints](const Request& done, const Outcome& outcome) {
      const double seconds = std::chrono::duration<double>(outcome.elapsed).count();
      // The label is chosen here, once the request is done, so every request that is counted,
      // answered or dropped, takes part in the unrouted bound.
      record_request(*metrics, endpoints.label(done.path), done.method, outcome.status, seconds);
    });
    co_return response;
  };
}

}  // namespace zu_drel_antifraud_gateway::metrics
