/*
 * Decides whether a configuration document comes from a file rather than from its variable, and
 * reads that file. Callers first ask document_file_path, which looks at `<name>_FILE` and `<name>`
 * together. When it returns a path, read_document_file loads that path under a size cap and
 * applies the variable's UTF-8 rule. document_file_label builds the phrase that every file error
 * uses, so each message names both the path and the variable that gave it.
 */
#include "drel/config_document.hpp"

#include <cstdlib>

#include "platform/fs/read_file.hpp"
#include "platform/text/debug.hpp"
#include "platform/text/utf8.hpp"

namespace drel::config {
namespace {

std::string file_variable(std::string_view name) { return std::string(name) + "_FILE"; }

bool is_set(const std::string& name) { return std::getenv(name.c_str()) != nullptr; }

}  // namespace

std::expected<std::optional<std::string>, std::string> document_file_path(std::string_view name) {
  const std::string file_name = file_variable(name);
  // Checked first: when `<name>_FILE` is unset, `name` is not looked at here. If only `X` is set,
  // the result is none and `X` is read the usual way.
  if (!is_set(file_name)) return std::nullopt;
  // Setting both is refused rather than letting one silently win.
  if (is_set(std::string(name))) {
    return std::unexpected("both " + std::string(name) + " and " + file_name +
                           " are set; set only one");
  }
  auto path = try_env_get(file_name);
  // The variable name is put in front of the reader's text, for example "X_FILE: environment
  // variable was not valid unicode: ...".
  if (!path) return std::unexpected(file_name + ": " + path.error());
  return std::optional<std::string>(std::move(*path));
}

std::expected<std::string, std::string> read_document_file(std::string_view name,
                                                           const std::string& path) {
  // The cap makes an oversized file an error instead of a huge allocation.
  auto text = platform::fs::read_file(path, MAX_DOCUMENT_FILE_BYTES);
  if (!text) {
    return std::unexpected("unable to read " + document_file_label(name, path) + ": " +
                           text.error());
  }
  // The same rule as for a variable's value, which must be valid unicode.
  if (!platform::text::is_valid_utf8(*text)) {
    return std::unexpected(document_file_label(name, path) + " is not valid UTF-8");
  }
  return text;
}

std::string document_file_label(std::string_view name, const std::string& path) {
  return "file " + platform::text::debug_quoted(path) + " named by " + file_variable(name);
}

}  // namespace drel::config
