// The gateway process: without an argument, start-up in a fixed order, then serving until a
// signal stops it, then the final Kafka flush; the flags of command_line.hpp answer and exit.

#include <csignal>
#include <cstdio>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/command_line.hpp"
#include "app/config_check.hpp"
#include "app/https_listener.hpp"
#include "app/startup.hpp"
#include "kafka/kafka_msg_sender.hpp"
#include "platform/build_info/build_info.hpp"
#include "platform/http/client.hpp"
#include "platform/http/server.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "proxy/preprocessing.hpp"
#include "startup_error.hpp"

namespace zu_drel_antifraud_gateway {
namespace {

constexpr std::string_view TARGET = "zu_drel_antifraud_gateway";

namespace log = platform::log;

template <class T>
std::shared_ptr<const T> share(T value) {
  return std::make_shared<const T>(std::move(value));
}

// Steps 2 to 11; returns when the server has stopped, with the producer for the final flush.
std::expected<std::shared_ptr<kafka::Producer>, StartupError> serve() {
  std::shared_ptr<kafka::Producer> producer;
  auto settings = app::load_settings([&]() -> std::expected<void, std::string> {
    auto created = kafka::create_producer();
    if (!created) return std::unexpected(std::move(created.error()));
    producer = std::move(*created);
    return {};
  });
  if (!settings) return std::unexpected(std::move(settings.error()));
  const app::Services services{
      share(std::move(settings->config)), share(std::move(settings->scripts)),
      share(std::move(settings->http_metrics)), producer, settings->app_metrics};

  if (const auto limit = platform::runtime::raise_descriptor_limit(); limit) {
    log::info(TARGET, "Open descriptor limit: " + std::to_string(*limit),
              {{"limit", static_cast<std::uint64_t>(*limit)}});
  } else {
    log::warn(TARGET, "Unable to raise the open descriptor limit", {{"error", limit.error()}});
  }

  // Ownership: the shared services above live until serve() returns, after the runtime. Each
  // worker keeps its own Lua state and outbound client, then (through the server) its app,
  // which owns the worker's back ends and the context that the message handlers borrow; both
  // borrow the Lua state, the client, the loop and the shared services. The worker destroys
  // them on its own thread once its loop has ended: first its pending tasks (requests, which
  // borrow the app's context; mirroring and Kafka deliveries, which own their share of the
  // metrics), then the app, the client and the Lua state, then its loop (see
  // platform::runtime::Worker::keep). Nothing of a worker is owned here.
  platform::runtime::Runtime runtime({.workers = services.config->workers_count});
  std::vector<app::WorkerState> workers;
  for (std::size_t i = 0; i < runtime.worker_count(); ++i) {
    platform::runtime::Worker& worker = runtime.worker(i);
    auto lua = proxy::create_lua_state(settings->lua_options);
    if (!lua) return std::unexpected(StartupError{"Unable to create Lua state " + lua.error(), ""});
    auto client = platform::http::Client::create(worker.context(), settings->client_settings);
    if (!client) {
      return std::unexpected(StartupError{"Unable to create http client " + client.error(), ""});
    }
    auto& kept_lua = worker.keep(std::make_unique<drel::lua::State>(std::move(*lua)));
    auto& kept_client = worker.keep(std::make_unique<platform::http::Client>(std::move(*client)));
    workers.push_back({worker.context(), kept_client, kept_lua});
  }
  platform::http::Server server(
      runtime, {.keepalive_timeout = services.config->keepalive_timeout},
      [&](std::size_t worker) { return app::make_app(services, workers[worker]); });
  const std::string& addr = services.config->http_addr;
  auto bound = server.listen(addr);
  if (!bound) {
    log::error(TARGET, "Unable bind web server to " + addr,
               {{"addr", addr}, {"error", bound.error()}});
    return std::unexpected(StartupError{std::move(bound.error()), "PROXY_HTTP_ADDR"});
  }
  for (const auto& address : *bound) {
    log::info(TARGET, "Listening on " + address.ip + ":" + std::to_string(address.port));
  }
  if (auto https = app::listen_https(server, services.config->https_addr); !https) {
    return std::unexpected(StartupError{std::move(https.error()), "PROXY_HTTPS_ADDR"});
  }
  runtime.run();
  return producer;
}

}  // namespace
}  // namespace zu_drel_antifraud_gateway

namespace {

namespace gateway = zu_drel_antifraud_gateway;

// Every record names the release that wrote it, so that a collector mixing instances of several
// releases can tell them apart.
std::expected<platform::log::Guard, std::string> init_logger() {
  return platform::log::init_logger({{"v", platform::build_info::version()}});
}

int serve_until_stopped() {
  auto logging = init_logger();
  if (!logging) {
    std::fprintf(stderr, "Error: %s\n", logging.error().c_str());
    return 1;
  }
  auto producer = gateway::serve();
  if (!producer) {
    std::fprintf(stderr, "%s\n", exit_line(producer.error()).c_str());
    return 1;
  }
  if (auto flushed = gateway::kafka::final_flush(**producer); !flushed) {
    platform::log::error(gateway::TARGET, flushed.error(), {{"error", flushed.error()}});
    std::fprintf(stderr, "Error: %s\n", flushed.error().c_str());
    return 1;
  }
  return 0;
}

int check_config() {
  // The summary comes after the check's records: the logger has written them all once its
  // guard is gone.
  const auto summary = []() -> std::expected<std::string, gateway::StartupError> {
    auto logging = init_logger();
    if (!logging) return std::unexpected(gateway::StartupError{std::move(logging.error()), ""});
    return gateway::app::check_config();
  }();
  if (!summary) {
    std::fprintf(stderr, "%s\n", exit_line(summary.error()).c_str());
    return 1;
  }
  std::printf("%s\n", summary->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  namespace app = gateway::app;
  // A reader of standard output that goes away (a closed pipe to a log shipper) must cost the
  // log lines, not the process and its unflushed Kafka records: writes then fail with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  const auto command = app::parse_command_line({argv + 1, static_cast<std::size_t>(argc - 1)});
  if (!command) {
    std::fputs(app::usage().c_str(), stderr);
    return 2;
  }
  switch (*command) {
    case app::Command::Help:
      std::fputs(app::usage().c_str(), stdout);
      return 0;
    case app::Command::Version:
      std::fputs(app::version().c_str(), stdout);
      return 0;
    case app::Command::CheckConfig:
      return check_config();
    case app::Command::Serve:
      return serve_until_stopped();
  }
  return 1;
}
