// The configuration documents given as files, as sets of scripts beyond the 128 KiB a single
// variable may hold need, and the build and process series of the real binary's scrape.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "eventually.hpp"
#include "gateway.hpp"
#include "http.hpp"
#include "observation.hpp"
#include "simulator.hpp"

namespace {

using test_support::Env;
using test_support::gateway_env;

// Joined with "/" and a file name by every test below, so it names the directory of the sample
// documents without a trailing slash.
const std::string SAMPLE = SAMPLE_CONFIG_DIR;

// Streams the whole file into a string. A path that cannot be opened gives an empty string, not an
// exception.
std::string read_text(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// The gateway's environment with both documents read from the given files.
Env with_document_files(const std::string& customization, const std::string& preprocessing) {
  // The inline variables are erased because start-up refuses a document given both inline and by
  // file, as the first failure case below shows.
  Env env = gateway_env();
  env.erase("CUSTOMIZATION_CONFIG");
  env.erase("PREPROCESSING_CONFIG");
  env["CUSTOMIZATION_CONFIG_FILE"] = customization;
  env["PREPROCESSING_CONFIG_FILE"] = preprocessing;
  return env;
}

// Compared with process_start_time_seconds, a count of seconds since the epoch. A double keeps the
// fraction of the second.
double seconds_since_epoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(ConfigFiles, TheSampleDocumentsAsFilesServeATransaction) {
  // Port 0 means the simulator did not start; its standard error then says why.
  test_support::Simulator dm(DM_SIMULATOR_BINARY, {"--verdict", "OK", "--score", "120"});
  ASSERT_NE(dm.port(), 0) << dm.err();
  Env env = with_document_files(SAMPLE + "/customization.json", SAMPLE + "/preprocessing.json");
  env["DM_HOST"] = "127.0.0.1";
  env["DM_PORT"] = std::to_string(dm.port());
  test_support::Gateway gateway(env);
  // A false serving() means start-up failed, and the gateway's standard error is shown.
  ASSERT_TRUE(gateway.serving()) << gateway.process().err();

  const auto answer = test_support::http_request(gateway.port(), "POST", "/api/v1/message",
                                                 read_text(SAMPLE + "/requests/dm-v2.json"),
                                                 "content-type: application/json\r\n");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.body.find(R"("action":"OK")"), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find(R"("score":120)"), std::string::npos) << answer.body;
  // The script of the preprocessing file ran: DM got the hash of the card number.
  EXPECT_TRUE(test_support::eventually([&] {
    return dm.out().find(R"("cardHash":"5910f4ea0062a0e29afd3dccc741e3ce")") != std::string::npos;
  })) << dm.out();

  const std::string scrape = test_support::http_request(gateway.port(), "GET", "/metrics").body;
  // The "\n" on both sides makes the series a whole line of its own, so a longer metric name or
  // extra labels cannot match.
  const std::regex build_info(
      R"re(\nbuild_info\{version="1\.45\.0",commit="([0-9a-f]{4,}|unknown)"\} 1\n)re");
  EXPECT_TRUE(std::regex_search(scrape, build_info)) << scrape;
  using test_support::series_value;
  const double now = seconds_since_epoch();
  EXPECT_NEAR(series_value(scrape, "process_start_time_seconds", {}), now, 60);
  EXPECT_GT(series_value(scrape, "process_open_fds", {}), 0);
  // Open descriptors must stay below the limit.
  EXPECT_GT(series_value(scrape, "process_max_fds", {}),
            series_value(scrape, "process_open_fds", {}));
  // 1 << 20 is 1 MiB, a floor that any running gateway exceeds both resident and virtual.
  EXPECT_GT(series_value(scrape, "process_resident_memory_bytes", {}), 1 << 20);
  EXPECT_GT(series_value(scrape, "process_virtual_memory_bytes", {}), 1 << 20);
  // A fresh process may not have used a whole clock tick yet: the series only has to be there.
  EXPECT_NE(scrape.find("\nprocess_cpu_seconds_total "), std::string::npos) << scrape;
  EXPECT_EQ(gateway.stop(), 0);
}

TEST(ConfigFiles, FailuresOfTheFilesEndTheStartUpNamingThem) {
  const std::string bad_json = ::testing::TempDir() + "/config_files_bad.json";
  // The value of "scripts" is the integer 5 where a map is expected. That 5 is the 30th character
  // of the line, hence "column 30" in the expected error.
  std::ofstream(bad_json) << R"([{"mtIds": ["7"], "scripts": 5}])";
  const std::string missing = SAMPLE + "/absent.json";
  struct Case {
    Env env;
    std::string error;
  };
  Env both = with_document_files(SAMPLE + "/customization.json", SAMPLE + "/preprocessing.json");
  // Setting the inline variable beside the file variable gives the first case both at once.
  both["PREPROCESSING_CONFIG"] = "[]";
  const Case cases[] = {
      {both, "both PREPROCESSING_CONFIG and PREPROCESSING_CONFIG_FILE are set; set only one"},
      {with_document_files(missing, SAMPLE + "/preprocessing.json"),
       "unable to read file \"" + missing +
           "\" named by CUSTOMIZATION_CONFIG_FILE: No such file or directory"},
      {with_document_files(SAMPLE + "/customization.json", bad_json),
       "file \"" + bad_json +
           "\" named by PREPROCESSING_CONFIG_FILE: invalid type: integer `5`, expected a map at "
           "line 1 column 30"},
  };
  for (const auto& c : cases) {
    // Each case starts the binary with no arguments. Only a part of standard error is matched, so
    // text around the expected message is allowed.
    const auto run = test_support::run({GATEWAY_BINARY}, c.env);
    EXPECT_EQ(run.status, 1) << c.error;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
  // The EXPECTs above do not abort the test, so the temporary file is removed after every case has
  // run.
  std::remove(bad_json.c_str());
}

}  // namespace
