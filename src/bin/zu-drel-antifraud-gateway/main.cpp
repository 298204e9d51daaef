// The gateway process: start-up in a fixed order, then serving until a signal stops it, then
// the final Kafka flush.

#include <csignal>
#include <cstdio>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app.hpp"
#include "config.hpp"
#include "https_listener.hpp"
#include "kafka_msg_sender.hpp"
#include "metrics.hpp"
#include "platform/http/client.hpp"
#include "platform/http/server.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "preprocessing.hpp"
#include "preprocessing_config.hpp"

namespace zu_drel_antifraud_gateway {
namespace {

constexpr std::string_view TARGET = "zu_drel_antifraud_gateway";

namespace log = platform::log;

// Runs `step` with a logger whose records carry "scope" = `scope`.
template <class Step>
auto in_scope(std::string_view scope, Step step) {
  log::Scope guard(log::current().child({{"scope", scope}}));
  return step();
}

template <class T>
std::shared_ptr<const T> share(T value) {
  return std::make_shared<const T>(std::move(value));
}

// Steps 2 to 11; returns when the server has stopped, with the producer for the final flush.
std::expected<std::shared_ptr<kafka_msg_sender::Producer>, std::string> serve() {
  auto config = in_scope("config", config::load_proxy_config);
  if (!config) return std::unexpected(std::move(config.error()));
  auto scripts = in_scope("config", preprocessing_config::load_config);
  if (!scripts) return std::unexpected(std::move(scripts.error()));
  auto http_metrics = metrics::create_http_metrics(caller_paths(*config));
  if (!http_metrics) return std::unexpected(std::move(http_metrics.error()));
  auto build_metrics = metrics::register_build_and_process_metrics(*http_metrics->registry);
  if (!build_metrics) return std::unexpected(std::move(build_metrics.error()));
  // One client per worker is made once the workers exist; their settings are read here.
  auto client_settings = platform::http::read_client_settings(config->connection_timeout);
  client_settings.max_body_bytes = config->backend_response_max_bytes;

  auto producer = in_scope("kafka", kafka_msg_sender::create_producer);
  if (!producer) {
    log::error(TARGET, "Unable to initialise Kafka producer", {{"error", producer.error()}});
    return std::unexpected(std::move(producer.error()));
  }
  auto app_metrics = metrics::create_app_metrics(*http_metrics->registry, caller_mt_ids(*config));
  if (!app_metrics) return std::unexpected(std::move(app_metrics.error()));

  if (config->workers_count == 0) return std::unexpected("workers must be greater than 0");
  const Services services{share(std::move(*config)), share(std::move(*scripts)),
                          share(std::move(*http_metrics)), *producer, *app_metrics};

  if (const auto limit = platform::runtime::raise_descriptor_limit(); limit) {
    log::info(TARGET, "Open descriptor limit: " + std::to_string(*limit),
              {{"limit", static_cast<std::uint64_t>(*limit)}});
  } else {
    log::warn(TARGET, "Unable to raise the open descriptor limit", {{"error", limit.error()}});
  }

  // Ownership: the shared services above live until serve() returns, after the runtime. Each
  // worker keeps its own Lua state and outbound client, then (through the server) its app,
  // which borrows both; the worker destroys them on its own thread once its loop has ended:
  // first its pending tasks (requests, mirroring, Kafka deliveries), then the app, the client
  // and the Lua state, then its loop (see platform::runtime::Worker::keep). Nothing of a
  // worker is owned here.
  platform::runtime::Runtime runtime({.workers = services.config->workers_count});
  const drel::lua::StateOptions lua_options = preprocessing::lua_state_options();
  std::vector<WorkerState> workers;
  for (std::size_t i = 0; i < runtime.worker_count(); ++i) {
    platform::runtime::Worker& worker = runtime.worker(i);
    auto lua = preprocessing::create_lua_state(lua_options);
    if (!lua) return std::unexpected("Unable to create Lua state " + lua.error());
    auto client = platform::http::Client::create(worker.context(), client_settings);
    if (!client) return std::unexpected("Unable to create http client " + client.error());
    auto& kept_lua = worker.keep(std::make_unique<drel::lua::State>(std::move(*lua)));
    auto& kept_client = worker.keep(std::make_unique<platform::http::Client>(std::move(*client)));
    workers.push_back({kept_client, kept_lua});
  }
  platform::http::Server server(
      runtime, {.keepalive_timeout = services.config->keepalive_timeout},
      [&](std::size_t worker) { return make_app(services, workers[worker]); });
  const std::string& addr = services.config->http_addr;
  auto bound = server.listen(addr);
  if (!bound) {
    log::error(TARGET, "Unable bind web server to " + addr, {{"addr", addr}, {"error", bound.error()}});
    return std::unexpected(std::move(bound.error()));
  }
  for (const auto& address : *bound) {
    log::info(TARGET, "Listening on " + address.ip + ":" + std::to_string(address.port));
  }
  if (auto https = listen_https(server, services.config->https_addr); !https) {
    return std::unexpected(std::move(https.error()));
  }
  runtime.run();
  return std::move(*producer);
}

}  // namespace
}  // namespace zu_drel_antifraud_gateway

int main() {
  namespace gateway = zu_drel_antifraud_gateway;
  // A reader of standard output that goes away (a closed pipe to a log shipper) must cost the
  // log lines, not the process and its unflushed Kafka records: writes then fail with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  auto logging = platform::log::init_logger();
  if (!logging) {
    std::fprintf(stderr, "Error: %s\n", logging.error().c_str());
    return 1;
  }
  auto producer = gateway::serve();
  if (!producer) {
    std::fprintf(stderr, "Error: %s\n", producer.error().c_str());
    return 1;
  }
  if (auto flushed = gateway::kafka_msg_sender::final_flush(**producer); !flushed) {
    platform::log::error(gateway::TARGET, flushed.error(), {{"error", flushed.error()}});
    std::fprintf(stderr, "Error: %s\n", flushed.error().c_str());
    return 1;
  }
  return 0;
}
