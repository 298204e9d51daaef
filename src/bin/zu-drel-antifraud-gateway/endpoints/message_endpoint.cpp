/*
 * Runs one message request through a Protocol: the body is turned into text, parsed, accounted
 * for, decided by the proxy and answered. Any failure along the way becomes an HTTP answer.
 */
#include "endpoints/message_endpoint.hpp"

#include <string>
#include <utility>
#include <variant>

#include "endpoints/tx_parser.hpp"

namespace zu_drel_antifraud_gateway::endpoints {
namespace {

using platform::http::Response;

// A back end's refusal is passed on as its status; anything else is the gateway's failure.
// Either way nothing useful can follow on the connection.
Response failure_answer(const error::Error& failure, const Protocol& protocol) {
  // Only an organisation-id failure under a protocol that has a special answer skips the status
  // logic. Under a null answer it becomes a 500 like any other failure.
  if (protocol.org_id_failure_answer && std::holds_alternative<error::OrgIdFailure>(failure)) {
    return protocol.org_id_failure_answer();
  }
  const auto* refused = std::get_if<error::HttpStatusError>(&failure);
  // A back end's 503 is passed on as 503, while a parse error gives 500.
  return Response{.status = refused ? refused->response.status : 500u, .close = true};
}

}  // namespace

boost::asio::awaitable<Response> serve_message(const platform::http::Request& request,
                                               const proxy::Context& context,
                                               const Protocol& protocol) {
  const metrics::AppMetrics& metrics = context.metrics;
  auto timer = metrics.aml_proxy_timeouts->with({"total", "", ""}).start_timer();
  std::string repaired;
  const auto text = endpoints::payload_to_text(request, repaired);
  if (!text) co_return failure_answer(text.error(), protocol);
  auto message = endpoints::log_and_measure_parsing(protocol.parse(*text, context), *text, metrics);
  if (!message) {
    // Only a parse failure is counted as a dead end; a body that cannot be turned into text is
    // not.
    metrics.tarn_proxy_dead_end_requests->with({"tx_parsing", "None"}).increment();
    co_return failure_answer(message.error(), protocol);
  }
  auto decided = proxy::proxy(std::move(*message), context);
  proxy::Result result = co_await std::move(decided);
  if (!result) co_return failure_answer(result.error(), protocol);
  co_return protocol.answer(std::move(*result));
}

}  // namespace zu_drel_antifraud_gateway::endpoints
