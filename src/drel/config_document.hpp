#pragma once
// Configuration documents (JSON) given either in a variable or in a file that `<name>_FILE`
// names: Linux refuses a single variable over 128 KiB, which a large set of scripts exceeds.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "drel/config.hpp"

namespace drel::config {

// Far above any real document; it only stops a path such as /dev/zero from filling memory.
inline constexpr std::size_t MAX_DOCUMENT_FILE_BYTES = std::size_t{64} << 20;

// The path in `<name>_FILE` when only that one is set; none when `name` is set or neither is
// (the variable is then read as usual). Fails when both are set, or when the path is not UTF-8.
std::expected<std::optional<std::string>, std::string> document_file_path(std::string_view name);

// The UTF-8 text of the file `path` that `<name>_FILE` named; the error names the file.
std::expected<std::string, std::string> read_document_file(std::string_view name,
                                                           const std::string& path);

// Says which file an error is about: `file "<path>" named by <name>_FILE`.
std::string document_file_label(std::string_view name, const std::string& path);

// The document of `name` as env_get_json reads it, or the same document from the file
// `<name>_FILE` names, with the same rules; a Warning on any failure, whose text names the file.
template <class T>
std::expected<T, std::string> env_get_json_document(std::string_view name) {
  auto path = document_file_path(name);
  if (!path) {
    platform::log::warn(TARGET, "Unable to find config of " + std::string(name),
                        {{"error", path.error()}});
    return std::unexpected(std::move(path.error()));
  }
  if (!*path) return env_get_json<T>(name);
  auto text = read_document_file(name, **path);
  if (!text) {
    platform::log::warn(TARGET, "Unable to read config file of " + std::string(name),
                        {{"error", text.error()}});
    return std::unexpected(std::move(text.error()));
  }
  auto value = platform::json::read_document<T>(*text);
  if (!value) {
    std::string error = document_file_label(name, **path) + ": " + value.error().text;
    platform::log::warn(TARGET, "Unable to parse config json from file of " + std::string(name),
                        {{"error", error}});
    return std::unexpected(std::move(error));
  }
  return std::move(*value);
}

}  // namespace drel::config
