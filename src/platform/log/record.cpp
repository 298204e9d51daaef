#include "platform/log/record.hpp"

#include "platform/text/rfc3339.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>

namespace platform::log {
namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";
constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Length of the UTF-8 sequence at the start of `s` (non-empty, first byte >= 0x80) and whether
// it is well-formed. An ill-formed one is cut at its maximal subpart, so that one replacement
// character stands for each broken sequence and the next lead byte is seen again.
struct Utf8Step {
  std::size_t length;
  bool valid;
};

Utf8Step utf8_step(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  std::size_t continuation_count = 0;
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation_count = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation_count = 2;
    if (lead == 0xE0) second_min = 0xA0;  // overlong
    if (lead == 0xED) second_max = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation_count = 3;
    if (lead == 0xF0) second_min = 0x90;  // overlong
    if (lead == 0xF4) second_max = 0x8F;  // beyond U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k <= continuation_count; ++k) {
    if (k >= s.size()) return {k, false};
    const auto byte = static_cast<unsigned char>(s[k]);
    const unsigned char min = k == 1 ? second_min : 0x80;
    const unsigned char max = k == 1 ? second_max : 0xBF;
    if (byte < min || byte > max) return {k, false};
  }
  return {continuation_count + 1, true};
}

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      out += HEX_DIGITS[c >> 4];
      out += HEX_DIGITS[c & 0xF];
  }
}

// Bytes that need no attention are copied in runs; only escapes and broken UTF-8 interrupt.
void append_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run_start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const Utf8Step step = utf8_step(s.substr(i));
      if (step.valid) {
        i += step.length;
        continue;
      }
      out.append(s, run_start, i - run_start);
      out += REPLACEMENT_CHARACTER;
      i += step.length;
    } else {
      out.append(s, run_start, i - run_start);
      append_escape(out, c);
      ++i;
    }
    run_start = i;
  }
  out.append(s, run_start, s.size() - run_start);
  out += '"';
}

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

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
  return "TRCE";
}

void encode(const Record& record, Clock::time_point now, std::string& out) {
  out += "{\"message\":";
  append_string(out, record.message);
  out += ",\"level\":\"";
  out += written_name(record.level);
  out += "\",\"@timestamp\":\"";
  text::append_utc(out, now, "Z");
  out += '"';
  for (const Context* link = record.context.get(); link != nullptr; link = link->parent.get()) {
    append_key_values(out, link->kvs);
  }
  append_key_values(out, record.kvs);
  out += "}\n";
}

}  // namespace platform::log
