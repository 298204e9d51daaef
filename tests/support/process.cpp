/*
 * Forks and execs a child with an exact environment. Standard error, and by default standard
 * output, go to fresh temporary files, which readers reopen and read whole each time, so output
 * can be polled while the child runs. status_ holds the exit status once waitpid has reaped the
 * child. signal and the destructor check it, so that a reaped pid is never signalled or killed.
 * run and wait_for_line build on Process for run-to-end and wait-for-a-line uses.
 */
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "eventually.hpp"

namespace test_support {
namespace {

std::string temp_path(const char* tag) {
  std::string pattern = std::string("/tmp/gateway-test-") + tag + "-XXXXXX";
  // mkstemp creates the file and writes its name into the pattern; only the name is kept, and the
  // child reopens it with O_TRUNC.
  const int fd = mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  return pattern;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A sanitizer build's children report where the test run collects reports (scripts/sanitize),
// whatever environment the test gives them.
void pass_sanitizer_options(std::map<std::string, std::string>& env) {
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    // try_emplace keeps any value the test set itself; only variables present in this process are
    // copied.
    if (const char* value = std::getenv(name)) env.try_emplace(name, value);
  }
}

}  // namespace

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env,
                 Output output)
    : out_path_(temp_path("out")), err_path_(temp_path("err")) {
  // execve gets exactly this environment and does not search PATH, so argv[0] must be a path it
  // can open directly.
  pass_sanitizer_options(env);
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> c_argv, c_env;
  for (auto& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  for (auto& e : env_strings) c_env.push_back(e.data());
  c_env.push_back(nullptr);

  int pipe_ends[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe ends out of the exec'd program, but the dup2 copy on descriptor 1 has
  // no such flag, so the write end survives as standard output.
  if (output == Output::Pipe && pipe2(pipe_ends, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int out =
        output == Output::Pipe ? pipe_ends[1] : open(out_path_.c_str(), O_WRONLY | O_TRUNC);
    const int err = open(err_path_.c_str(), O_WRONLY | O_TRUNC);
    const int in = open("/dev/null", O_RDONLY);
    dup2(out, 1);
    dup2(err, 2);
    dup2(in, 0);
    execve(c_argv[0], c_argv.data(), c_env.data());
    // _exit gives status 127 when execve fails, without running the copied parent's exit handlers.
    _exit(127);
  }
  if (output == Output::Pipe) {
    // With the write end closed here, only the child holds it, while the open read end keeps the
    // child's writes from failing.
    close(pipe_ends[1]);
    out_reader_ = pipe_ends[0];
  }
}

Process::~Process() {
  if (!status_) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  close_output();
  unlink(out_path_.c_str());
  unlink(err_path_.c_str());
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 5 ms until the deadline; once status_ is set, later calls return it at once. A
  // child killed by signal 9 reports 137.
  while (!status_) {
    int status;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

void Process::signal(int signal_number) const {
  if (!status_) kill(pid_, signal_number);
}

void Process::close_output() {
  if (out_reader_ >= 0) close(std::exchange(out_reader_, -1));
}

std::string Process::out() const { return read_all(out_path_); }
std::string Process::err() const { return read_all(err_path_); }

std::vector<std::string> Process::out_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(out());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Finished run(std::vector<std::string> argv, std::map<std::string, std::string> env,
             std::chrono::milliseconds limit) {
  Process process(std::move(argv), std::move(env));
  const auto status = process.wait(limit);
  // Throwing here destroys the Process, and its destructor kills and reaps the child.
  if (!status) throw std::runtime_error("process did not finish in time");
  return Finished{*status, process.out(), process.err(), process.out_lines()};
}

long Process::status_kib(std::string_view field) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    // "VmRSS:    1234 kB" gives 1234; stol skips the leading spaces and stops at the unit. An
    // unreadable file or a missing field gives -1.
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

long Process::resident_kib() const { return status_kib("VmRSS"); }

long Process::peak_resident_kib() const { return status_kib("VmHWM"); }

std::string wait_for_line(const Process& process,
                          const std::function<bool(const std::string&)>& matches) {
  std::string found;
  // The whole output is re-read each round and the first match in file order wins; found stays ""
  // if eventually gives up.
  eventually([&] {
    for (const auto& line : process.out_lines()) {
      if (matches(line)) {
        found = line;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace test_support
