/*
 * Renders bytes as a double-quoted, escaped literal for log and error text. debug_quoted walks the
 * input one UTF-8 step at a time through utf8_step, and debug_list joins such renderings with ", "
 * inside brackets.
 */
#include "platform/text/debug.hpp"

#include <cstdint>
#include <cstdio>

#include "platform/text/utf8.hpp"

namespace platform::text {

std::string debug_quoted(std::string_view bytes) {
  std::string out = "\"";
  char buf[16];
  while (!bytes.empty()) {
    const Utf8Step step = utf8_step(bytes);
    const std::size_t n = step.length;
    // An invalid step escapes only its first byte and moves on by one byte. So each byte of a
    // broken sequence gets its own \xHH: E2 82 followed by 'b' gives \xE2\x82b.
    if (!step.valid) {
      std::snprintf(buf, sizeof buf, "\\x%02X",
                    static_cast<unsigned>(static_cast<std::uint8_t>(bytes[0])));
      out += buf;
      bytes.remove_prefix(1);
      continue;
    }
    const char c = bytes[0];
    // Valid multi-byte characters are copied unchanged; only single bytes are candidates for
    // escaping.
    if (n > 1) {
      out.append(bytes.substr(0, n));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\0') {
      out += "\\0";
    } else if (static_cast<std::uint8_t>(c) < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += c;
    }
    bytes.remove_prefix(n);
  }
  out += '"';
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& item : items) {
    // Every quoted item is at least two characters long, so a size above one means an item already
    // precedes this one.
    if (out.size() > 1) out += ", ";
    out += debug_quoted(item);
  }
  out += ']';
  return out;
}

}  // namespace platform::text
