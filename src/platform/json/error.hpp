#pragma once
// The failure to read a JSON document, apart from the reader, for code that only passes it on.

#include <string>

namespace platform::json {

// A reading error; its printed form is `text`, which ends with " at line L column C".
struct Error {
  std::string text;
};

}  // namespace platform::json
