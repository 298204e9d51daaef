#pragma once
// The DM scoring service's side of a transaction: the message sent as a DM JSON version 3
// message, DM's version 3 answer read back.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>

#include "drel/dm.hpp"
#include "drel/message.hpp"
#include "error.hpp"
#include "metrics/metrics.hpp"
#include "platform/http/client.hpp"
#include "platform/log/log.hpp"

namespace zu_drel_antifraud_gateway::backends {

// One exchange with DM under `timeout` for the whole of it (0 fails at once), timed in
// aml_proxy_timeouts {"dm", mtId, `dm_url`} whatever its outcome, also when the awaiting
// coroutine is dropped. A failure is logged through `logger` and counted in
// aml_proxy_service_errors with the same labels; a message that cannot be written fails
// with no record. The exchange borrows every argument but the logger: the caller, which
// waits for it, keeps them alive until it ends.
boost::asio::awaitable<std::expected<drel::dm::DmInnerResponse, error::Error>> request_dm(
    std::chrono::milliseconds timeout, const drel::message::InnerMessage& message,
    const std::string& dm_url, platform::http::Client& client, const metrics::AppMetrics& metrics,
    platform::log::Logger logger);

}  // namespace zu_drel_antifraud_gateway::backends
