/*
 * Table-drives get_org_id over three OrgIdDefinition shapes: a constant, a payload field parsed as
 * a number, and a payload field looked up in a string-to-number table. Each case gives either the
 * expected id or the exact error text.
 */
#include "config/org_id_definition.hpp"

#include <gtest/gtest.h>

namespace zu_drel_antifraud_gateway::config {
namespace {

TEST(GetOrgId, AppliesTheDefinitionToThePayload) {
  // With no table, the field's text is parsed as an unsigned 16-bit number. Leading zeros and "+"
  // are accepted, 65535 is the largest value, and a leading space or "-" fails.
  const OrgIdDefinition by_number = Field{"F", std::nullopt};
  const OrgIdDefinition by_table =
      Field{"F", std::unordered_map<std::string, std::uint16_t>{{"A", 1}}};
  // An empty table makes every lookup fail.
  const OrgIdDefinition empty_table = Field{"F", std::unordered_map<std::string, std::uint16_t>{}};
  struct Case {
    // A reference to definitions declared above, which outlive the loop.
    const OrgIdDefinition& definition;
    Payload payload;
    std::expected<std::uint16_t, std::string> expected;
  };
  // The constant ignores the payload, so it yields 0 even when F is absent.
  const OrgIdDefinition constant = Constant{0};
  const Case cases[] = {
      {constant, {{"F", "x"}}, 0},
      {constant, {}, 0},
      {by_number, {{"F", "0042"}}, 42},
      {by_number, {{"F", "+7"}}, 7},
      {by_number, {{"F", "65535"}}, 65535},
      {by_number,
       {{"F", " 1"}},
       std::unexpected(
           "Unable to convert OrgId value  1 to number: invalid digit found in string")},
      {by_number,
       {{"F", "-1"}},
       std::unexpected(
           "Unable to convert OrgId value -1 to number: invalid digit found in string")},
      {by_number,
       {{"F", "65536"}},
       std::unexpected("Unable to convert OrgId value 65536 to number: number too large to fit in "
                       "target type")},
      {by_number,
       {{"F", ""}},
       std::unexpected(
           "Unable to convert OrgId value  to number: cannot parse integer from empty string")},
      {by_number, {{"f", "1"}}, std::unexpected("No field F with OrgId in payload")},
      {by_table, {{"F", "A"}}, 1},
      {by_table, {{"F", "a"}}, std::unexpected("Unable to find OrgId field value a in a mapping")},
      {empty_table,
       {{"F", "1"}},
       std::unexpected("Unable to find OrgId field value 1 in a mapping")},
  };
  for (const auto& c : cases) {
    const auto got = get_org_id(c.definition, c.payload);
    // An expected holding a value requires success; otherwise the error's text() must match
    // exactly. Field names are case-sensitive, so "f" does not find F.
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().text(), c.expected.error());
    }
  }
}

}  // namespace
}  // namespace zu_drel_antifraud_gateway::config
