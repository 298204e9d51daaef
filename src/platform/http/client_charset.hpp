#pragma once
// Turns the body of an HTTP answer into UTF-8 text, the way browsers do.

#include <string>
#include <string_view>

namespace platform::http {

// Decodes `bytes` by the charset parameter of `content_type` (the header's value, empty when
// the answer has none), matched by the labels of the WHATWG Encoding Standard. A missing or
// unparsable header, a missing parameter or an unknown label means UTF-8. A byte-order mark
// (UTF-8, UTF-16LE, UTF-16BE) overrides the charset and is dropped. Never fails: what does
// not decode becomes U+FFFD.
std::string decode_body(std::string_view bytes, std::string_view content_type);

}  // namespace platform::http
