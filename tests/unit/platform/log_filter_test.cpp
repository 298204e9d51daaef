/*
 * Checks Filter::parse against a table of filter texts, each with the exact warnings the parse
 * must return and a list of level, module and message queries with the result decide must give.
 * Rules are separated by commas, each a level, a module prefix, or "module=level", and a single
 * '/' splits off a regular expression that the message must match. A rule that cannot be read is
 * dropped with a warning while the others still apply; when no usable rule remains, only Error and
 * Critical pass. The cheaper admits check, which sees no message, is compared with decide wherever
 * its answer cannot depend on the message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/filter.hpp"

namespace platform::log {
namespace {

// Module paths at several depths: PROXY and CONFIG extend GATEWAY with "::", so a rule naming
// GATEWAY reaches them by prefix.
constexpr std::string_view GATEWAY = "zu_drel_antifraud_gateway";
constexpr std::string_view PROXY = "zu_drel_antifraud_gateway::proxy";
constexpr std::string_view CONFIG = "zu_drel_antifraud_gateway::config";
constexpr std::string_view TARN = "drel::tarn";
constexpr std::string_view LIBRARY = "hyper::proto::h1";
// Named by no rule in any case, so only a bare level, or the errors-only default, ever decides for
// it.
constexpr std::string_view UNKNOWN = "<unknown>";

// One query to the filter, with passes as the result expected from decide for this level, module
// and message.
struct Decision {
  Level level;
  std::string_view module;
  std::string_view message;
  bool passes;
};

// warnings is compared as a whole vector, so the count, order and exact text of each warning all
// matter.
struct FilterCase {
  std::string_view text;
  std::vector<std::string> warnings;
  std::vector<Decision> decisions;
};

// The default when the variable is unset, empty or has no usable rule: Error for everything.
const std::vector<Decision> ERRORS_ONLY = {
    {Level::Critical, LIBRARY, "m", true}, {Level::Error, GATEWAY, "m", true},
    {Level::Error, UNKNOWN, "m", true},    {Level::Warning, PROXY, "m", false},
    {Level::Info, TARN, "m", false},       {Level::Debug, LIBRARY, "m", false},
};

// A level passes itself and everything more severe: "info" passes Info and Error but refuses
// Debug. A rule with a module sets no level for other modules, so "zu_drel_antifraud_gateway=info"
// refuses even Critical from LIBRARY. A rejected rule before the '/' still leaves its regex
// working: "a=b=c/x=y=z" passes the message "x=y=z" at Error. "=" has an empty module and no
// level, and passes Trace from any module.
const FilterCase CASES[] = {
    {"", {}, ERRORS_ONLY},
    {"info",
     {},
     {{Level::Info, PROXY, "m", true},
      {Level::Info, LIBRARY, "m", true},
      {Level::Info, UNKNOWN, "m", true},
      {Level::Error, TARN, "m", true},
      {Level::Debug, LIBRARY, "m", false}}},
    {"zu_drel_antifraud_gateway=info",
     {},
     {{Level::Info, GATEWAY, "m", true},
      {Level::Info, PROXY, "m", true},
      {Level::Debug, PROXY, "m", false},
      {Level::Error, TARN, "m", false},
      {Level::Critical, LIBRARY, "m", false},
      {Level::Error, UNKNOWN, "m", false}}},
    {"warn,zu_drel_antifraud_gateway::proxy=info",
     {},
     {{Level::Info, PROXY, "m", true},
      {Level::Info, CONFIG, "m", false},
      {Level::Warning, CONFIG, "m", true},
      {Level::Info, TARN, "m", false},
      {Level::Warning, LIBRARY, "m", true}}},
    {"info/Txn",
     {},
     {{Level::Info, PROXY, "Txn 42 OK", true},
      {Level::Error, TARN, "failed Txn", true},
      {Level::Info, PROXY, "txn lower case", false},
      {Level::Error, PROXY, "other", false},
      {Level::Debug, PROXY, "Txn", false}}},
    {"a/b/c", {"warning: invalid logging spec 'a/b/c', ignoring it (too many '/'s)"}, ERRORS_ONLY},
    {"foo=verbose", {"warning: invalid logging spec 'verbose', ignoring it"}, ERRORS_ONLY},
    {"info,a=b=c",
     {"warning: invalid logging spec 'a=b=c', ignoring it"},
     {{Level::Info, "a", "m", true}, {Level::Debug, "a", "m", false}}},
    {"a=b=c/x=y=z",
     {"warning: invalid logging spec 'a=b=c', ignoring it"},
     {{Level::Error, PROXY, "x=y=z", true}, {Level::Error, PROXY, "x=y", false}}},
    {"==/=/=",
     {"warning: invalid logging spec '==/=/=', ignoring it (too many '/'s)"},
     ERRORS_ONLY},
    {"=", {}, {{Level::Trace, LIBRARY, "m", true}}},  // empty module: every path
    {"foo=verbose,info/(",
     {"warning: invalid logging spec 'verbose', ignoring it",
      "warning: invalid regex filter - missing closing parenthesis at offset 1"},
     {{Level::Info, PROXY, "(", true}, {Level::Debug, PROXY, "(", false}}},
    {"OFF", {}, {{Level::Critical, GATEWAY, "m", false}, {Level::Critical, LIBRARY, "m", false}}},
    {"trace,drel=off", {}, {{Level::Critical, TARN, "m", false}, {Level::Trace, PROXY, "m", true}}},
    // Longest matching module prefix wins, whatever the order of the rules.
    {"drel::tarn=trace,drel=error,debug",
     {},
     {{Level::Trace, TARN, "m", true},
      {Level::Info, "drel::config", "m", false},
      {Level::Error, "drel::config", "m", true},
      {Level::Debug, LIBRARY, "m", true}}},
    // A rule without "=" that is no level name is a module at every level.
    {"drel,hyper=",
     {},
     {{Level::Trace, TARN, "m", true},
      {Level::Trace, LIBRARY, "m", true},
      {Level::Critical, GATEWAY, "m", false}}},
    // Level names in any letter case; after "=" surrounding white space does not count.
    {"DeBg,drel=  Crit ,hyper=TRCE,zu_drel_antifraud_gateway=erro",
     {},
     {{Level::Debug, UNKNOWN, "m", true},
      {Level::Trace, UNKNOWN, "m", false},
      {Level::Error, TARN, "m", false},
      {Level::Critical, TARN, "m", true},
      {Level::Trace, LIBRARY, "m", true},
      {Level::Error, PROXY, "m", true},
      {Level::Warning, PROXY, "m", false}}},
    {"warning,critical,error",
     {},
     {{Level::Error, "warning", "m", true}, {Level::Warning, "warning", "m", true}}},
    {",,,", {}, ERRORS_ONLY},
    {"/Txn", {}, {{Level::Error, PROXY, "Txn", true}, {Level::Error, PROXY, "m", false}}},
    {"info/^Txn \\d+ caf\xC3\xA9$",
     {},
     {{Level::Info, PROXY, "Txn \xD9\xA3 caf\xC3\xA9", true},  // Unicode digit
      {Level::Info, PROXY, "Txn 1 cafe", false},
      {Level::Info, PROXY, "\xFF Txn 1 caf\xC3\xA9", false},
      {Level::Info, PROXY, "Txn 1 caf\xC3\xA9\xFF", false}}},
    {"info/Txn",
     {},
     {{Level::Info, PROXY, "\xFF\xFETxn\xC3", true}}},  // broken UTF-8 around a match
};

// Each text is parsed once, and every decision is then checked under a trace that names the filter
// text.
TEST(LogFilter, RulesWarningsAndDecisions) {
  for (const FilterCase& c : CASES) {
    SCOPED_TRACE(testing::Message() << "filter '" << c.text << "'");
    // Every text in the table yields a filter, even when all of its rules are dropped; the
    // warnings list what was dropped.
    const auto [filter, warnings] = Filter::parse(c.text);
    EXPECT_EQ(warnings, c.warnings);
    for (const Decision& d : c.decisions) {
      EXPECT_EQ(filter.decide(d.level, d.module, d.message), d.passes)
          << written_name(d.level) << " " << d.module << " '" << d.message << "'";
      // The check made before a record is built never refuses one that would pass, and
      // without a regular expression it is the whole decision.
      const bool has_regex = c.text.find('/') != std::string_view::npos;
      // admits never sees the message, so it cannot refuse on the regex; a refusal is compared
      // only when the text has no '/'. Any '/' counts, even in a rejected spec such as "a/b/c",
      // which only skips more checks.
      if (d.passes || !has_regex) {
        EXPECT_EQ(filter.admits(d.level, d.module), d.passes)
            << written_name(d.level) << " " << d.module;
      }
    }
  }
}

}  // namespace
}  // namespace platform::log
