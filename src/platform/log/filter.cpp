/*
 * Parses the text form of the level filter into rules and an optional compiled regular expression,
 * then decides for each record. Parsing turns each bad part into a warning and keeps the rest. The
 * rules are then ordered by prefix length, so admits, scanning from the back, meets the longest
 * matching prefix first. decide runs the regular expression only once the rules admit the record.
 */
#include "platform/log/filter.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <expected>
#include <optional>
#include <utility>

namespace platform::log {
namespace {

// Trace is 5, so 6 lets every level through.
constexpr int ALL_LEVELS = static_cast<int>(Level::Trace) + 1;

struct LevelName {
  std::string_view name;
  int passing_levels;
};

// A record passes when its level's number is below passing_levels: "warn" gives 3, passing
// Critical, Error and Warning.
constexpr std::array LEVEL_NAMES{
    LevelName{"off", 0},  LevelName{"critical", 1}, LevelName{"crit", 1}, LevelName{"error", 2},
    LevelName{"erro", 2}, LevelName{"warn", 3},     LevelName{"info", 4}, LevelName{"debug", 5},
    LevelName{"debg", 5}, LevelName{"trace", 6},    LevelName{"trce", 6},
};

std::optional<int> parse_level(std::string_view text) {
  for (const LevelName& level : LEVEL_NAMES) {
    // Lengths must match and only text is lowered, since every name is stored in lower case:
    // "WARN" matches, "warning" does not.
    if (std::ranges::equal(text, level.name, [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return level.passing_levels;
    }
  }
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view WHITE_SPACE = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(WHITE_SPACE);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(WHITE_SPACE) - first + 1);
}

std::string invalid_spec(std::string_view what) {
  return "warning: invalid logging spec '" + std::string(what) + "', ignoring it";
}

}  // namespace

struct Filter::Regex {
  pcre2_code* code;

  explicit Regex(pcre2_code* compiled) : code(compiled) {
    // Without JIT support the interpreter matches the same; only slower.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  }
  ~Regex() { pcre2_code_free(code); }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  static std::expected<std::unique_ptr<Regex>, std::string> compile(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // Messages may hold broken UTF-8 from libraries: match around it instead of failing.
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (code == nullptr) {
      PCRE2_UCHAR text[256];
      pcre2_get_error_message(error, text, sizeof text);
      return std::unexpected(std::string(reinterpret_cast<const char*>(text)) + " at offset " +
                             std::to_string(offset));
    }
    return std::make_unique<Regex>(code);
  }

  // A match anywhere in `text`. A match that fails on a resource limit counts as none.
  bool search(std::string_view text) const {
    // Match data is made per call so that concurrent searches share nothing; when it cannot be
    // allocated the message counts as unmatched.
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create(1, nullptr), &pcre2_match_data_free);
    return data != nullptr && pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()),
                                          text.size(), 0, 0, data.get(), nullptr) >= 0;
  }
};

Filter::Filter(std::vector<Rule> rules, std::unique_ptr<Regex> regex)
    : rules_(std::move(rules)), regex_(std::move(regex)) {}
Filter::Filter(Filter&&) noexcept = default;
Filter& Filter::operator=(Filter&&) noexcept = default;
Filter::~Filter() = default;

Filter::Parsed Filter::parse(std::string_view text) {
  std::vector<std::string> warnings;
  std::vector<Rule> rules;
  std::unique_ptr<Regex> regex;

  // Splits at the first '/': "info/timeout" gives rules "info" and pattern "timeout"; without a
  // '/', find gives npos, rules_text is the whole text and no pattern is set.
  std::string_view rules_text = text.substr(0, text.find('/'));
  std::optional<std::string_view> pattern;
  if (rules_text.size() < text.size()) pattern = text.substr(rules_text.size() + 1);
  // A second '/' drops both the rules and the pattern, leaving only the default rule.
  if (pattern && pattern->find('/') != std::string_view::npos) {
    warnings.push_back(invalid_spec(text) + " (too many '/'s)");
    rules_text = {};
    pattern.reset();
  }

  while (!rules_text.empty()) {
    const std::string_view rule = rules_text.substr(0, rules_text.find(','));
    rules_text.remove_prefix(std::min(rule.size() + 1, rules_text.size()));
    if (rule.empty()) continue;

    const auto equals = rule.find('=');
    if (equals == std::string_view::npos) {
      // A bare level name applies to every module; any other bare word is a module with every
      // level: "debug" gives {"", 5}, "net" gives {"net", 6}.
      if (const auto level = parse_level(rule)) {
        rules.push_back({"", *level});
      } else {
        rules.push_back({std::string(rule), ALL_LEVELS});
      }
      continue;
    }
    if (rule.find('=', equals + 1) != std::string_view::npos) {
      warnings.push_back(invalid_spec(rule));
      continue;
    }
    const std::string_view module = rule.substr(0, equals);
    const std::string_view level_text = rule.substr(equals + 1);
    if (level_text.empty()) {
      rules.push_back({std::string(module), ALL_LEVELS});
    } else if (const auto level = parse_level(trim(level_text))) {
      rules.push_back({std::string(module), *level});
    } else {
      warnings.push_back(invalid_spec(level_text));
    }
  }

  if (pattern) {
    if (auto compiled = Regex::compile(*pattern)) {
      regex = std::move(*compiled);
    } else {
      warnings.push_back("warning: invalid regex filter - " + compiled.error());
    }
  }

  // Error + 1 = 2 passes Critical and Error.
  if (rules.empty()) rules.push_back({"", static_cast<int>(Level::Error) + 1});
  // Stability keeps the text's order among prefixes of equal length, so the later of two such
  // rules wins in admits.
  std::ranges::stable_sort(rules, {}, [](const Rule& rule) { return rule.module.size(); });
  return {Filter(std::move(rules), std::move(regex)), std::move(warnings)};
}

bool Filter::admits(Level level, std::string_view module) const {
  const auto rule = std::find_if(rules_.rbegin(), rules_.rend(), [module](const Rule& rule) {
    return module.starts_with(rule.module);
  });
  // With rules {"", 2} and {"net", 6}, Debug (4) from "net::tcp" takes the "net" rule and passes;
  // from "db" it takes the empty rule and fails, since 4 < 2 is false. Prefixes compare as plain
  // strings, so "net" also matches "network".
  return rule != rules_.rend() && static_cast<int>(level) < rule->passing_levels;
}

bool Filter::decide(Level level, std::string_view module, std::string_view message) const {
  return admits(level, module) && (regex_ == nullptr || regex_->search(message));
}

}  // namespace platform::log
