/*
 * Builds the HTTP handler for one worker: two health routes and three POST message routes, wrapped
 * in access logging and then in the metrics middleware. make_app creates one WorkerContext per
 * call, which owns the worker's back ends and a proxy::Context that refers to them. with_context
 * captures a shared_ptr to that WorkerContext in every message route, so it lives as long as any
 * route. caller_paths and caller_mt_ids list the label values that metrics should keep distinct.
 */
#include "app/app.hpp"

#include "backends/health_check.hpp"
#include "endpoints/json_endpoints.hpp"
#include "endpoints/tarn_endpoint.hpp"
#include "metrics/metrics_middleware.hpp"
#include "platform/http/access_log.hpp"
#include "platform/http/message.hpp"
#include "platform/http/router.hpp"
#include "proxy/service_backends.hpp"

namespace zu_drel_antifraud_gateway::app {
namespace {

using platform::http::Request;
using platform::http::Response;

// TARN messages are posted to the root path, V2 and V3 to their own paths. caller_paths lists
// these same constants, so changing a route here also changes its metric label.
constexpr std::string_view TARN_MESSAGE_PATH = "/";
constexpr std::string_view V2_MESSAGE_PATH = "/api/v1/message";
constexpr std::string_view V3_MESSAGE_PATH = "/api/v3/message";

// Liveness touches neither the back ends nor the configuration; its status comes from
// liveness_check alone.
boost::asio::awaitable<Response> liveness(Request&) {
  co_return Response{backends::liveness_check()};
}

// config is a shared_ptr captured by value, so the handler keeps it alive. client is captured by
// address, so the worker's client must outlive the handler.
platform::http::Handler readiness(std::shared_ptr<const config::ProxyConfig> config,
                                  platform::http::Client& client) {
  return
      [config = std::move(config), client = &client](Request&) -> boost::asio::awaitable<Response> {
        // Arguments are named locals: g++ 12 mishandles temporaries built inside a co_await.
        auto tarn_urls = config->tarn_urls;
        auto dm_url = config->dm_healthcheck_url;
        const auto timeout = config->endservice_healthcheck_request_timeout;
        const std::uint16_t status = co_await backends::readiness_check(
            *client, std::move(tarn_urls), std::move(dm_url), timeout);
        // The readiness status becomes the whole response, with no body.
        co_return Response{status};
      };
}

// A worker's back ends and the context that lends them, with the shared services, to the
// message handlers. The routes share it; the worker keeps the app, hence this, until every
// task of the worker is gone.
class WorkerContext {
 public:
  // context_ binds to *backends_ in the initialiser list. This works only because backends_ is
  // declared before context_; swapping the declarations would bind the context to a null pointer.
  WorkerContext(const Services& services, const WorkerState& worker)
      : backends_(proxy::make_service_backends(worker.client, worker.loop, *services.config,
                                               *services.producer, services.app_metrics)),
        context_{.config = *services.config,
                 .scripts = *services.scripts,
                 .metrics = *services.app_metrics,
                 .lua = worker.lua,
                 .backends = *backends_} {}

  // The reference stays valid as long as this WorkerContext exists.
  const proxy::Context& context() const { return context_; }

 private:
  // The unique_ptr gives the back ends a fixed address for context_ to refer to.
  std::unique_ptr<proxy::Backends> backends_;
  proxy::Context context_;
};

using MessageHandler = boost::asio::awaitable<Response> (*)(const Request&, const proxy::Context&);

// Adapts a message handler to the router's signature. Every request reaches the same worker
// context, which the captured shared_ptr keeps alive.
platform::http::Handler with_context(MessageHandler handler,
                                     std::shared_ptr<const WorkerContext> worker) {
  return [handler, worker = std::move(worker)](Request& request) {
    return handler(request, worker->context());
  };
}

}  // namespace

// The health paths come from the configuration and the message paths from the constants above, so
// all six routed paths are named. metrics_max_label_values is passed alongside them as the limit.
metrics::CallerLabels caller_paths(const config::ProxyConfig& config) {
  return {
      config.metrics_max_label_values,
      {config.liveness_path, config.readiness_path, config.metrics_path,
       std::string(TARN_MESSAGE_PATH), std::string(V2_MESSAGE_PATH), std::string(V3_MESSAGE_PATH)}};
}

// The known mtIds are the keys of customization_configs, taken in that map's iteration order. The
// list is empty when no customisation is configured.
metrics::CallerLabels caller_mt_ids(const config::ProxyConfig& config) {
  metrics::CallerLabels mt_ids{config.metrics_max_label_values, {}};
  for (const auto& [mt_id, customization] : config.customization_configs) {
    mt_ids.known.push_back(mt_id);
  }
  return mt_ids;
}

platform::http::Handler make_app(const Services& services, const WorkerState& worker) {
  const config::ProxyConfig& config = *services.config;
  const auto context = std::make_shared<const WorkerContext>(services, worker);
  platform::http::Router router;
  // route_any accepts any method on the health paths; the message routes accept only POST.
  router.route_any(config.liveness_path, liveness)
      .route_any(config.readiness_path, readiness(services.config, worker.client))
      .route(std::string(TARN_MESSAGE_PATH), "POST",
             with_context(endpoints::tarn_message_handler, context))
      .route(std::string(V2_MESSAGE_PATH), "POST",
             with_context(endpoints::message_v2_handler, context))
      .route(std::string(V3_MESSAGE_PATH), "POST",
             with_context(endpoints::message_v3_handler, context));
  // The metrics middleware is the outermost layer, so its view of a request includes access
  // logging and routing. The router has no route for metrics_path; that path is given to the
  // middleware instead.
  return metrics::metrics_middleware(services.http_metrics, config.metrics_path,
                                     platform::http::access_log(std::move(router).handler()));
}

}  // namespace zu_drel_antifraud_gateway::app
