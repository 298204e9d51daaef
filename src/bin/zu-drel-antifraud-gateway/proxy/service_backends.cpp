/*
 * Implements Backends for a serving worker by forwarding each call to the DM, TARN or Kafka
 * sender. Each call passes the worker's HTTP client, the process configuration or producer, and
 * the metrics. The two awaited calls pass the metrics by reference, because the transaction waits
 * for them. The two calls that return at once pass the shared pointer and the worker's executor,
 * on which the tasks they leave running are started. The class is local to this file, so
 * make_service_backends is the only way to build one.
 */
#include "proxy/service_backends.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <utility>

#include "backends/dm_client.hpp"
#include "backends/tarn_client.hpp"

namespace zu_drel_antifraud_gateway::proxy {
namespace {

using drel::message::InnerMessage;

class ServiceBackends final : public Backends {
 public:
  ServiceBackends(platform::http::Client& client, boost::asio::io_context& loop,
                  const config::ProxyConfig& config, const kafka::Producer& producer,
                  std::shared_ptr<const metrics::AppMetrics> metrics)
      : client_(client),
        executor_(loop.get_executor()),
        config_(config),
        producer_(producer),
        metrics_(std::move(metrics)) {}

  // The DM URL comes from the process configuration. The TARN URL, by contrast, is passed in for
  // each customization by the route.
  boost::asio::awaitable<DmAnswer> ask_dm(std::chrono::milliseconds timeout,
                                          const InnerMessage& message,
                                          platform::log::Logger logger) override {
    return backends::request_dm(timeout, message, config_.dm_url, client_, *metrics_,
                                std::move(logger));
  }

  boost::asio::awaitable<TarnAnswer> ask_tarn(const std::string& url,
                                              std::chrono::milliseconds timeout,
                                              const InnerMessage& message,
                                              platform::log::Logger logger) override {
    // The shared timeout and the config's tarn_resp_logging_mt_ids are handed to the TARN request
    // together with the caller's URL.
    return backends::request_tarn(timeout, message, url, client_, *metrics_,
                                  config_.tarn_resp_logging_mt_ids, std::move(logger));
  }

  void mirror_to_tarn(const std::string& url, const InnerMessage& message,
                      platform::log::Logger logger) override {
    // Uses the process-wide mirroring_request_timeout, not the customization's
    // ext_service_timeout. It hands over the shared pointer itself, so the running task holds the
    // metrics after this call returns.
    backends::mirror_request_tarn(message, url, config_.mirroring_request_timeout, client_,
                                  metrics_, std::move(logger), executor_);
  }

  void write_to_topic(const std::string& topic, const InnerMessage& message) override {
    kafka::send_message(metrics_, producer_, message, topic, executor_);
  }

 private:
  platform::http::Client& client_;
  // Taken from the loop once, at construction, so every task left running is started on this
  // worker's io_context.
  const boost::asio::any_io_executor executor_;  // the worker's, for the tasks left running
  const config::ProxyConfig& config_;
  const kafka::Producer& producer_;
  const std::shared_ptr<const metrics::AppMetrics> metrics_;
};

}  // namespace

std::unique_ptr<Backends> make_service_backends(
    platform::http::Client& client, boost::asio::io_context& loop,
    const config::ProxyConfig& config, const kafka::Producer& producer,
    std::shared_ptr<const metrics::AppMetrics> metrics) {
  // The caller owns the result through the Backends interface. The metrics pointer is moved along,
  // not copied.
  return std::make_unique<ServiceBackends>(client, loop, config, producer, std::move(metrics));
}

}  // namespace zu_drel_antifraud_gateway::proxy
