#include "drel/config.hpp"

#include <cstdlib>

#include "platform/text/integer.hpp"
#include "platform/text/debug.hpp"
#include "platform/text/utf8.hpp"

namespace drel::config {
namespace {

template <class T>
T env_get_number(std::string_view name, T default_value) {
  auto raw = try_env_get(name);
  std::string error;
  if (raw) {
    auto parsed = platform::text::parse_unsigned<T>(*raw);
    if (parsed) return *parsed;
    error = parsed.error();
  } else {
    error = std::move(raw.error());
  }
  platform::log::warn(TARGET, error + " for `" + std::string(name) + "`, used default `" +
                                  std::to_string(default_value) + "`");
  return default_value;
}

}  // namespace

std::expected<std::string, std::string> try_env_get(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::unexpected("environment variable not found");
  std::string_view bytes(value);
  if (!platform::text::is_valid_utf8(bytes)) {
    return std::unexpected("environment variable was not valid unicode: " +
                           platform::text::debug_quoted(bytes));
  }
  return std::string(bytes);
}

std::string env_get(std::string_view name, std::string_view default_value) {
  auto raw = try_env_get(name);
  if (raw) return std::move(*raw);
  platform::log::warn(TARGET, raw.error() + " for `" + std::string(name) + "`, used default `" +
                                  std::string(default_value) + "`");
  return std::string(default_value);
}

std::uint16_t env_get(std::string_view name, std::uint16_t default_value) {
  return env_get_number(name, default_value);
}

std::uint64_t env_get(std::string_view name, std::uint64_t default_value) {
  return env_get_number(name, default_value);
}

std::expected<std::string, std::string> env_required(std::string_view name) {
  auto raw = try_env_get(name);
  if (!raw) return std::unexpected("Environment variable " + std::string(name) + " is missing");
  return std::move(*raw);
}

std::expected<std::string, std::string> env_or_default(std::string_view name,
                                                       std::string_view default_text) {
  auto raw = try_env_get(name);
  return raw ? std::move(*raw) : std::string(default_text);
}

template <class T>
std::expected<T, std::string> env_number_or_default(std::string_view name,
                                                    std::string_view default_text) {
  auto raw = try_env_get(name);
  auto parsed = platform::text::parse_unsigned<T>(raw ? std::string_view(*raw) : default_text);
  if (!parsed) return std::unexpected("Failed to parse environment variable " + std::string(name));
  return *parsed;
}

template std::expected<std::uint16_t, std::string> env_number_or_default(std::string_view,
                                                                         std::string_view);
template std::expected<std::uint32_t, std::string> env_number_or_default(std::string_view,
                                                                         std::string_view);
template std::expected<std::uint64_t, std::string> env_number_or_default(std::string_view,
                                                                         std::string_view);

}  // namespace drel::config
