#pragma once
// Readers of environment variables: every setting of the service comes through these.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include "platform/json/read.hpp"
#include "platform/log/log.hpp"

namespace drel::config {

inline constexpr std::string_view TARGET = "drel::config";

// The variable's value, or "environment variable not found" / "environment variable was
// not valid unicode: <raw value, quoted>". Writes no record.
std::expected<std::string, std::string> try_env_get(std::string_view name);

// The variable's value, or `default_value` after a Warning naming the problem.
std::string env_get(std::string_view name, std::string_view default_value);
std::uint16_t env_get(std::string_view name, std::uint16_t default_value);
std::uint64_t env_get(std::string_view name, std::uint64_t default_value);
// For a limit of our own beyond the standard settings, which only makes sense above 0: the
// variable's value, or `default_value` when it is unset (without a record: leaving it unset is
// the usual case) or after the Warning env_get writes when it is malformed or 0 (read as the
// error "number would be zero for non-zero type").
std::uint64_t env_get_nonzero(std::string_view name, std::uint64_t default_value);

// The variable's value read as one JSON document of type T; a Warning on any failure.
template <class T>
std::expected<T, std::string> env_get_json(std::string_view name) {
  auto raw = try_env_get(name);
  if (!raw) {
    platform::log::warn(TARGET, "Unable to find env " + std::string(name),
                        {{"error", raw.error()}});
    return std::unexpected(std::move(raw.error()));
  }
  auto value = platform::json::read_document<T>(*raw);
  if (!value) {
    platform::log::warn(TARGET, "Unable to parse config json from " + std::string(name),
                        {{"error", value.error().text}});
    return std::unexpected(std::move(value.error().text));
  }
  return std::move(*value);
}

// The strict reader for records filled as a group: the first failure ends the group and
// its caller logs it.
// "Environment variable {name} is missing" when absent or not UTF-8.
std::expected<std::string, std::string> env_required(std::string_view name);
// The variable, or `default_text` when absent, parsed to the field's type;
// "Failed to parse environment variable {name}" when that text does not parse.
std::expected<std::string, std::string> env_or_default(std::string_view name,
                                                       std::string_view default_text);
// Defined for std::uint16_t, std::uint32_t and std::uint64_t.
template <class T>
std::expected<T, std::string> env_number_or_default(std::string_view name,
                                                    std::string_view default_text);

// A count of units from the environment as a duration; counts beyond the duration's range
// saturate instead of wrapping to a negative limit.
template <class Duration>
Duration duration_from(std::uint64_t count) {
  constexpr auto MAX =
      static_cast<std::uint64_t>(std::numeric_limits<typename Duration::rep>::max());
  return Duration(static_cast<typename Duration::rep>(std::min(count, MAX)));
}

}  // namespace drel::config
