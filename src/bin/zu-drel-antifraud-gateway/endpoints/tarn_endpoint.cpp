/*
 * Serves TARN XML messages through the shared message course. The parser reads the XML document,
 * supplies a message id when one is missing, requires an mtId known to the customization config,
 * derives the organisation id from the document's fields, and stamps the message with the
 * gateway's own receipt time and default timezone. Answers are XML: the merged result on success,
 * and an Intercept document when the organisation cannot be identified.
 */
#include "endpoints/tarn_endpoint.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "drel/tarn/answer.hpp"
#include "drel/tarn/message_reader.hpp"
#include "drel/tarn/raw_message.hpp"
#include "endpoints/message_endpoint.hpp"
#include "platform/text/uuid.hpp"

namespace zu_drel_antifraud_gateway::endpoints {
namespace {

using drel::message::InnerMessage;
using platform::http::Response;

// Wall-clock milliseconds since the Unix epoch, the unit of unix_timestamp_ms.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

platform::json::Object payload_of(const std::unordered_map<std::string, std::string>& fields) {
  std::vector<platform::json::Object::value_type> members;
  members.reserve(fields.size());
  // Every field becomes a JSON string, so a number-looking field such as "42" stays text in the
  // payload.
  for (const auto& [name, text] : fields) members.emplace_back(name, platform::json::Value(text));
  return platform::json::Object(std::move(members));
}

// The document carries neither a time stamp we trust nor an organisation id: the time is ours,
// the organisation comes from the fields by the message type's definition.
std::expected<InnerMessage, error::Error> parse(std::string_view text,
                                                const proxy::Context& context) {
  auto document = drel::tarn::read_tarn_message(text);
  if (!document) return std::unexpected(error::TarnStructureError{std::move(document.error())});
  const metrics::AppMetrics& metrics = context.metrics;
  // The id is filled before the mtId check so that the error text below always names a message id.
  // The counter is labelled with the mtId, or with "" when that is missing too.
  if (!document->message_id) {
    metrics.tarn_proxy_no_message_id->with({document->message_type_id.value_or("")}).increment();
    document->message_id = platform::text::random_uuid_v4();
  }
  if (!document->message_type_id) {
    // A missing mtId is counted under the empty label in two metric families before the message is
    // refused.
    metrics.aml_proxy_mt_ids->with({""}).increment();
    metrics.tarn_proxy_errors->with({"msg_parsing", ""}).increment();
    return std::unexpected(
        error::TextError{"No message type id for message id " + *document->message_id});
  }
  // The receipt time is taken here, after the document has been read and its mtId checked.
  const std::int64_t received_ms = now_ms();
  const auto& customizations = context.config.customization_configs;
  const auto customization = customizations.find(*document->message_type_id);
  if (customization == customizations.end()) {
    return std::unexpected(error::TextError{"No message type id " + *document->message_type_id +
                                            " in customization config"});
  }
  // The fields are already strings, so they serve as the lookup payload without the flattening
  // that the JSON version 2 endpoint needs.
  const auto org_id = config::get_org_id(customization->second.org_id_definition, document->fields);
  if (!org_id) return std::unexpected(error::OrgIdFailure{org_id.error()});
  return InnerMessage{.message_type_id = std::move(*document->message_type_id),
                      .message_id = std::move(*document->message_id),
                      .org_id = *org_id,
                      .unix_timestamp_ms = received_ms,
                      .timezone_id = context.config.xml_message_default_timezone_id,
                      .attributes = std::move(document->attributes),
                      .payload = payload_of(document->fields)};
}

Response xml_answer(const drel::tarn::TarnRawMessage& document) {
  return Response{.status = 200,
                  .headers = {{"Content-Type", "text/xml"}},
                  .body = drel::tarn::make_tarn_xml(document)};
}

Response answer(drel::tarn::MergedResponse result) {
  return xml_answer(drel::tarn::make_tarn_response(result));
}

// Tells a TARN caller to stop a transaction whose organisation could not be identified: the
// counterpart of the BLOCK answer of the JSON endpoints.
constexpr std::uint8_t UNKNOWN_ORGANISATION_INTERCEPT = 100;

Response intercept_answer() {
  // The answer carries top attributes built from an empty string and a single Intercept field
  // holding 100.
  return xml_answer({.attributes = drel::tarn::get_top_attributes(""),
                     .fields = {{"Intercept", std::to_string(UNKNOWN_ORGANISATION_INTERCEPT)}}});
}

constexpr endpoints::Protocol TARN{parse, answer, intercept_answer};

}  // namespace

boost::asio::awaitable<Response> tarn_message_handler(const platform::http::Request& request,
                                                      const proxy::Context& context) {
  // As with the JSON handlers, the returned awaitable borrows the request and context. TARN lives
  // at namespace scope, so the protocol outlives it.
  return endpoints::serve_message(request, context, TARN);
}

}  // namespace zu_drel_antifraud_gateway::endpoints
