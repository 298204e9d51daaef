#pragma once
// UTF-8 checks and repairs for bytes that arrive from outside (environment, bodies).

#include <string>
#include <string_view>

namespace platform::text {

bool is_valid_utf8(std::string_view bytes);

// Each maximal invalid sequence becomes U+FFFD, as a lossy decoder does.
std::string to_utf8_lossy(std::string_view bytes);

// Length of the valid UTF-8 sequence that starts `bytes`; 0 when it is empty or invalid.
std::size_t utf8_sequence_length(std::string_view bytes);

}  // namespace platform::text
