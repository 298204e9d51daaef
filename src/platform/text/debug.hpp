#pragma once
// Quoted, escaped renderings of texts for log messages and error texts.

#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

// "text" with quote, backslash and control characters escaped (\n, \0, \u{1b}) and each
// byte that is not UTF-8 as \xHH.
std::string debug_quoted(std::string_view bytes);

// ["a", "b"]: each item debug-quoted, separated by a comma and a blank; [] when empty.
std::string debug_list(const std::vector<std::string>& items);

}  // namespace platform::text
