#include "config/customization_config.hpp"

#include <gtest/gtest.h>

#include "platform/log/capture.hpp"
#include "scoped_env.hpp"

namespace zu_drel_antifraud_gateway::config {
namespace {

using drel::dm::TxVerdict;
using platform::log::Capture;

std::expected<CustomizationConfigs, std::string> load(const std::string& document) {
  ScopedEnv env{{"CUSTOMIZATION_CONFIG", document}};
  return load_customization_configs();
}

std::vector<std::string> messages(const Capture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) out.push_back(line.substr(0, line.find("\",\"level\"")));
  return out;
}

constexpr const char* ORG = R"("orgIdDefinition": {"constant": 1})";

TEST(LoadCustomizationConfigs, DocumentsThatFail) {
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "Custom config is empty"},
      {std::string(R"([{"mtIds": [], "extServiceTimeoutMs": 1, )") + ORG + "}]",
       "Custom config is empty"},
      {std::string(R"([{"mtIds": ["7"], "extServiceTimeoutMs": 1, )") + ORG + R"(, "dm": {}},
         {"mtIds": ["7"], "extServiceTimeoutMs": 1, )" +
           ORG + R"(, "dm": {}}])",
       "Duplicated mt id"},
      {std::string(R"([{"mtIds": ["7", "8", "7"], "extServiceTimeoutMs": 1, )") + ORG + "}]",
       "Duplicated mt id"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
      {std::string(R"([{"mtIds": [101], "extServiceTimeoutMs": 1, )") + ORG + "}]",
       "invalid type: integer `101`, expected a string at line 1 column 15"},
      {R"([{"mtIds": ["1"], "extServiceTimeoutMs": 1}])",
       "missing field `orgIdDefinition` at line 1 column 43"},
      {std::string(R"([{"mtIds": ["1"], "mtIds": ["2"], "extServiceTimeoutMs": 1, )") + ORG + "}]",
       "duplicate field `mtIds` at line 1 column 25"},
      {R"([{"mtIds": ["1"], "extServiceTimeoutMs": 1, "orgIdDefinition": {"constant": 70000}}])",
       "data did not match any variant of untagged enum OrgIdDefinition at line 1 column 82"},
      {R"([{"mtIds": ["1"], "extServiceTimeoutMs": 1, "orgIdDefinition": {"constant": "5"}}])",
       "data did not match any variant of untagged enum OrgIdDefinition at line 1 column 80"},
      {R"([{"mtIds": ["1"], "extServiceTimeoutMs": 1, "orgIdDefinition": {"field": "F", "mapping": {"A": 1.5}}}])",
       "data did not match any variant of untagged enum OrgIdDefinition at line 1 column 100"},
      {std::string(R"([{"mtIds": ["1"], "extServiceTimeoutMs": -1, )") + ORG + "}]",
       "invalid value: integer `-1`, expected u64 at line 1 column 43"},
      {std::string(R"([{"mtIds": ["1"], "extServiceTimeoutMs": 1, )") + ORG +
           R"(, "tarn": {"host": "h", "port": 65536}}])",
       "invalid value: integer `65536`, expected u16 at line 1 column 115"},
      {std::string(R"([{"mtIds": ["1"], "extServiceTimeoutMs": 1, )") + ORG +
           R"(, "tarn": {"host": "h", "port": 1, "statusToVerdict": {"ok": "OK"}}}])",
       "invalid status code `ok`, expected a decimal from 0 to 255: invalid digit found in "
       "string at line 1 column 137"},
      {std::string(R"([{"mtIds": ["1"], "extServiceTimeoutMs": 1, )") + ORG +
           R"(, "tarn": {"host": "h", "port": 1, "statusToVerdict": {"256": "OK"}}}])",
       "invalid status code `256`, expected a decimal from 0 to 255: number too large to fit in "
       "target type at line 1 column 138"},
      {std::string(R"([{"mtIds": ["1"], "extServiceTimeoutMs": 1, )") + ORG +
           R"(, "tarn": {"host": "h", "port": 1, "statusToVerdict": {"1": "ok"}}}])",
       "unknown variant `ok`, expected one of `OK`, `HOLD`, `BLOCK` at line 1 column 142"},
      {std::string(R"([{"mtIds": ["1"], "extServiceTimeoutMs": 1, )") + ORG + "}] x",
       "trailing characters at line 1 column 82"},
      {std::string(R"([{"mtIds": ["1"], "extServiceTimeoutMs": 1, "x": [1, }], )") + ORG + "}]",
       "trailing comma at line 1 column 54"},
  };
  for (const auto& [document, error] : cases) {
    Capture capture;
    const auto loaded = load(document);
    ASSERT_FALSE(loaded.has_value()) << document;
    EXPECT_EQ(loaded.error(), error) << document;
  }
}

