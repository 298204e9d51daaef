/*
 * Helpers behind the exchange types: ASCII case-insensitive comparison, trimming of optional white
 * space, header lookup by name, the path of a request target, and a one-time notice to completion
 * observers.
 */
#include "platform/http/message.hpp"

#include <algorithm>

namespace platform::http {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // Only ASCII letters are folded, so bytes of 128 and above must match exactly, and strings of
  // different lengths are never equal.
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim_optional_white_space(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  const auto found = std::ranges::find_if(
      headers, [name](const Field& field) { return equals_ignoring_case(field.name, name); });
  if (found == headers.end()) return std::nullopt;
  return found->value;
}

std::string_view path_of_target(std::string_view target) {
  if (!target.starts_with('/')) {
    // The absolute form, which clients send to proxies: drop the scheme and the authority.
    if (const auto scheme = target.find("://"); scheme != std::string_view::npos) {
      const auto path = target.find('/', scheme + 3);
      target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
    }
  }
  return target.substr(0, target.find('?'));
}

void Request::complete(const Outcome& outcome) {
  for (auto& observer : observers_) observer(*this, outcome);
  // Cleared so that a second call notifies no one.
  observers_.clear();
}

}  // namespace platform::http
