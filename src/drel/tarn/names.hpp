#pragma once
// Element and attribute name matching shared by the TARN readers.

#include <string_view>

namespace drel::tarn {

// Whether `name` equals `upper` (upper-case ASCII) once its ASCII letters are upper-cased.
constexpr bool equals_ignoring_ascii_case(std::string_view name, std::string_view upper) {
  if (name.size() != upper.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// The root element of a TARN document, whatever the case of its ASCII letters.
constexpr bool is_root_name(std::string_view name) {
  return equals_ignoring_ascii_case(name, "TARN");
}

}  // namespace drel::tarn
