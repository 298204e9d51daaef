#pragma once
// The one process-wide destination of records: the asynchronous pipeline, or a test capture.
// It is swapped only at set-up and tear-down; writers read it with one atomic load.

#include "platform/log/record.hpp"

namespace platform::log {

class Sink {
 public:
  // Called on the writing thread; must not block.
  virtual void submit(Record&& record) = 0;
  // Whether a record of `level` from `module` could be written at all; records it refuses are
  // not even built. Called on the writing thread.
  virtual bool accepts(Level level, std::string_view module) const = 0;

 protected:
  ~Sink() = default;
};

// The installed destination; null while there is none.
Sink* installed_sink();
// Installs `sink` unless another one is installed.
bool install_sink(Sink& sink);
// Removes `sink` if it is the installed one.
void uninstall_sink(Sink& sink);
// Installs `sink` (null for none) whatever is installed and returns the one it replaced.
Sink* replace_sink(Sink* sink);

}  // namespace platform::log