TEST(LoadCustomizationConfigs, FailureRecords) {
  {
    Capture capture;
    load("[]");
    EXPECT_EQ(
        messages(capture),
        std::vector<std::string>{
            R"({"message":"No customization configs loaded. All transactions will be errored as a dead end)"});
  }
  {
    Capture capture;
    load(std::string(R"([{"mtIds": ["a\"b", "a\"b"], "extServiceTimeoutMs": 1, )") + ORG + "}]");
    EXPECT_EQ(
        messages(capture),
        std::vector<std::string>{R"({"message":"Duplicated mt id a\"b in customization config)"});
  }
  {
    ScopedEnv env{{"CUSTOMIZATION_CONFIG", std::nullopt}};
    Capture capture;
    EXPECT_EQ(load_customization_configs().error(), "environment variable not found");
    EXPECT_EQ(messages(capture),
              std::vector<std::string>{R"({"message":"Unable to find env CUSTOMIZATION_CONFIG)"});
  }
}

TEST(LoadCustomizationConfigs, BuildsOneRecordPerMtIdAndSummarises) {
  Capture capture;
  const auto loaded = load(R"([
    {"mtIds": ["9", "10"], "extServiceTimeoutMs": 1500, "orgIdDefinition": {"constant": 3},
     "tarn": {"host": "tarn.local", "port": 80, "statusToVerdict": {"5": "BLOCK", "0": "OK", "5": "HOLD"}},
     "dm": {"verdictToStatus": {"OK": 5}}, "unknown": {"nested": [1, 2]}},
    {"mtIds": ["t"], "extServiceTimeoutMs": 0, "orgIdDefinition": {"field": "F", "mapping": null},
     "tarn": {"host": "h", "port": 8}},
    {"mtIds": ["d\"q"], "extServiceTimeoutMs": 1, "dm": {}, "tarn": null,
     "orgIdDefinition": {"constant": 3, "field": "X", "mapping": {"A": 1}}},
    {"mtIds": ["m"], "extServiceTimeoutMs": 1, "dm": null, "orgIdDefinition": {"constant": 0},
     "mirroringTarn": {"host": "mirror", "port": 9}},
    {"mtIds": ["e"], "extServiceTimeoutMs": 1, "orgIdDefinition": {"constant": 0},
     "tarn": {"host": "h", "port": 8, "statusToVerdict": {}}}
  ])");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const CustomizationConfigs& configs = *loaded;
  ASSERT_EQ(configs.size(), 6u);

  const CustomizationConfig& nine = configs.at("9");
  EXPECT_EQ(nine, configs.at("10"));
  EXPECT_EQ(nine.ext_service_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(nine.tarn->url, "http://tarn.local:80");
  EXPECT_EQ(nine.tarn->status_to_verdict,
            (StatusToVerdict{{0, TxVerdict::Ok}, {5, TxVerdict::Hold}}));
  EXPECT_EQ(nine.dm->verdict_to_status, (drel::dm::VerdictsMapping{5, 0, 0}));
  EXPECT_EQ(std::get<config::Constant>(nine.org_id_definition).id, 3);

  EXPECT_EQ(configs.at("t").ext_service_timeout, std::chrono::milliseconds(0));
  EXPECT_EQ(configs.at("t").org_id_definition,
            (config::OrgIdDefinition{config::Field{"F", std::nullopt}}));
  EXPECT_EQ(std::get<config::Field>(configs.at("d\"q").org_id_definition).field, "X");
  EXPECT_EQ(configs.at("d\"q").dm, DmConfigSchema{});
  EXPECT_EQ(configs.at("d\"q").tarn, std::nullopt);
  EXPECT_EQ(configs.at("m").mirroring_tarn->url, "http://mirror:9");
  EXPECT_EQ(configs.at("e").tarn->status_to_verdict, StatusToVerdict{});

  EXPECT_EQ(
      capture.lines(),
      (std::vector<std::string>{
          R"({"message":"Dead end mtids [\"m\"] in customization config","level":"WARN","@timestamp":"1970-01-01T00:00:00Z"})",
          R"({"message":"Customization configs loaded for message type ids: [\"10\", \"9\", \"d\\\"q\", \"e\", \"m\", \"t\"]\nDM and TARN mtids: [\"10\", \"9\"]\nTARN only mtids: [\"e\", \"t\"]\nDM only mtids: [\"d\\\"q\"]\nIgnore DM verdict mtids: [\"d\\\"q\"]\nIgnore TARN verdict mtids: [\"t\"]\n","level":"INFO","@timestamp":"1970-01-01T00:00:00Z"})"}));
}

TEST(LoadCustomizationConfigs, LargeAndHostileDocuments) {
  std::string big = "[";
  for (int i = 0; i < 10000; ++i) {
    if (i > 0) big += ",";
    big += R"({"mtIds": [")" + std::to_string(i) + R"("], "extServiceTimeoutMs": 5, "dm": {}, )" +
           ORG + "}";
  }
  big += "]";
  Capture capture;
  const auto loaded = load(big);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->size(), 10000u);

  const std::string deep = std::string(R"([{"mtIds": ["1"], "extServiceTimeoutMs": 1, "x": )") +
                           std::string(200, '[') + std::string(200, ']') + ", " + ORG + "}]";
  EXPECT_NE(load(deep).error().find("recursion limit exceeded"), std::string::npos);
  EXPECT_TRUE(
      load(std::string(R"([{"mtIds": ["1)") + "\xff" + R"("]}])")
          .error()
          .starts_with(R"(environment variable was not valid unicode: "[{\"mtIds\": [\"1\xFF)"));
}

}  // namespace
}  // namespace zu_drel_antifraud_gateway::config
