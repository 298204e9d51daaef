#pragma once
// The error of the library's configuration readers: one text, printed as is.

#include <string>

namespace drel::error {

struct Error {
  std::string text;
};

}  // namespace drel::error
