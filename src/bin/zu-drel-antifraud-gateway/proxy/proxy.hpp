#pragma once
// The one place where a transaction is decided: preprocessing, the Kafka hand-offs, mirroring,
// the back ends of its message type, merging their answers, counting and logging the result.

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "config/config.hpp"
#include "config/preprocessing_config.hpp"
#include "drel/lua/state.hpp"
#include "drel/message.hpp"
#include "drel/tarn/response.hpp"
#include "error.hpp"
#include "metrics/metrics.hpp"
#include "proxy/backends.hpp"

namespace zu_drel_antifraud_gateway::proxy {

// What a worker's message handlers work with, all of it borrowed: the process's services,
// which outlive the workers, and the worker's own Lua state and back ends, which outlive
// every task of the worker. The handlers borrow the context in turn.
struct Context {
  const config::ProxyConfig& config;
  const config::PreprocessingConfigs& scripts;
  const metrics::AppMetrics& metrics;
  drel::lua::State& lua;
  Backends& backends;
};

using Result = std::expected<drel::tarn::MergedResponse, error::Error>;

// Decides `message` on the calling worker. Fails only when the single back end of its message
// type fails; on the DM and TARN route a failed side is merged as failed. Dropping the
// coroutine cancels the back-end requests; Kafka deliveries and mirroring go on.
boost::asio::awaitable<Result> proxy(drel::message::InnerMessage message, const Context& context);

}  // namespace zu_drel_antifraud_gateway::proxy
