#pragma once
// Compiled regular expressions for the Rx library, and a small cache of them so that scripts
// which use the same patterns at every call do not pay for compiling them each time.

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace drel::lua {

// A pattern compiled for UTF-8 with Unicode classes, `$` at the very end only and the line
// feed as the only newline, together with the match data that its matches fill.
class Pattern {
 public:
  // The error is the engine's description with the offset of the fault.
  static std::expected<Pattern, std::string> compile(std::string_view pattern);

  // Looks for a match in `subject` (valid UTF-8) from byte `start`; `options` are PCRE2 match
  // options. True when one was found: offsets() then describe it.
  std::expected<bool, std::string> match(std::string_view subject, std::size_t start,
                                         std::uint32_t options, pcre2_match_context* context);

  // Start and end of the whole match (pair 0) and of each group; PCRE2_UNSET for a group that
  // took no part in the match.
  const PCRE2_SIZE* offsets() const { return pcre2_get_ovector_pointer(data_.get()); }
  // The whole match and the groups.
  std::uint32_t pair_count() const { return pcre2_get_ovector_count(data_.get()); }

 private:
  struct Free {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
  };
  Pattern(pcre2_code* code, pcre2_match_data* data) : code_(code), data_(data) {}

  std::unique_ptr<pcre2_code, Free> code_;
  std::unique_ptr<pcre2_match_data, Free> data_;
};

// The least recently used pattern leaves when a new one would exceed the capacity; a capacity
// of 0 compiles every pattern anew. Rejected patterns are never kept, so they fail every time.
class PatternCache {
 public:
  explicit PatternCache(std::size_t capacity);
  PatternCache(const PatternCache&) = delete;
  PatternCache& operator=(const PatternCache&) = delete;

  // The compiled pattern; it stays valid until the next call.
  std::expected<Pattern*, std::string> get(std::string_view pattern);

  void set_capacity(std::size_t capacity);
  std::size_t size() const { return entries_.size(); }

  // Match settings shared by all patterns (the JIT's stack).
  pcre2_match_context* match_context() const { return context_.get(); }

 private:
  struct Free {
    void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
    void operator()(pcre2_jit_stack* stack) const { pcre2_jit_stack_free(stack); }
  };
  using Entries = std::list<std::pair<std::string, Pattern>>;

  void trim_to(std::size_t size);

  std::size_t capacity_;
  Entries entries_;                                                // most recently used first
  std::unordered_map<std::string_view, Entries::iterator> index_;  // keys view into entries_
  std::optional<Pattern> uncached_;  // the last pattern, when the capacity is 0
  std::unique_ptr<pcre2_jit_stack, Free> jit_stack_;
  std::unique_ptr<pcre2_match_context, Free> context_;
};

}  // namespace drel::lua
