#pragma once
// Reading a transaction that a caller submitted as a TARN document.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "drel/tarn/error.hpp"

namespace drel::tarn {

struct InboundTarnMessage {
  // From the root attributes whose names lower-case to "messageid" and "messagetypeid";
  // absent when no root gave them.
  std::optional<std::string> message_id;
  std::optional<std::string> message_type_id;
  // The other root attributes, unescaped, under their names as written.
  std::unordered_map<std::string, std::string> attributes;
  // Child elements, name as written to text; a later element of a name replaces an earlier.
  std::unordered_map<std::string, std::string> fields;

  bool operator==(const InboundTarnMessage&) const = default;
};

// Acts on start tags only; everything else, self-closing elements included, is passed over.
// An element named TARN in any ASCII case is a root: its attributes are read (a repeated name
// or an undecodable value fails) and override those of an earlier root. Any other element is
// a field read by xml_patch::read_text_unscrupulous, with texts trimmed of XML white space.
// Broken markup fails.
std::expected<InboundTarnMessage, MessageStructureError> read_tarn_message(
    std::string_view document);

}  // namespace drel::tarn
