#pragma once
// The course that every message endpoint follows, whatever its protocol: time the request,
// read and parse the body, account for the parse, decide the transaction, answer.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string_view>

#include "drel/message.hpp"
#include "drel/tarn/response.hpp"
#include "error.hpp"
#include "platform/http/message.hpp"
#include "proxy/proxy.hpp"

namespace zu_drel_antifraud_gateway::endpoints {

// What differs between the protocols.
struct Protocol {
  // The body text read into a message; may count metrics of its own.
  std::expected<drel::message::InnerMessage, error::Error> (*parse)(std::string_view text,
                                                                    const proxy::Context& context);
  // The answer carrying a decided transaction, which it may take apart.
  platform::http::Response (*answer)(drel::tarn::MergedResponse result);
  // The answer to a transaction whose organisation id could not be found: a block. Null for a
  // protocol whose messages carry their organisation id, where that failure cannot arise.
  platform::http::Response (*org_id_failure_answer)();
};

// Borrows the request, the context and the protocol until the answer is ready.
boost::asio::awaitable<platform::http::Response> serve_message(
    const platform::http::Request& request, const proxy::Context& context,
    const Protocol& protocol);

}  // namespace zu_drel_antifraud_gateway::endpoints
