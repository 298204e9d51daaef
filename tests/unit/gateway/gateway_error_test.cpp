#include <gtest/gtest.h>

#include "error.hpp"

namespace zu_drel_antifraud_gateway::error {
namespace {

TEST(GatewayError, PrintsTheUnderlyingErrorsText) {
  using Kind = config::OrgIdError::Kind;
  const std::pair<Error, std::string> cases[] = {
      {HttpClientError{{platform::http::ClientError::Kind::Timeout, "Operation timed out"}},
       "Operation timed out"},
      {HttpStatusError{{"busy", "http://dm:1/", 503}},
       "Http 503 Service Unavailable from http://dm:1/"},
      {JsonError{{"missing field `messageId` at line 1 column 2"}},
       "missing field `messageId` at line 1 column 2"},
      {TarnStructureError{{std::string("duplicate attribute")}}, "duplicate attribute"},
      {OrgIdFailure{{Kind::NoField, "F", {}}}, "No field F with OrgId in payload"},
      {BodyReadError{"connection reset"}, "connection reset"},
      {TextError{"No message type id 7 in customization config"},
       "No message type id 7 in customization config"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(to_string(error), text);
}

}  // namespace
}  // namespace zu_drel_antifraud_gateway::error
