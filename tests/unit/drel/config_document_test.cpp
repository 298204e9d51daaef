/*
 * Tests env_get_json_document, which reads a JSON document either from the variable TEST_DOCUMENT
 * or from a file named by TEST_DOCUMENT_FILE. Each test sets or clears both variables through
 * ScopedEnv. It then checks the parsed value or the exact error text. A log Capture shows that a
 * success logs nothing and each failure logs one WARN record.
 */
#include "drel/config_document.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/log/capture.hpp"
#include "scoped_env.hpp"

namespace drel::config {
namespace {

using platform::log::Capture;
using Names = std::vector<std::string>;

constexpr std::string_view NAME = "TEST_DOCUMENT";

// A directory of document files for one test, removed afterwards.
class ConfigDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX of the array in place, so dir takes the created path.
    char pattern[] = "/tmp/config_document_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string file(const std::string& name, const std::string& bytes) const {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // A nullopt leaves that variable unset, which the "environment variable not found" case relies
  // on.
  static std::expected<Names, std::string> load(const std::optional<std::string>& value,
                                                const std::optional<std::string>& path) {
    ScopedEnv env{{std::string(NAME), value}, {std::string(NAME) + "_FILE", path}};
    return env_get_json_document<Names>(NAME);
  }

  std::string dir;
};

TEST_F(ConfigDocument, ComesFromTheVariableOrTheFile) {
  Capture capture;
  EXPECT_EQ(load(R"(["from variable"])", std::nullopt), Names{"from variable"});
  EXPECT_EQ(load(std::nullopt, file("doc.json", R"(["from", "file"])")), (Names{"from", "file"}));
  // Far beyond the 128 KiB a single variable may hold.
  const std::string big(200 * 1024, 'x');
  EXPECT_EQ(load(std::nullopt, file("big.json", "[\"" + big + "\"]")), Names{big});
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(ConfigDocument, FailuresNameTheVariablesOrTheFile) {
  const std::string missing = dir + "/missing.json";
  // The lone byte 0xE9 is é in Latin-1 but not a valid UTF-8 sequence.
  const std::string non_utf8 = file("latin1.json", "[\"caf\xE9\"]");
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> path;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "environment variable not found"},
      {"[]", file("doc.json", "[]"),
       "both TEST_DOCUMENT and TEST_DOCUMENT_FILE are set; set only one"},
      {"", "", "both TEST_DOCUMENT and TEST_DOCUMENT_FILE are set; set only one"},
      {std::nullopt, missing,
       "unable to read file \"" + missing +
           "\" named by TEST_DOCUMENT_FILE: No such file or directory"},
      {std::nullopt, "",
       "unable to read file \"\" named by TEST_DOCUMENT_FILE: No such file or directory"},
      {std::nullopt, dir,
       "unable to read file \"" + dir + "\" named by TEST_DOCUMENT_FILE: Is a directory"},
      {std::nullopt, "/dev/zero",
       "unable to read file \"/dev/zero\" named by TEST_DOCUMENT_FILE: larger than 67108864 bytes"},
      {std::nullopt, non_utf8,
       "file \"" + non_utf8 + "\" named by TEST_DOCUMENT_FILE is not valid UTF-8"},
      {std::nullopt, "/tmp/\xFF.json",
       "TEST_DOCUMENT_FILE: environment variable was not valid unicode: \"/tmp/\\xFF.json\""},
  };
  for (const auto& c : cases) {
    Capture capture;
    const auto loaded = load(c.value, c.path);
    ASSERT_FALSE(loaded.has_value()) << c.error;
    EXPECT_EQ(loaded.error(), c.error);
    ASSERT_EQ(capture.lines().size(), 1u) << c.error;
    EXPECT_NE(capture.lines()[0].find(R"("level":"WARN")"), std::string::npos);
  }
}

// The file only changes where the text comes from: a document fails with the variable's text,
// behind the name of the file.
TEST_F(ConfigDocument, AFileFailsAsTheVariableWouldNamingTheFile) {
  // Empty text, an unclosed array, a number among strings, an object instead of an array, and two
  // documents in a row.
  const std::string documents[] = {"", "[", R"(["a", 5])", R"({"a": 1})", "[] []"};
  for (const std::string& document : documents) {
    Capture capture;
    const auto from_variable = load(document, std::nullopt);
    ASSERT_FALSE(from_variable.has_value()) << document;
    const std::string path = file("bad.json", document);
    const auto from_file = load(std::nullopt, path);
    ASSERT_FALSE(from_file.has_value()) << document;
    // The file's error is the variable's error text behind a prefix naming the file.
    EXPECT_EQ(from_file.error(),
              "file \"" + path + "\" named by TEST_DOCUMENT_FILE: " + from_variable.error());
  }
}

}  // namespace
}  // namespace drel::config
