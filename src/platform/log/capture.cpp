/*
 * Routes every record into memory while a Capture lives: the constructor installs a Recorder with
 * replace_sink and keeps the sink it displaced, the destructor reinstates that one, and lines()
 * copies under the shared mutex what submit stored.
 */
#include "platform/log/capture.hpp"

#include <mutex>
#include <utility>

#include "platform/log/record.hpp"
#include "platform/log/sink.hpp"

namespace platform::log {

struct Capture::Recorder final : Sink {
  explicit Recorder(KeyValues root) : root(std::move(root)) {}

  const KeyValues root;
  Sink* previous = nullptr;
  mutable std::mutex mutex;
  std::vector<std::string> lines;

  void submit(Record&& record) override {
    std::string line;
    // A zero time_point gives every line the same timestamp.
    encode(record, root, Clock::time_point{}, line);
    line.pop_back();  // the "\n"
    const std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  bool accepts(Level, std::string_view) const override { return true; }
};

Capture::Capture(KeyValues root) : recorder_(std::make_unique<Recorder>(std::move(root))) {
  recorder_->previous = replace_sink(recorder_.get());
}

Capture::~Capture() { replace_sink(recorder_->previous); }

std::vector<std::string> Capture::lines() const {
  const std::lock_guard lock(recorder_->mutex);
  return recorder_->lines;
}

}  // namespace platform::log
