/*
 * Hashes, prints and serializes verdict reasons, and reads them from JSON. The hash and the
 * defaulted equality let VerdictReasons, an unordered set, drop repeated reasons while reading.
 * to_string and write walk the set in its iteration order, so two sets with the same members may
 * print in different orders.
 */
#include "drel/common.hpp"

#include "platform/json/record.hpp"

namespace drel::common {

std::size_t VerdictReasonHash::operator()(const VerdictReason& r) const {
  const std::size_t text = std::hash<std::optional<std::string>>{}(r.reason);
  const std::size_t code = std::hash<std::optional<std::uint32_t>>{}(r.code);
  // Mixes the two hashes with the golden-ratio constant and shifted copies of the first. Equal
  // member hashes therefore do not cancel to zero, as a plain XOR would make them.
  return text ^ (code + 0x9e3779b97f4a7c15ULL + (text << 6) + (text >> 2));
}

std::string to_string(const VerdictReason& reason) {
  std::string out = "Reason(";
  if (reason.reason) out += *reason.reason;
  // The separator appears only when both parts are present.
  if (reason.reason && reason.code) out += ": ";
  if (reason.code) out += std::to_string(*reason.code);
  out += ')';
  return out;
}

std::string to_string(const VerdictReasons& reasons) {
  std::string out = "{";
  for (const auto& r : reasons) {
    // After the opening brace the size is 1, so ", " goes before every member but the first. An
    // empty set prints "{}".
    if (out.size() > 1) out += ", ";
    out += to_string(r);
  }
  out += '}';
  return out;
}

void write(platform::json::Writer& w, const VerdictReason& reason) {
  w.begin_object();
  if (reason.reason) {
    w.key("reason");
    w.string(*reason.reason);
  }
  if (reason.code) {
    w.key("code");
    w.integer(*reason.code);
  }
  w.end_object();
}

void write(platform::json::Writer& w, const VerdictReasons& reasons) {
  w.begin_array();
  for (const auto& reason : reasons) write(w, reason);
  w.end_array();
}

}  // namespace drel::common

namespace platform::json {

std::expected<drel::common::VerdictReason, Error> Read<drel::common::VerdictReason>::from(
    Reader& r) {
  using drel::common::VerdictReason;
  return read_record<VerdictReason>(
      r, "VerdictReason",
      {field<&VerdictReason::reason>("reason"), field<&VerdictReason::code>("code")});
}

std::expected<drel::common::VerdictReasons, Error> Read<drel::common::VerdictReasons>::from(
    Reader& r) {
  using drel::common::VerdictReason;
  using drel::common::VerdictReasons;
  return detail::read_sequence<VerdictReasons>(
      r, [](VerdictReasons& set, VerdictReason&& reason) { set.insert(std::move(reason)); });
}

}  // namespace platform::json
