#pragma once
// A failure that stops the start-up, and the line the process exits with.

#include <string>

namespace zu_drel_antifraud_gateway {

struct StartupError {
  std::string text;  // what the records carry
  // The environment variable the failure concerns, for the exit line; empty when the failure
  // concerns no single variable.
  std::string variable;
};

// "Error: {text}", followed by ": {variable}" when the error concerns one that the text does not
// name already (a document read from a file names its "_FILE" variable itself).
inline std::string exit_line(const StartupError& error) {
  std::string line = "Error: " + error.text;
  if (!error.variable.empty() && error.text.find(error.variable) == std::string::npos) {
    line += ": " + error.variable;
  }
  return line;
}

}  // namespace zu_drel_antifraud_gateway
