#pragma once
// Lenient reading of a field's text from TARN callers, whose systems do not always escape
// what they send.

#include <expected>
#include <string>
#include <string_view>

#include "platform/xml/tokenizer.hpp"

namespace drel::xml_patch {

// Reads the value of element `name`, whose start tag `reader` has just returned, and leaves
// the reader after the element's end tag.
//
// The element's first event decides: its own end tag gives the empty text; text gives the
// text, unescaped, or as written when it holds a reference that cannot be decoded (logged
// as a warning); anything else (a nested element, CDATA, a comment, another end tag) fails.
// Whatever follows the first text inside the element is skipped. Broken markup fails.
std::expected<std::string, platform::xml::Error> read_text_unscrupulous(
    platform::xml::Tokenizer& reader, std::string_view name);

}  // namespace drel::xml_patch
