#pragma once
// What the back-end clients, the proxy core and the endpoints return on failure: one case
// per kind of failure, each carrying the underlying error, so that an endpoint can choose
// its answer by case (a back end's status is passed on, everything else is a 500).
//
// Every module on a failure path includes this header, so it takes in only the lower layers'
// error records, never the clients, readers and tokenizers that produce them.

#include <string>
#include <variant>

#include "backends/naive_response.hpp"
#include "config/org_id_error.hpp"
#include "drel/tarn/error.hpp"
#include "platform/http/client_error.hpp"
#include "platform/json/error.hpp"

namespace zu_drel_antifraud_gateway::error {

// Sending a back-end request or reading its answer failed.
struct HttpClientError {
  platform::http::ClientError error;
};
// A back end answered with a status outside 200..299.
struct HttpStatusError {
  backends::NaiveResponse response;
};
struct JsonError {
  platform::json::Error error;
};
struct TarnStructureError {
  drel::tarn::MessageStructureError error;
};
struct OrgIdFailure {
  config::OrgIdError error;
};
// Reading a request body failed.
struct BodyReadError {
  std::string text;
};
struct TextError {
  std::string text;
};

using Error = std::variant<HttpClientError, HttpStatusError, JsonError, TarnStructureError,
                           OrgIdFailure, BodyReadError, TextError>;

// The underlying error's own text.
std::string to_string(const Error& error);

}  // namespace zu_drel_antifraud_gateway::error
