// The "stack_trace" key's value: the call stack as text, one frame per line, when switched
// on at set-up; capturing it costs microseconds, so it is off by default.

#include <cxxabi.h>
#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/log/log.hpp"
#include "platform/log/pipeline.hpp"

namespace platform::log {
namespace {

constexpr int MAX_FRAMES = 64;

std::atomic<bool> stack_traces_on{false};

// backtrace_symbols writes "object(mangled+0x1f) [0x4005d0]"; the name is demangled when it
// is a C++ one.
std::string demangle_frame(std::string_view frame) {
  const auto open = frame.find('(');
  const auto end = frame.find_first_of("+)", open);
  if (open == std::string_view::npos || end == std::string_view::npos || end == open + 1) {
    return std::string(frame);
  }
  const std::string mangled(frame.substr(open + 1, end - open - 1));
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || name == nullptr) return std::string(frame);
  return std::string(frame.substr(0, open + 1)) + name.get() + std::string(frame.substr(end));
}

}  // namespace

void set_stack_trace_enabled(bool on) { stack_traces_on.store(on, std::memory_order_relaxed); }

std::string stack_trace() {
  if (!stack_traces_on.load(std::memory_order_relaxed)) return "disabled backtrace";
  void* frames[MAX_FRAMES];
  const int count = ::backtrace(frames, MAX_FRAMES);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count),
                                                       &std::free);
  std::string text;
  for (int i = 1; i < count; ++i) {  // frame 0 is this function
    if (!text.empty()) text += '\n';
    text += symbols != nullptr ? demangle_frame(symbols.get()[i]) : "?";
  }
  return text;
}

}  // namespace platform::log
