/*
 * Payload holds either parsed members or JSON text. members() parses the text on first use and
 * replaces it; write and json serialise whichever form is held. Equality compares the serialised
 * JSON, so a text and members equal it when the writer produces the same output.
 */
#include "drel/message.hpp"

#include <stdexcept>
#include <utility>

namespace drel::message {
platform::json::Object& Payload::members() {
  if (const auto* text = std::get_if<platform::json::ObjectText>(&form_)) {
    auto members = platform::json::read_document<platform::json::Object>(text->text());
    // The text was read as JSON or written by the writer: only a fault here can refuse it.
    if (!members) throw std::logic_error("payload text unreadable: " + members.error().text);
    form_ = std::move(*members);
  }
  return std::get<platform::json::Object>(form_);
}

void Payload::write(platform::json::Writer& w) const {
  std::visit([&w](const auto& form) { w.value(form); }, form_);
}

std::string Payload::json() const {
  std::string out;
  platform::json::Writer w(out);
  write(w);
  return out;
}

// Both sides are serialised again on every comparison.
bool Payload::operator==(const Payload& other) const { return json() == other.json(); }

}  // namespace drel::message

std::expected<drel::message::Payload, platform::json::Error>
platform::json::Read<drel::message::Payload>::from(Reader& r) {
  auto text = Read<ObjectText>::from(r);
  if (!text) return std::unexpected(std::move(text.error()));
  return drel::message::Payload(std::move(*text));
}
