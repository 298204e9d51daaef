/*
 * Turns a TARN read failure into text, prefixing tokenizer errors with "XML error: ".
 */
#include "drel/tarn/error.hpp"

namespace drel::tarn {

std::string to_string(const MessageStructureError& error) {
  if (const auto* xml = std::get_if<platform::xml::Error>(&error.cause)) {
    return "XML error: " + platform::xml::describe(*xml);
  }
  return std::get<std::string>(error.cause);
}

}  // namespace drel::tarn
