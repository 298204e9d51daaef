#pragma once
// The one place where a transaction is decided: preprocessing, the Kafka hand-offs, mirroring,
// the back ends of its message type, merging their answers, counting and logging the result.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>

#include "config/config.hpp"
#include "config/preprocessing_config.hpp"
#include "drel/lua/state.hpp"
#include "drel/message.hpp"
#include "drel/tarn/response.hpp"
#include "error.hpp"
#include "kafka/kafka_msg_sender.hpp"
#include "metrics/metrics.hpp"
#include "platform/http/client.hpp"

namespace zu_drel_antifraud_gateway::proxy {

// What a worker's message handlers work with: the shared services and the worker's own
// outbound client and Lua state.
struct Context {
  platform::http::Client& client;
  std::shared_ptr<const kafka::Producer> producer;
  std::shared_ptr<const metrics::AppMetrics> metrics;
  std::shared_ptr<const config::ProxyConfig> config;
  std::shared_ptr<const config::PreprocessingConfigs> scripts;
  drel::lua::State& lua;
};

using Result = std::expected<drel::tarn::MergedResponse, error::Error>;

// Decides `message` on the calling worker. Fails only when the single back end of its message
// type fails; on the DM and TARN route a failed side is merged as failed. Dropping the
// coroutine cancels the back-end requests; Kafka deliveries and mirroring go on.
boost::asio::awaitable<Result> proxy(drel::message::InnerMessage message,
                                     std::shared_ptr<const Context> context);

}  // namespace zu_drel_antifraud_gateway::proxy
