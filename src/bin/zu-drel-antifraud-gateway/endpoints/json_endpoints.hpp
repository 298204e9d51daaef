#pragma once
// The DM JSON endpoints: version 3 on "/api/v3/message", version 2 on "/api/v1/message".
// Each answers in the protocol it was asked in.

#include <boost/asio/awaitable.hpp>

#include "platform/http/message.hpp"
#include "proxy/proxy.hpp"

namespace zu_drel_antifraud_gateway::endpoints {

boost::asio::awaitable<platform::http::Response> message_v3_handler(
    const platform::http::Request& request, const proxy::Context& context);

boost::asio::awaitable<platform::http::Response> message_v2_handler(
    const platform::http::Request& request, const proxy::Context& context);

}  // namespace zu_drel_antifraud_gateway::endpoints
