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

// A record's context is null when it was written through the root logger.
struct Record {
  Level level = Level::Error;
  std::string module;  // selects the filter rule; never written
  std::string message;
  KeyValues kvs;
  std::shared_ptr<const Context> context;
};

using Clock = std::chrono::system_clock;

// Appends `record` as one compact JSON object and "\n": "message", "level", "@timestamp"
// (`now`), the context's key-values innermost first, the root logger's (`root`), then the
// record's own. Keys are never merged. Invalid UTF-8 is written as U+FFFD so that the line stays
// valid JSON.
void encode(const Record& record, const KeyValues& root, Clock::time_point now, std::string& out);

// Appends `t` in UTC as YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z, the fraction as short

}  // namespace platform::log
