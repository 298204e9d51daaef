#pragma once
// The reason behind a verdict, shared by both back ends' answers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>

#include "platform/json/read.hpp"
#include "platform/json/writer.hpp"

namespace drel::common {

struct VerdictReason {
  std::optional<std::string> reason;
  std::optional<std::uint32_t> code;

  bool operator==(const VerdictReason&) const = default;
};

struct VerdictReasonHash {
  std::size_t operator()(const VerdictReason& r) const;
};

using VerdictReasons = std::unordered_set<VerdictReason, VerdictReasonHash>;

// "Reason()", "Reason(7)", "Reason(text)" or "Reason(text: 7)".
std::string to_string(const VerdictReason& reason);
// The members' printed forms between "{" and "}", separated by ", ".
std::string to_string(const VerdictReasons& reasons);

// {"reason":text,"code":number}, each member only when present: a reason with neither is {}.
void write(platform::json::Writer& w, const VerdictReason& reason);
// An array of the reasons in the set's (unspecified) order.
void write(platform::json::Writer& w, const VerdictReasons& reasons);

}  // namespace drel::common

// {"reason": text, "code": number}, each member optional or null; also [reason, code].
template <>
struct platform::json::Read<drel::common::VerdictReason> {
  static std::expected<drel::common::VerdictReason, Error> from(Reader& r);
};

// An array of reasons; repeated ones collapse.
template <>
struct platform::json::Read<drel::common::VerdictReasons> {
  static std::expected<drel::common::VerdictReasons, Error> from(Reader& r);
};

namespace drel::common {

// What merging receives from one back end: its parsed answer, a failed exchange, or
// nothing because the message type does not ask that back end.
struct Failed {
  bool operator==(const Failed&) const = default;
};
struct NotRequested {
  bool operator==(const NotRequested&) const = default;
};
template <class Answer>
using BackendResponse = std::variant<Answer, Failed, NotRequested>;

}  // namespace drel::common
