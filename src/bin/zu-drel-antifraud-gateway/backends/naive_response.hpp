#pragma once
// A back end's answer, read whole and decoded to text, detached from its connection.

#include <cstdint>
#include <string>

namespace zu_drel_antifraud_gateway::backends {

struct NaiveResponse {
  std::string text;  // the body, decoded by the charset of its Content-Type
  std::string url;   // where the answer came from, after redirects
  std::uint16_t status = 0;

  bool operator==(const NaiveResponse&) const = default;
};

}  // namespace zu_drel_antifraud_gateway::backends
