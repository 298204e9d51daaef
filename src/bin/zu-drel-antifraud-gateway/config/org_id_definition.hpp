#pragma once
// How a message type finds the organisation id of a transaction: a constant, or one
// payload field, optionally translated through a table.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "config/org_id_error.hpp"
#include "platform/json/read.hpp"

namespace zu_drel_antifraud_gateway::config {

struct Constant {
  std::uint16_t id = 0;
  bool operator==(const Constant&) const = default;
};

struct Field {
  std::string field;
  std::optional<std::unordered_map<std::string, std::uint16_t>> mapping;
  bool operator==(const Field&) const = default;
};

using OrgIdDefinition = std::variant<Constant, Field>;

using Payload = std::unordered_map<std::string, std::string>;

std::expected<std::uint16_t, OrgIdError> get_org_id(const OrgIdDefinition& definition,
                                                    const Payload& payload);

}  // namespace zu_drel_antifraud_gateway::config

// {"constant": id} (that one key only), else {"field": name, "mapping": {value: id} or null};
// anything else is "data did not match any variant of untagged enum OrgIdDefinition".
template <>
struct platform::json::Read<zu_drel_antifraud_gateway::config::OrgIdDefinition> {
  static std::expected<zu_drel_antifraud_gateway::config::OrgIdDefinition, Error> from(Reader& r);
};
