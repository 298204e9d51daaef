#pragma once
// The level filter: which records are written, by level, module path prefix and an optional
// regular expression over the message.
//
// Text form: "rules[/regex]". Rules are separated by ",": "level" (every module), "module"
// (every level), "module=" (every level) or "module=level". Level names, any letter case:
// critical crit error erro warn info debug debg trace trce off. The rule with the longest
// module prefix of a record's module path decides; without a matching rule the record is
// dropped; with no rule at all, Error for every module applies.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.hpp"

namespace platform::log {

class Filter {
 public:
  struct Parsed;

  // Never fails: each problem in `text` becomes a warning line and the rest is used.
  // An empty text means the default (Error for every module).
  static Parsed parse(std::string_view text);

  // Whether a record passes. Safe to call from several threads at once.
  bool decide(Level level, std::string_view module, std::string_view message) const;
  // Whether some record of `level` from `module` can pass: decide() without the message.
  bool admits(Level level, std::string_view module) const;

  Filter(Filter&&) noexcept;
  Filter& operator=(Filter&&) noexcept;
  ~Filter();

 private:
  struct Rule {
    std::string module;  // a prefix; empty matches every module path
    int passing_levels;  // how many levels pass, most severe first: 0 for "off", 6 for trace
  };
  struct Regex;

  Filter(std::vector<Rule> rules, std::unique_ptr<Regex> regex);

  std::vector<Rule> rules_;  // shortest module first; the last of equal length wins
  std::unique_ptr<Regex> regex_;
};

struct Filter::Parsed {
  Filter filter;
  std::vector<std::string> warnings;  // complete lines without "\n"
};

}  // namespace platform::log
