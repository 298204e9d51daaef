#pragma once
// The failure to read a TARN document: broken markup found by the XML tokenizer, or a
// well-formed document that breaks a rule of the TARN format.

#include <string>
#include <variant>

#include "platform/xml/error.hpp"

namespace drel::tarn {

struct MessageStructureError {
  // The tokenizer's error, or the text of a structural fault.
  std::variant<platform::xml::Error, std::string> cause;

  bool operator==(const MessageStructureError&) const = default;
};

// The tokenizer's description with its byte position, or the structural text as it is.
std::string to_string(const MessageStructureError& error);

}  // namespace drel::tarn
