#include "drel/tarn/message_reader.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "drel/tarn/names.hpp"
#include "drel/xml_patch.hpp"
#include "platform/xml/unescape.hpp"

namespace drel::tarn {
namespace {

using platform::xml::Event;
using platform::xml::EventKind;

std::unexpected<MessageStructureError> fail(platform::xml::Error error) {
  return std::unexpected(MessageStructureError{std::move(error)});
}

// A name given twice, if any. Sorting views of the names is cheaper than a hash set for the
// handful of attributes a root has, and stays O(n log n) for a hostile number of them.
std::optional<std::string_view> repeated_name(const platform::xml::Attributes& attributes) {
  std::vector<std::string_view> names;
  for (const platform::xml::Attribute& attribute : attributes) names.push_back(attribute.name);
  std::sort(names.begin(), names.end());
  const auto repeated = std::adjacent_find(names.begin(), names.end());
  if (repeated == names.end()) return std::nullopt;
  return *repeated;
}

std::expected<void, MessageStructureError> read_root(std::string_view document, const Event& root,
                                                     InboundTarnMessage& message) {
  if (const auto name = repeated_name(root.attributes)) {
    return std::unexpected(MessageStructureError{"duplicate attribute `" + std::string(*name) +
                                                 "` in element `" + std::string(root.name) + "`"});
  }
  for (const platform::xml::Attribute& attribute : root.attributes) {
    auto value = attribute.value();
    if (!value) {
      const std::size_t at = static_cast<std::size_t>(attribute.raw_value.data() - document.data());
      return fail({"value of attribute `" + std::string(attribute.name) +
                       "` cannot be unescaped: " + platform::xml::describe(value.error()),
                   at + value.error().position});
    }
    // The ids are matched case-insensitively; a Unicode lower-casing would not match any
    // other name either, since no non-ASCII character lower-cases to one of their letters.
    if (equals_ignoring_ascii_case(attribute.name, "MESSAGEID")) {
      message.message_id = std::move(*value);
    } else if (equals_ignoring_ascii_case(attribute.name, "MESSAGETYPEID")) {
      message.message_type_id = std::move(*value);
    } else {
      message.attributes.insert_or_assign(std::string(attribute.name), std::move(*value));
    }
  }
  return {};
}

}  // namespace

std::expected<InboundTarnMessage, MessageStructureError> read_tarn_message(
    std::string_view document) {
  platform::xml::Tokenizer reader(document, {.check_end_names = true, .trim_text = true});
  InboundTarnMessage message;
  while (true) {
    auto event = reader.next();
    if (!event) return fail(std::move(event.error()));
    if (event->kind == EventKind::EndOfInput) return message;
    if (event->kind != EventKind::StartTag) continue;
    if (is_root_name(event->name)) {
      if (auto root = read_root(document, *event, message); !root) {
        return std::unexpected(std::move(root.error()));
      }
      continue;
    }
    auto value = xml_patch::read_text_unscrupulous(reader, event->name);
    if (!value) return fail(std::move(value.error()));
    message.fields.insert_or_assign(std::string(event->name), std::move(*value));
  }
}

}  // namespace drel::tarn
