#pragma once
// The outermost layer of every worker's app: counts and times every request by endpoint,
// method and status, and answers the scrape of the metrics path.

#include <memory>
#include <string>

#include "metrics/metrics.hpp"
#include "platform/http/handler.hpp"

namespace zu_drel_antifraud_gateway::metrics {

// Wraps `next`: a GET on `metrics_path` is answered 200 with the registry's exposition in
// place of what `next` answered; every request is counted once it has been answered, by its
// path and method within the families' label limits.
platform::http::Handler metrics_middleware(std::shared_ptr<const HttpMetrics> metrics,
                                           std::string metrics_path, platform::http::Handler next);

}  // namespace zu_drel_antifraud_gateway::metrics
