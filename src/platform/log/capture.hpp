#pragma once
// For tests: while a Capture lives, every record written through any logger, on any thread,
// is encoded at once (no filter, no queue, no writer thread) and kept in memory.
//
//   platform::log::Capture capture;
//   code_under_test();
//   EXPECT_EQ(capture.lines(), std::vector<std::string>{
//       R"({"message":"probe failed","level":"WARN","@timestamp":"1970-01-01T00:00:00Z",)"
//       R"("scope":"health-check"})"});
//
// Each line is exactly what a pipeline set up with the same root key-values writes, except that
// "@timestamp" is always the Unix epoch (Capture::TIMESTAMP) so that whole lines can be
// compared. Captures nest: the newest one receives the records and the previous destination is
// restored when it ends.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.hpp"

namespace platform::log {

class Capture {
 public:
  static constexpr std::string_view TIMESTAMP = "1970-01-01T00:00:00Z";

  explicit Capture(KeyValues root = {});
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The records so far, oldest first, each a JSON object without the final "\n".
  std::vector<std::string> lines() const;

 private:
  struct Recorder;
  std::unique_ptr<Recorder> recorder_;
};

}  // namespace platform::log
