#pragma once
// Why the organisation id of a transaction could not be found, apart from the lookup, for code
// that only passes the failure on.

#include <string>

namespace zu_drel_antifraud_gateway::config {

struct OrgIdError {
  enum class Kind { NoField, NotInMapping, NotANumber };
  Kind kind;
  std::string value;   // the field name for NoField, else the payload value
  std::string reason;  // NotANumber only: why the value is not a number

  // "No field {field} with OrgId in payload", "Unable to find OrgId field value {value} in
  // a mapping" or "Unable to convert OrgId value {value} to number: {reason}".
  std::string text() const;
};

}  // namespace zu_drel_antifraud_gateway::config
