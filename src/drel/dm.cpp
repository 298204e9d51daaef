/*
 * Maps the three verdicts to and from their wire names by position in WIRE_NAMES. Builds the
 * version 2 or version 3 DM answer from a merged TARN answer, filling in OK and score 0 when
 * either is missing. TARN's additional fields have no place in either answer, so they are logged
 * by name. Also holds the JSON readers for TxVerdict and VerdictsMapping, which share the same
 * name table.
 */
#include "drel/dm.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "drel/dm_protocol_v2.hpp"
#include "drel/dm_protocol_v3.hpp"
#include "drel/tarn/response.hpp"
#include "platform/json/record.hpp"
#include "platform/log/log.hpp"
#include "platform/text/debug.hpp"

namespace drel::dm {

constexpr std::string_view TARGET = "drel::dm";

// Position i is the name of the TxVerdict with value i: Ok=0 "OK", Hold=1 "HOLD", Block=2 "BLOCK".
// to_string, verdict_from_wire and the reader all rely on this order matching the enum.
constexpr std::array<std::string_view, 3> WIRE_NAMES = {"OK", "HOLD", "BLOCK"};

namespace {

void report_dropped_fields(const tarn::MergedResponse& merged) {
  // Writes no record when nothing would be dropped.
  if (merged.additional_fields.empty()) return;
  std::vector<std::string> names;
  names.reserve(merged.additional_fields.size());
  // Only the names are logged, never the values.
  for (const auto& field : merged.additional_fields) names.push_back(field.first);
  // Sorted so that the same answer always logs the same line.
  std::ranges::sort(names);
  platform::log::error(TARGET, "Additional TARN response fields is not supported: " +
                                   platform::text::debug_list(names));
}

}  // namespace

std::string_view to_string(TxVerdict verdict) {
  // Indexes by the enumerator's value; for example, Hold (1) gives "HOLD".
  return WIRE_NAMES[static_cast<std::size_t>(verdict)];
}

std::optional<TxVerdict> verdict_from_wire(std::string_view text) {
  for (std::size_t i = 0; i < WIRE_NAMES.size(); ++i) {
    // The comparison is exact, so "ok" or "Ok" finds nothing and the result is nullopt.
    if (WIRE_NAMES[i] == text) return static_cast<TxVerdict>(i);
  }
  return std::nullopt;
}

std::string unknown_verdict_error(std::string_view text) {
  return "unknown variant `" + std::string(text) + "`, expected one of `OK`, `HOLD`, `BLOCK`";
}

std::uint8_t VerdictsMapping::status_of(TxVerdict verdict) const {
  switch (verdict) {
    case TxVerdict::Ok:
      return ok;
    case TxVerdict::Hold:
      return hold;
    case TxVerdict::Block:
      return block;
  }
  // Reached only for a value outside the three enumerators; it then gives the status for OK.
  return ok;
}

dm_protocol_v3::DmResponseV3 dm_response_v3_create(tarn::MergedResponse merged,
                                                   std::chrono::system_clock::time_point now) {
  // Called for each answer built, so every conversion of an answer with extra fields writes its
  // own record.
  report_dropped_fields(merged);
  // floor rounds toward the past. A time 1.5 ms before the epoch gives -2, not -1.
  return {.message_id = std::move(merged.message_id),
          .verdict = merged.verdict.value_or(TxVerdict::Ok),
          .unix_timestamp_ms =
              std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count(),
          .score = merged.score.value_or(0),
          .hold_seconds = merged.hold_seconds,
          .extra_codes = std::move(merged.extra_codes),
          .verdict_reasons = std::move(merged.verdict_reasons)};
}

dm_protocol_v2::DmResponseV2 dm_response_v2_create(tarn::MergedResponse merged,
                                                   std::chrono::system_clock::time_point now) {
  report_dropped_fields(merged);
  // Version 2 carries no message id, and its time stamp is text rather than milliseconds.
  return {.action = merged.verdict.value_or(TxVerdict::Ok),
          .iso_timestamp = dm_protocol_v2::iso_timestamp(now),
          .score = merged.score.value_or(0),
          .hold_seconds = merged.hold_seconds,
          .extra_codes = std::move(merged.extra_codes),
          .verdict_reasons = std::move(merged.verdict_reasons)};
}

}  // namespace drel::dm

namespace platform::json {

std::expected<drel::dm::TxVerdict, Error> Read<drel::dm::TxVerdict>::from(Reader& r) {
  // read_unit_variant gives the index of the matching name in WIRE_NAMES. That index becomes the
  // verdict in the same way as in verdict_from_wire.
  const auto index = read_unit_variant(r, "TxVerdict", drel::dm::WIRE_NAMES);
  if (!index) return std::unexpected(index.error());
  return static_cast<drel::dm::TxVerdict>(*index);
}

std::expected<drel::dm::VerdictsMapping, Error> Read<drel::dm::VerdictsMapping>::from(Reader& r) {
  using drel::dm::VerdictsMapping;
  // Each member is DEFAULTED, so a missing key leaves that status at 0. An empty object "{}" gives
  // 0 for all three.
  return read_record<VerdictsMapping>(r, "VerdictsMapping",
                                      {field<&VerdictsMapping::ok>("OK", DEFAULTED),
                                       field<&VerdictsMapping::hold>("HOLD", DEFAULTED),
                                       field<&VerdictsMapping::block>("BLOCK", DEFAULTED)});
}

}  // namespace platform::json
