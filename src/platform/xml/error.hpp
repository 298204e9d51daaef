#pragma once
// The tokenizer's failure, apart from the tokenizer, for code that only passes it on.

#include <cstddef>
#include <string>

namespace platform::xml {

struct Error {
  std::string message;
  // Byte offset in the input where the fault was found.
  std::size_t position;

  bool operator==(const Error&) const = default;
};

// The message followed by " at byte N".
std::string describe(const Error& error);

}  // namespace platform::xml
