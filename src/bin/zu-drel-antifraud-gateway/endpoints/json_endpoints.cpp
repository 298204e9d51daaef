/*
 * Binds the DM JSON protocols to the shared message course. Version 3 parses straight into the
 * inner message. Version 2 must first find its mtId in the customization config and derive the
 * organisation id from the payload, so only it can fail that lookup, and it answers such a failure
 * with a BLOCK. Each protocol answers in its own JSON shape, built from the merged result.
 */
#include "endpoints/json_endpoints.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "drel/dm.hpp"
#include "drel/dm_protocol_v2.hpp"
#include "drel/dm_protocol_v3.hpp"
#include "endpoints/message_endpoint.hpp"
#include "platform/json/writer.hpp"

namespace zu_drel_antifraud_gateway::endpoints {
namespace {

using drel::message::InnerMessage;
using platform::http::Response;
using Parsed = std::expected<InnerMessage, error::Error>;

Response json_answer(std::string body) {
  return Response{
      .status = 200, .headers = {{"Content-Type", "text/json"}}, .body = std::move(body)};
}

Parsed parse_v3(std::string_view text, const proxy::Context&) {
  auto message = platform::json::read_document<drel::dm_protocol_v3::DmMessageV3>(text);
  if (!message) return std::unexpected(error::JsonError{std::move(message.error())});
  return drel::dm_protocol_v3::to_inner_message(std::move(*message));
}

// Every member as text, the way organisation ids are looked up: a string's content, "" for
// null, compact JSON for anything else.
config::Payload flatten(const platform::json::Object& payload) {
  config::Payload flat;
  flat.reserve(payload.size());
  for (const auto& [name, value] : payload) {
    if (const auto* text = value.get_if<std::string>()) {
      flat.emplace(name, *text);
    } else if (value.is<std::nullptr_t>()) {
      flat.emplace(name, std::string());
    } else {
      // A number or an object becomes its JSON text, so {"org": 12} gives "12" and a Field
      // definition with no mapping can still read a numeric member.
      flat.emplace(name, platform::json::to_string(value));
    }
  }
  return flat;
}

Parsed parse_v2(std::string_view text, const proxy::Context& context) {
  auto message = platform::json::read_document<drel::dm_protocol_v2::DmMessageV2>(text);
  if (!message) return std::unexpected(error::JsonError{std::move(message.error())});
  const auto& customizations = context.config.customization_configs;
  // The mtId must be found in the customization config first, because the organisation id rule
  // comes from there. An absent one is a text error, which the caller counts as a parsing dead
  // end.
  const auto customization = customizations.find(message->message_type_id);
  if (customization == customizations.end()) {
    return std::unexpected(error::TextError{"No message type id " + message->message_type_id +
                                            " in customization config"});
  }
  const auto org_id =
      config::get_org_id(customization->second.org_id_definition, flatten(message->payload));
  if (!org_id) return std::unexpected(error::OrgIdFailure{org_id.error()});
  auto inner = drel::dm_protocol_v2::to_inner_message(std::move(*message), *org_id);
  // The conversion can still fail after the organisation id is known; its message is passed on as
  // a text error.
  if (!inner) return std::unexpected(error::TextError{std::move(inner.error())});
  return std::move(*inner);
}

Response answer_v3(drel::tarn::MergedResponse result) {
  return json_answer(
      drel::dm_protocol_v3::to_json(drel::dm::dm_response_v3_create(std::move(result))));
}

Response answer_v2(drel::tarn::MergedResponse result) {
  return json_answer(
      drel::dm_protocol_v2::to_json(drel::dm::dm_response_v2_create(std::move(result))));
}

Response block_answer() {
  // Only the action and the time stamp are set; every other member keeps its default.
  drel::dm_protocol_v2::DmResponseV2 block;
  block.action = drel::dm::TxVerdict::Block;
  block.iso_timestamp = drel::dm_protocol_v2::iso_timestamp(std::chrono::system_clock::now());
  return json_answer(drel::dm_protocol_v2::to_json(block));
}

// A version 3 message carries its organisation id: no lookup, so no failure of one to answer.
constexpr endpoints::Protocol V3{parse_v3, answer_v3, nullptr};
constexpr endpoints::Protocol V2{parse_v2, answer_v2, block_answer};

}  // namespace

boost::asio::awaitable<Response> message_v3_handler(const platform::http::Request& request,
                                                    const proxy::Context& context) {
  // The handler returns serve_message's coroutine without awaiting it, so the request and context
  // it borrows must outlive that awaitable. V2 and V3 live at namespace scope, so the protocol
  // always does.
  return endpoints::serve_message(request, context, V3);
}

boost::asio::awaitable<Response> message_v2_handler(const platform::http::Request& request,
                                                    const proxy::Context& context) {
  return endpoints::serve_message(request, context, V2);
}

}  // namespace zu_drel_antifraud_gateway::endpoints
