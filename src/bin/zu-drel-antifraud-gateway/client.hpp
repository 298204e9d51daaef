#pragma once
// Every back-end answer, read whole and decoded to text, detached from its connection.

#include <cstdint>
#include <expected>
#include <string>

#include "platform/http/client.hpp"

namespace zu_drel_antifraud_gateway::client {

struct NaiveResponse {
  std::string text;  // the body, decoded by the charset of its Content-Type
  std::string url;   // where the answer came from, after redirects
  std::uint16_t status = 0;

  bool operator==(const NaiveResponse&) const = default;
};

// The answer of `outcome`, whatever its status, or the client's error unchanged. The client
// has read the whole body already: a failure while reading it is that error too.
std::expected<NaiveResponse, platform::http::ClientError> read_naive_response(
    std::expected<platform::http::RawResponse, platform::http::ClientError> outcome);

}  // namespace zu_drel_antifraud_gateway::client
