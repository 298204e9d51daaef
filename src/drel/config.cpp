/*
 * Reads environment variables as UTF-8 text and as unsigned numbers, in two styles. The env_get
 * family never fails: on a missing, non-UTF-8 or unparseable value it writes a Warning naming the
 * variable and the default, then returns the default. env_required, env_or_default and
 * env_number_or_default return their failure as text for the caller to report. All of them go
 * through try_env_get, which calls std::getenv again on every read.
 */
#include "drel/config.hpp"

#include <cstdlib>

#include "platform/text/debug.hpp"
#include "platform/text/integer.hpp"
#include "platform/text/utf8.hpp"

namespace drel::config {
namespace {

template <class T>
std::expected<T, std::string> read_number(std::string_view name) {
  auto raw = try_env_get(name);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto parsed = platform::text::parse_unsigned<T>(*raw);
  if (!parsed) return std::unexpected(std::string(parsed.error()));
  return *parsed;
}

template <class T>
T number_or_default(std::string_view name, std::expected<T, std::string> value, T default_value) {
  if (value) return *value;
  platform::log::warn(TARGET, value.error() + " for `" + std::string(name) + "`, used default `" +
                                  std::to_string(default_value) + "`");
  return default_value;
}

}  // namespace

std::expected<std::string, std::string> try_env_get(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // A null pointer means the variable is unset. A variable that is set but empty yields an empty
  // string, not an error.
  if (value == nullptr) return std::unexpected("environment variable not found");
  std::string_view bytes(value);
  // Any byte sequence that is not UTF-8 fails the whole lookup, and the error shows the bytes
  // through debug_quoted.
  if (!platform::text::is_valid_utf8(bytes)) {
    return std::unexpected("environment variable was not valid unicode: " +
                           platform::text::debug_quoted(bytes));
  }
  return std::string(bytes);
}

// A missing value and a non-UTF-8 value both fall back to the default with a Warning. An empty
// value is returned as it is.
std::string env_get(std::string_view name, std::string_view default_value) {
  auto raw = try_env_get(name);
  if (raw) return std::move(*raw);
  platform::log::warn(TARGET, raw.error() + " for `" + std::string(name) + "`, used default `" +
                                  std::string(default_value) + "`");
  return std::string(default_value);
}

// The same fallback as the text form, and it also applies when the text does not parse as a
// uint16_t.
std::uint16_t env_get(std::string_view name, std::uint16_t default_value) {
  return number_or_default(name, read_number<std::uint16_t>(name), default_value);
}

std::uint64_t env_get(std::string_view name, std::uint64_t default_value) {
  return number_or_default(name, read_number<std::uint64_t>(name), default_value);
}

std::uint64_t env_get_nonzero(std::string_view name, std::uint64_t default_value) {
  // An unset variable takes the default with no Warning, unlike env_get. Otherwise the value is
  // looked up a second time inside read_number.
  if (std::getenv(std::string(name).c_str()) == nullptr) return default_value;
  auto value = read_number<std::uint64_t>(name);
  // The comparison holds only for a parsed value. A parsed 0 is turned into an error here, so it
  // falls back with a Warning: "0" with default 8 returns 8.
  if (value == 0u) value = std::unexpected("number would be zero for non-zero type");
  return number_or_default(name, std::move(value), default_value);
}

std::expected<std::string, std::string> env_required(std::string_view name) {
  auto raw = try_env_get(name);
  if (!raw) return std::unexpected("Environment variable " + std::string(name) + " is missing");
  return std::move(*raw);
}

std::expected<std::string, std::string> env_or_default(std::string_view name,
                                                       std::string_view default_text) {
  auto raw = try_env_get(name);
  // Never returns an error: a missing or non-UTF-8 variable yields default_text unchecked.
  return raw ? std::move(*raw) : std::string(default_text);
}

template <class T>
std::expected<T, std::string> env_number_or_default(std::string_view name,
                                                    std::string_view default_text) {
  auto raw = try_env_get(name);
  // The default is text too and goes through the same parser, so a default that does not parse
  // fails like a bad value. The error names only the variable, not the parser's reason.
  auto parsed = platform::text::parse_unsigned<T>(raw ? std::string_view(*raw) : default_text);
  if (!parsed) return std::unexpected("Failed to parse environment variable " + std::string(name));
  return *parsed;
}

// The template is defined in this file, so these explicit instantiations give the uint16_t,
// uint32_t and uint64_t versions to other translation units.
template std::expected<std::uint16_t, std::string> env_number_or_default(std::string_view,
                                                                         std::string_view);
template std::expected<std::uint32_t, std::string> env_number_or_default(std::string_view,
                                                                         std::string_view);
template std::expected<std::uint64_t, std::string> env_number_or_default(std::string_view,
                                                                         std::string_view);

}  // namespace drel::config
