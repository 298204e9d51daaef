/*
 * Resolves a transaction's organisation id from its payload according to a message type's
 * OrgIdDefinition, and reads that definition from JSON. A definition is either a fixed id or a
 * payload field, optionally translated through a table. get_org_id reports each way of failing as
 * an OrgIdError, whose text() gives the message.
 */
#include "config/org_id_definition.hpp"

#include "platform/json/record.hpp"
#include "platform/text/integer.hpp"

namespace zu_drel_antifraud_gateway::config {

std::string OrgIdError::text() const {
  switch (kind) {
    case Kind::NoField:
      return "No field " + value + " with OrgId in payload";
    case Kind::NotInMapping:
      return "Unable to find OrgId field value " + value + " in a mapping";
    case Kind::NotANumber:
      // NotANumber falls out of the switch to the shared return below, the only case that uses
      // `reason`.
      break;
  }
  return "Unable to convert OrgId value " + value + " to number: " + reason;
}

std::expected<std::uint16_t, OrgIdError> get_org_id(const OrgIdDefinition& definition,
                                                    const Payload& payload) {
  // A constant ignores the payload entirely, so it cannot fail.
  if (const auto* constant = std::get_if<Constant>(&definition)) return constant->id;
  const auto& by_field = std::get<Field>(definition);
  const auto found = payload.find(by_field.field);
  if (found == payload.end()) {
    return std::unexpected(OrgIdError{OrgIdError::Kind::NoField, by_field.field, {}});
  }
  const std::string& value = found->second;
  // With a mapping the value is only looked up, never parsed: mapping {"A": 7} turns "A" into 7,
  // while "7", absent from the table, fails as NotInMapping.
  if (by_field.mapping) {
    const auto mapped = by_field.mapping->find(value);
    if (mapped == by_field.mapping->end()) {
      return std::unexpected(OrgIdError{OrgIdError::Kind::NotInMapping, value, {}});
    }
    return mapped->second;
  }
  // Without a mapping the text must parse as uint16_t: "42" gives 42, while text that
  // parse_unsigned rejects gives NotANumber with its reason.
  auto number = platform::text::parse_unsigned<std::uint16_t>(value);
  if (!number) {
    return std::unexpected(
        OrgIdError{OrgIdError::Kind::NotANumber, value, std::string(number.error())});
  }
  return *number;
}

}  // namespace zu_drel_antifraud_gateway::config

namespace platform::json {

using zu_drel_antifraud_gateway::config::Constant;
using OrgIdField = zu_drel_antifraud_gateway::config::Field;
using zu_drel_antifraud_gateway::config::OrgIdDefinition;

// The constant form is an object with the single member "constant".
template <>
struct Read<Constant> {
  static std::expected<Constant, Error> from(Reader& r) {
    if (auto begun = detail::begin_object(r, "struct Constant"); !begun) {
      return std::unexpected(begun.error());
    }
    auto key = detail::next_key(r);
    if (!key) return std::unexpected(key.error());
    // The object must open with "constant" and, after the id, close with no other key, so
    // {"constant": 5, "x": 1} is rejected.
    if (!*key || **key != "constant") return std::unexpected(r.error("not a constant"));
    auto id = read<std::uint16_t>(r);
    if (!id) return std::unexpected(id.error());
    key = detail::next_key(r);
    if (!key) return std::unexpected(key.error());
    if (*key) return std::unexpected(r.error("not a constant"));
    return Constant{*id};
  }
};

template <>
struct Read<OrgIdField> {
  static std::expected<OrgIdField, Error> from(Reader& r) {
    return read_record<OrgIdField>(
        r, "Field", {field<&OrgIdField::field>("field"), field<&OrgIdField::mapping>("mapping")});
  }
};

std::expected<OrgIdDefinition, Error> Read<OrgIdDefinition>::from(Reader& r) {
  // The value is taken raw once, so the reader moves past it whatever happens. Each variant is
  // then tried on that text, Constant first, and their own errors are replaced by one generic
  // message.
  const auto raw = r.raw_value();
  if (!raw) return std::unexpected(raw.error());
  if (auto constant = read_document<Constant>(*raw)) return *constant;
  if (auto by_field = read_document<OrgIdField>(*raw)) return std::move(*by_field);
  return std::unexpected(
      r.error("data did not match any variant of untagged enum OrgIdDefinition"));
}

}  // namespace platform::json
