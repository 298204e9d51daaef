/*
 * Each set records the variable's value from before the change and then applies the new one.
 * Destruction replays those records newest first, so every variable touched ends as it was before
 * the object was made.
 */
#pragma once
// Sets environment variables for one test and restores the previous values afterwards.

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class ScopedEnv {
 public:
  // A value of nullopt unsets the variable.
  using Entry = std::pair<std::string, std::optional<std::string>>;

  ScopedEnv(std::initializer_list<Entry> entries = {}) {
    for (const auto& [name, value] : entries) set(name, value);
  }
  ~ScopedEnv() {
    // Newest first matters when one name is set twice. For an unset X after set("X", "a") then
    // set("X", "b"), the records are nullopt then "a", so X goes back to "a" and is finally unset.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }

  std::vector<Entry> saved_;
};
