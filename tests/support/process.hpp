#pragma once
// Runs a program as a child process for integration tests: a chosen environment, standard
// output and error captured into files, bounded waits, and signals.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Where a child's standard output goes.
enum class Output {
  File,  // a file, read by out()
  Pipe,  // a pipe that nobody reads, held open until close_output(); out() stays empty
};

class Process {
 public:
  // Starts `argv` with exactly `env` as its environment, plus the test's own sanitizer options.
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env,
          Output output = Output::File);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The exit status, or none when the child is still running after `limit`. A child killed
  // by a signal reports 128 + the signal number.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void signal(int signal_number) const;
  // Closes the reading end of an Output::Pipe, as a log reader that goes away would: the
  // child's writes to standard output fail from then on.
  void close_output();
  pid_t pid() const { return pid_; }
  // The resident memory of the running process in KiB; -1 when it cannot be read.
  long resident_kib() const;
  // The most resident memory it has had so far in KiB; -1 when it cannot be read.
  long peak_resident_kib() const;

  std::string out() const;  // everything written to standard output so far
  std::string err() const;
  // Standard output split into lines.
  std::vector<std::string> out_lines() const;

 private:
  // A "<field>: <n> kB" line of /proc/<pid>/status.
  long status_kib(std::string_view field) const;

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_;
  std::string err_path_;
  int out_reader_ = -1;  // Output::Pipe only
};

// Runs to completion (bounded by `limit`) and returns the process for inspection.
struct Finished {
  int status;
  std::string out;
  std::string err;
  std::vector<std::string> out_lines;
};
Finished run(std::vector<std::string> argv, std::map<std::string, std::string> env,
             std::chrono::milliseconds limit = std::chrono::seconds(30));

// The first line of `process`'s standard output for which `matches` holds, once written
// (within 20 s); "" when none came.
std::string wait_for_line(const Process& process,
                          const std::function<bool(const std::string&)>& matches);

}  // namespace test_support
