// Loggers, the per-thread current logger and the global destination of records.

#include <atomic>
#include <utility>

#include "platform/log/log.hpp"
#include "platform/log/record.hpp"
#include "platform/log/sink.hpp"

namespace platform::log {
namespace {

// Used by bridge in place of an empty module name, so filter rules and records always see a
// non-empty module.
constexpr std::string_view UNKNOWN_MODULE = "<unknown>";

// The single destination shared by all threads. While it is null, write and enabled drop every
// record before one is built.
std::atomic<Sink*> installed{nullptr};

// Holds the root logger until a Scope installs another one.
Logger& current_slot() {
  thread_local Logger slot;
  return slot;
}

}  // namespace

Sink* installed_sink() { return installed.load(std::memory_order_acquire); }

// The compare-exchange only succeeds from null, so a second install returns false and leaves the
// first sink in place. The release half pairs with the acquire load in installed_sink, so writers
// see a fully built sink.
bool install_sink(Sink& sink) {
  Sink* expected = nullptr;
  return installed.compare_exchange_strong(expected, &sink, std::memory_order_acq_rel);
}

// If another sink is installed, the exchange fails silently and that sink stays.
void uninstall_sink(Sink& sink) {
  Sink* expected = &sink;
  installed.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

Sink* replace_sink(Sink* sink) { return installed.exchange(sink, std::memory_order_acq_rel); }

// The new link points at this logger's context rather than copying it, so children share their
// parents' chain.
Logger Logger::child(KeyValues kvs) const {
  return Logger(std::make_shared<const Context>(Context{std::move(kvs), context_}));
}

// A Record is built only after accepts says yes. The module is copied to a std::string because the
// record outlives the caller's view.
void Logger::write(Level level, std::string_view module, std::string message, KeyValues kvs) const {
  if (Sink* sink = installed_sink(); sink != nullptr && sink->accepts(level, module)) {
    sink->submit(Record{level, std::string(module), std::move(message), std::move(kvs), context_});
  }
}

bool enabled(Level level, std::string_view module) {
  const Sink* sink = installed_sink();
  return sink != nullptr && sink->accepts(level, module);
}

// Returns a copy, so a later Scope does not change a logger already obtained.
Logger current() { return current_slot(); }

// The slot is thread_local, so a Scope must be destroyed on the thread that created it and in
// reverse order of creation. Otherwise the wrong thread's slot, or a stale logger, is restored.
Scope::Scope(Logger logger) : previous_(std::exchange(current_slot(), std::move(logger))) {}

Scope::~Scope() { current_slot() = std::move(previous_); }

void write(Level level, std::string_view module, std::string message, KeyValues kvs) {
  current_slot().write(level, module, std::move(message), std::move(kvs));
}

// Carries no key-values.
void bridge(Level level, std::string_view module, std::string message) {
  current_slot().write(level, module.empty() ? UNKNOWN_MODULE : module, std::move(message));
}

}  // namespace platform::log
