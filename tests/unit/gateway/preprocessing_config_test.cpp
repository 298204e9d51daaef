/*
 * Tests load_config. It reads the preprocessing configuration as a JSON array from
 * PREPROCESSING_CONFIG and builds, for each message type id, a ScriptSet mapping script names to
 * source. load sets the variable for one call. Capture collects log lines so the summary line and
 * warnings can be compared exactly.
 */
#include "config/preprocessing_config.hpp"

#include <gtest/gtest.h>

#include "platform/log/capture.hpp"
#include "scoped_env.hpp"

namespace zu_drel_antifraud_gateway::config {
namespace {

using platform::log::Capture;

std::expected<PreprocessingConfigs, std::string> load(const std::optional<std::string>& document) {
  // A nullopt document leaves PREPROCESSING_CONFIG unset, which the first failure case relies on.
  ScopedEnv env{{"PREPROCESSING_CONFIG", document}};
  return load_config();
}

// The expected JSON log line for a warning; captured lines carry the epoch timestamp.
std::string warning(std::string_view message) {
  return R"({"message":")" + std::string(message) +
         R"(","level":"WARN","@timestamp":"1970-01-01T00:00:00Z"})";
}

// Within one entry, a repeated key keeps its last value, so "9-b" ends as b2(). An id listed in
// two entries gets the scripts of both, and an entry with no ids adds nothing. Names order
// byte-wise, so "10-a" comes before "9-b".
TEST(PreprocessingConfig, LoadsScriptSetsInNameOrder) {
  Capture capture;
  const auto loaded = load(R"js([
    {"mtIds": ["7"], "scripts": {"9-b": "b()", "10-a": "a()", "9-b": "b2()"}},
    {"mtIds": ["7", "8"], "scripts": {"z": "z()"}},
    {"mtIds": [], "scripts": {"ignored": "x()"}}
  ])js");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const ScriptSet seven{{"10-a", "a()"}, {"9-b", "b2()"}, {"z", "z()"}};
  EXPECT_EQ(*loaded, (PreprocessingConfigs{{"7", seven}, {"8", ScriptSet{{"z", "z()"}}}}));
  EXPECT_EQ(loaded->at("7").begin()->first, "10-a");
  // A successful load logs exactly one line, listing the loaded ids.
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.lines()[0].starts_with(
      R"({"message":"Preprocessing configs loaded for message type ids: [)"));
}

// An entry with ids but no scripts warns, naming those ids, and loading nothing adds a second
// warning.
TEST(PreprocessingConfig, EmptyConfigurationsWarn) {
  {
    Capture capture;
    EXPECT_EQ(load("[]"), PreprocessingConfigs{});
    EXPECT_EQ(capture.lines(), std::vector{warning("No preprocessing configs loaded.")});
  }
  {
    Capture capture;
    EXPECT_EQ(load(R"([{"mtIds": ["7", "8"], "scripts": {}}])"), PreprocessingConfigs{});
    EXPECT_EQ(capture.lines(), (std::vector{warning(R"(Empty scripts list for [\"7\", \"8\"])"),
                                            warning("No preprocessing configs loaded.")}));
  }
}

// The same script name twice for one id fails, whether the name repeats across entries or the id
// repeats in one entry. Both cases report "a" although "b" is duplicated too. Type and
// missing-field errors give line and column.
TEST(PreprocessingConfig, DocumentsThatFail) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "environment variable not found"},
      {R"([{"mtIds": ["7"], "scripts": {"a": "1", "b": "2"}},
           {"mtIds": ["7"], "scripts": {"c": "3", "b": "4", "a": "5"}}])",
       "Script a for 7 is already loaded"},
      {R"([{"mtIds": ["7", "7"], "scripts": {"b": "1", "a": "2"}}])",
       "Script a for 7 is already loaded"},
      {R"([{"mtIds": ["7"], "scripts": 5}])",
       "invalid type: integer `5`, expected a map at line 1 column 30"},
      {R"([{"mtIds": ["7"], "scripts": null}])",
       "invalid type: null, expected a map at line 1 column 33"},
      {R"([{"mtIds": ["7"]}])", "missing field `scripts` at line 1 column 17"},
      {R"([{"mtIds": [7], "scripts": {}}])",
       "invalid type: integer `7`, expected a string at line 1 column 13"},
  };
  for (const auto& [document, error] : cases) {
    Capture capture;
    const auto loaded = load(document);
    ASSERT_FALSE(loaded.has_value()) << document.value_or("(unset)");
    EXPECT_EQ(loaded.error(), error);
  }
}

}  // namespace
}  // namespace zu_drel_antifraud_gateway::config
