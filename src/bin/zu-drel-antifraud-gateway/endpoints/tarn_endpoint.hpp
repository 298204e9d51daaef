#pragma once
// The TARN XML endpoint on "/": one TARN document per transaction, answered with one.

#include <boost/asio/awaitable.hpp>

#include "platform/http/message.hpp"
#include "proxy/proxy.hpp"

namespace zu_drel_antifraud_gateway::endpoints {

boost::asio::awaitable<platform::http::Response> tarn_message_handler(
    const platform::http::Request& request, const proxy::Context& context);

}  // namespace zu_drel_antifraud_gateway::endpoints
