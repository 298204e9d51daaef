// Reads arbitrary input as a version 3 message and as a DM answer. Whatever reads must write
// JSON that reads back to the same record, and a message's text must be stable: the second
// writing equals the first. The payload, kept as text, must be what the writer writes of it
// read as a tree. The conversions to the model must keep every field.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "drel/dm_protocol_v3.hpp"
#include "platform/json/read.hpp"
#include "platform/json/writer.hpp"

namespace {

using drel::dm_protocol_v3::DmMessageV3;
using drel::dm_protocol_v3::DmResponseV3;

void check(bool condition) {
  if (!condition) std::abort();
}

// The payload member of a message read from `input`, by name or by position, as a tree.
std::string payload_written_from_tree(std::string_view input) {
  namespace json = platform::json;
  const auto document = json::read_document<json::Value>(input);
  check(document.has_value());
  if (const auto* object = document->get_if<json::Object>()) {
    const auto payload = object->find("payload");
    if (payload != object->end()) return json::to_string(payload->second);
  } else if (const auto* array = document->get_if<json::Array>(); array && array->size() > 5) {
    return json::to_string((*array)[5]);
  }
  return "{}";
}

void message_round_trip(std::string_view input) {
  auto message = platform::json::read_document<DmMessageV3>(input);
  if (!message) {
    check(!message.error().text.empty());
    return;
  }
  check(message->payload.json() == payload_written_from_tree(input));
  const std::string written = drel::dm_protocol_v3::to_json(*message);
  const auto again = platform::json::read_document<DmMessageV3>(written);
  check(again.has_value() && *again == *message);
  check(drel::dm_protocol_v3::to_json(*again) == written);
  const DmMessageV3 through_model = drel::dm_protocol_v3::from_inner_message(
      drel::dm_protocol_v3::to_inner_message(std::move(*message)));
  check(through_model == *again);
}

void answer_round_trip(std::string_view input) {
  const auto answer = platform::json::read_document<DmResponseV3>(input);
  if (!answer) {
    check(!answer.error().text.empty());
    return;
  }
  // Sets are written in unspecified order, so the records are compared, not the texts.
  const auto again =
      platform::json::read_document<DmResponseV3>(drel::dm_protocol_v3::to_json(*answer));
  check(again.has_value() && *again == *answer);
  const auto inner = drel::dm_protocol_v3::to_inner_response(*again);
  check(inner.message_id == answer->message_id && inner.verdict == answer->verdict &&
        inner.unix_timestamp_ms == answer->unix_timestamp_ms && inner.score == answer->score &&
        inner.hold_seconds == answer->hold_seconds && inner.extra_codes == answer->extra_codes &&
        inner.verdict_reasons == answer->verdict_reasons);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  message_round_trip(input);
  answer_round_trip(input);
  return 0;
}
