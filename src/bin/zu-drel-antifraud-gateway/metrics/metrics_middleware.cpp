#include "metrics/metrics_middleware.hpp"

#include <chrono>

#include "platform/http/message.hpp"

namespace zu_drel_antifraud_gateway::metrics {

platform::http::Handler metrics_middleware(std::shared_ptr<const HttpMetrics> metrics,
                                           std::string metrics_path, platform::http::Handler next) {
  using platform::http::Outcome;
  using platform::http::Request;
  using platform::http::Response;
  return [metrics = std::move(metrics), metrics_path = std::move(metrics_path),
          next = std::move(next)](Request& request) -> boost::asio::awaitable<Response> {
    Response response = co_await next(request);
    if (request.method == "GET" && request.path == metrics_path) {
      response = Response{200,
                          {{"content-type", std::string(platform::metrics::TEXT_CONTENT_TYPE)}},
                          metrics->registry->text()};
    }
    // Counted when the response has been written or dropped: a scrape's own count shows
    // from the next scrape on. The session calls the observer while this handler, which
    // holds the metrics, still lives; a bare pointer spares a counted copy per request.
    request.on_complete([metrics = metrics.get()](const Request& done, const Outcome& outcome) {
      const double seconds = std::chrono::duration<double>(outcome.elapsed).count();
      record_request(*metrics, done.path, done.method, outcome.status, seconds);
    });
    co_return response;
  };
}

}  // namespace zu_drel_antifraud_gateway::metrics
