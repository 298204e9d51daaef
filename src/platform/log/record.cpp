/*
 * Turns a Record into one JSON line. encode writes the fixed fields first, then the key-values of
 * the context chain, the root and the record itself. The helpers quote strings after repairing
 * their UTF-8 and format each value according to its variant alternative.
 */
#include "platform/log/record.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/json/writer.hpp"
#include "platform/text/rfc3339.hpp"
#include "platform/text/utf8.hpp"

namespace platform::log {
namespace {

// Messages and values may hold bytes that are not UTF-8 (from the environment, from
// payloads); each broken sequence becomes U+FFFD so that the line stays valid JSON.
void append_string(std::string& out, std::string_view s) {
  // Valid text is quoted directly; only broken text pays for the lossy copy.
  if (text::is_valid_utf8(s)) {
    json::append_quoted(out, s);
  } else {
    json::append_quoted(out, text::to_utf8_lossy(s));
  }
}

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  // 24 bytes hold any 64-bit integer in decimal, including a sign, for example
  // -9223372036854775808 at 20 characters. to_chars adds no terminator, so only [buffer, end) is
  // appended.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

// Every alternative other than monostate, string and bool is handed to append_integer.
void append_value(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_string(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else {
          append_integer(out, v);
        }
      },
      value);
}

// Each pair starts with a comma. This works because encode always writes "message" first, so there
// is never a leading comma.
void append_key_values(std::string& out, const KeyValues& kvs) {
  for (const KeyValue& kv : kvs) {
    out += ',';
    append_string(out, kv.key);
    out += ':';
    append_value(out, kv.value);
  }
}

}  // namespace

std::string_view written_name(Level level) {
  switch (level) {
    case Level::Critical:
      return "CRIT";
    case Level::Error:
      return "ERRO";
    case Level::Warning:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBG";
    case Level::Trace:
      return "TRCE";
  }
  // Reached only for values outside the enumerators, which are then written as "TRCE".
  return "TRCE";
}

void encode(const Record& record, const KeyValues& root, Clock::time_point now, std::string& out) {
  out += "{\"message\":";
  append_string(out, record.message);
  out += ",\"level\":\"";
  out += written_name(record.level);
  out += "\",\"@timestamp\":\"";
  text::append_utc(out, now, "Z");
  out += '"';
  // The walk goes from the innermost link outward. For example, root.child({a}).child({b}) writes
  // "b" before "a".
  for (const Context* link = record.context.get(); link != nullptr; link = link->parent.get()) {
    append_key_values(out, link->kvs);
  }
  append_key_values(out, root);
  append_key_values(out, record.kvs);
  out += "}\n";
}

}  // namespace platform::log
