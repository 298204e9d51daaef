#pragma once
// Structured logging: records with a level, a message and key-values, written as JSON
// lines on standard output by a writer thread behind a bounded queue.
//
// Every module names its log target once (`constexpr std::string_view TARGET = "drel::tarn";`)
// and writes through the current logger (`log::warn(TARGET, "text", {{"error", e}})`) or
// through a logger it was handed (`logger.error(TARGET, ...)`).

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::log {

// Most severe first: a filter passes a record when its level is <= the rule's level.
enum class Level : std::uint8_t { Critical, Error, Warning, Info, Debug, Trace };

// The name written in records: "CRIT", "ERRO", "WARN", "INFO", "DEBG", "TRCE".
std::string_view written_name(Level level);

// A key-value's value; std::monostate is written as null.
using Value = std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, bool>;

struct KeyValue {
  std::string key;
  Value value;

  KeyValue(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  KeyValue(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  KeyValue(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  KeyValue(std::string k, bool v) : key(std::move(k)), value(v) {}
  KeyValue(std::string k, std::monostate) : key(std::move(k)) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, bool>)
  KeyValue(std::string k, I v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  KeyValue(std::string k, U v) : key(std::move(k)), value(static_cast<std::uint64_t>(v)) {}
};
using KeyValues = std::vector<KeyValue>;

struct Context;  // one logger's chain of key-value sets, innermost first

// A logger is a cheap handle (one shared pointer) to a chain of key-value sets.
class Logger {
 public:
  // The root logger: no key-values of its own (the destination adds the root ones given at
  // set-up). Like every logger it writes into the pipeline installed at the time of the write,
  // and nowhere while none is.
  Logger() = default;

  // A new logger whose records carry `kvs` in front of this logger's keys.
  Logger child(KeyValues kvs) const;

  // Formats nothing further: `message` is the final text. Never blocks.
  void write(Level level, std::string_view module, std::string message, KeyValues kvs = {}) const;
  void error(std::string_view module, std::string message, KeyValues kvs = {}) const {
    write(Level::Error, module, std::move(message), std::move(kvs));
  }
  void warn(std::string_view module, std::string message, KeyValues kvs = {}) const {
    write(Level::Warning, module, std::move(message), std::move(kvs));
  }
  void info(std::string_view module, std::string message, KeyValues kvs = {}) const {
    write(Level::Info, module, std::move(message), std::move(kvs));
  }

  const std::shared_ptr<const Context>& context() const { return context_; }

 private:
  explicit Logger(std::shared_ptr<const Context> context) : context_(std::move(context)) {}
  std::shared_ptr<const Context> context_;
};

// The innermost logger installed by a Scope on this thread, else the global logger.
Logger current();

// Makes `logger` the current logger of this thread until the scope ends; scopes nest.
// For synchronous steps only: a coroutine that suspends passes its logger explicitly.
class Scope {
 public:
  explicit Scope(Logger logger);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Logger previous_;
};

// Writes through current().
void write(Level level, std::string_view module, std::string message, KeyValues kvs = {});
inline void error(std::string_view module, std::string message, KeyValues kvs = {}) {
  write(Level::Error, module, std::move(message), std::move(kvs));
}
inline void warn(std::string_view module, std::string message, KeyValues kvs = {}) {
  write(Level::Warning, module, std::move(message), std::move(kvs));
}
inline void info(std::string_view module, std::string message, KeyValues kvs = {}) {
  write(Level::Info, module, std::move(message), std::move(kvs));
}

// Whether a record of `level` from `module` would be written at all (by the filter's rules,
// before its regular expression); lets a caller skip building a costly message.
bool enabled(Level level, std::string_view module);

// The value of the "stack_trace" key: the call stack as text when LOG_STACK_TRACE=1,
// otherwise "disabled backtrace".
std::string stack_trace();

// Entry point for other libraries' messages: a record with the library's module path
// ("<unknown>" when it has none) and no key-values, written through current().
void bridge(Level level, std::string_view module, std::string message);

class Pipeline;  // the queue and the writer thread behind init_logger

// Keeps the pipeline installed; its destruction writes every queued record and stops
// the writer thread. Every thread that writes records must be done before it ends.
class Guard {
 public:
  // Takes over a pipeline that is already installed as the destination of records.
  explicit Guard(std::unique_ptr<Pipeline> pipeline);
  Guard(Guard&&) noexcept;
  Guard& operator=(Guard&&) noexcept;
  ~Guard();

 private:
  std::unique_ptr<Pipeline> pipeline_;
};

// Builds the pipeline (filter from LOG_FILTER, whose problems are printed as plain warning
// lines on standard output; queue of 8192 records; writer thread on standard output), reads
// LOG_STACK_TRACE and installs the bridge. `root` are the root logger's key-values: every record
// carries them after its scopes' keys and before its own. Fails only when records already have a
// destination (a pipeline or a Capture).
std::expected<Guard, std::string> init_logger(KeyValues root);

}  // namespace platform::log
