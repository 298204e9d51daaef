// Reads arbitrary input as a caller's TARN document. Whatever reads must survive being
// written out again: the fields and attributes, written by make_tarn_xml and read once more,
// come back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "drel/tarn/message_reader.hpp"
#include "drel/tarn/raw_message.hpp"

namespace {

using drel::tarn::InboundTarnMessage;

void check(bool condition) {
  if (!condition) std::abort();
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Texts are trimmed when read, so white space at the ends of a value (which only a character
// reference can put there) does not come back; such messages are left out.
bool survives_trimming(const InboundTarnMessage& message) {
  for (const auto& [name, text] : message.fields) {
    if (!text.empty() && (is_xml_space(text.front()) || is_xml_space(text.back()))) return false;
  }
  return true;
}

void round_trip(const InboundTarnMessage& message) {
  if (!survives_trimming(message)) return;
  drel::tarn::TarnRawMessage raw{message.attributes, message.fields};
  if (message.message_id) raw.attributes.emplace("MessageId", *message.message_id);
  if (message.message_type_id) raw.attributes.emplace("MessageTypeId", *message.message_type_id);
  const auto again = drel::tarn::read_tarn_message(drel::tarn::make_tarn_xml(raw));
  check(again.has_value());
  check(*again == message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto message = drel::tarn::read_tarn_message(input)) round_trip(*message);
  return 0;
}
