/*
 * Reads one field's text leniently for the TARN message reader. Once the caller has consumed a
 * start tag, read_text_unscrupulous looks at the next event only and then skips the rest of the
 * element. what() names an unexpected event in the error text.
 */
#include "drel/xml_patch.hpp"

#include <utility>

#include "platform/log/log.hpp"
#include "platform/xml/unescape.hpp"

namespace drel::xml_patch {
namespace {

constexpr std::string_view TARGET = "drel::xml_patch";

using platform::xml::Event;
using platform::xml::EventKind;

std::string what(const Event& event) {
  switch (event.kind) {
    case EventKind::StartTag:
      return "start tag `" + std::string(event.name) + "`";
    case EventKind::EndTag:
      return "end tag `" + std::string(event.name) + "`";
    case EventKind::EmptyElement:
      return "empty element `" + std::string(event.name) + "`";
    case EventKind::Text:
      return "text";
    case EventKind::CData:
      return "CDATA section";
    case EventKind::Comment:
      return "comment";
    case EventKind::ProcessingInstruction:
    case EventKind::XmlDeclaration:
      return "processing instruction";
    case EventKind::Doctype:
      return "DOCTYPE";
    case EventKind::EndOfInput:
      return "end of input";
  }
  // Reached only for a kind outside the cases listed above.
  return "event";
}

}  // namespace

std::expected<std::string, platform::xml::Error> read_text_unscrupulous(
    platform::xml::Tokenizer& reader, std::string_view name) {
  auto event = reader.next();
  if (!event) return std::unexpected(std::move(event.error()));
  // An immediate end tag of the same name, as in "<a></a>", gives the empty text; an end tag of
  // any other name falls through to the error below.
  if (event->kind == EventKind::EndTag && event->name == name) return std::string();
  if (event->kind != EventKind::Text) {
    return std::unexpected(platform::xml::Error{
        "expected text or the end of element `" + std::string(name) + "`, found " + what(*event),
        event->span.begin});
  }
  // The tokenizer has checked that the text is UTF-8, so the text as written is usable.
  auto unescaped = platform::xml::unescape(event->text);
  std::string value;
  // When unescaping fails, the raw text is kept and a warning is logged, so the field survives
  // instead of failing the whole message.
  if (unescaped) {
    value = std::move(*unescaped);
  } else {
    value = std::string(event->text);
    platform::log::warn(TARGET, "XML text parsing error, unescaped text `" + value + "`",
                        {{"error", platform::xml::describe(unescaped.error())}});
  }
  // Consumes everything up to the element's end tag, so anything after the first text is dropped
  // and the reader is left where the caller's next event begins.
  if (auto rest = reader.skip_element(); !rest) return std::unexpected(std::move(rest.error()));
  return value;
}

}  // namespace drel::xml_patch
