#pragma once
// What travels from a writing thread to the encoder, and the JSON line it becomes.

#include <chrono>
#include <memory>
#include <string>

#include "platform/log/log.hpp"

namespace platform::log {

// One link of a logger's chain: its own key-values, then everything of its parent.
struct Context {
  KeyValues kvs;
  std::shared_ptr<const Context> parent;
};

// The root context {"v": "1.45.0"}. It lives for the whole process and the returned pointer
// owns nothing, so copying it costs no reference counting.
const std::shared_ptr<const Context>& root_context();

struct Record {
  Level level = Level::Error;
  std::string module;  // selects the filter rule; never written
  std::string message;
  KeyValues kvs;
  std::shared_ptr<const Context> context;
};

using Clock = std::chrono::system_clock;

// Appends `record` as one compact JSON object and "\n": "message", "level", "@timestamp"
// (`now`), the context's key-values innermost first, then the record's own. Keys are never
// merged. Invalid UTF-8 is written as U+FFFD so that the line stays valid JSON.
void encode(const Record& record, Clock::time_point now, std::string& out);

// Appends `t` in UTC as YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z, the fraction as short

}  // namespace platform::log
