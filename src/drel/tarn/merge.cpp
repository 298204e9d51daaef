/*
 * Merges DM's and TARN's answers for one transaction. classify decides for each side whether its
 * answer counts and which outcome code it records. TARN's status is translated to a verdict
 * through the sorted table. merge_responses then lets the stricter verdict set intercept and
 * score, and combines hold periods, reasons and extra codes from the counted sides.
 */
#include "drel/tarn/merge.hpp"

#include <algorithm>
#include <cctype>

namespace drel::tarn {
namespace {

// A side's answer when merging uses it, and the side's outcome either way.
template <class Answer, class Mapping>
std::pair<const Answer*, SideOutcome> classify(const common::BackendResponse<Answer>& side,
                                               const std::optional<Mapping>& mapping,
                                               auto status_of) {
  // Failure and non-request are checked before the mapping, so a failed side reports failed even
  // without a table.
  if (std::holds_alternative<common::Failed>(side)) return {nullptr, SideOutcome::failed()};
  if (std::holds_alternative<common::NotRequested>(side)) {
    return {nullptr, SideOutcome::not_requested()};
  }
  if (!mapping) return {nullptr, SideOutcome::unmapped()};
  const Answer& answer = std::get<Answer>(side);
  return {&answer, SideOutcome::used(status_of(answer, *mapping))};
}

std::optional<dm::TxVerdict> verdict_of_status(const StatusToVerdict& mapping,
                                               std::uint8_t status) {
  // Binary search relies on the table being strictly ascending by status. For {{1,a},{5,b}},
  // status 5 gives b, while status 3 lands on 5 and so gives no verdict.
  const auto found =
      std::lower_bound(mapping.begin(), mapping.end(), status,
                       [](const auto& pair, std::uint8_t s) { return pair.first < s; });
  if (found == mapping.end() || found->first != status) return std::nullopt;
  return found->second;
}

// Compared ignoring letter case, so "intercept" and "DebugIntercept" both match.
bool is_intercept_name(const std::string& name) {
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper == "INTERCEPT" || upper == "DEBUGINTERCEPT";
}

}  // namespace

std::string merge_dbg_intercept(SideOutcome tarn, SideOutcome dm) {
  return "tarn=" + std::to_string(tarn.code()) + "|dm=" + std::to_string(dm.code());
}

MergedResponse MergedResponse::get_empty(std::string message_id, std::string message_type_id,
                                         std::uint16_t org_id) {
  MergedResponse empty;
  empty.message_id = std::move(message_id);
  empty.message_type_id = std::move(message_type_id);
  empty.org_id = org_id;
  // Both sides are dead_end, so the debug intercept reads "tarn=-100|dm=-100".
  empty.debug_intercept = merge_dbg_intercept(SideOutcome::dead_end(), SideOutcome::dead_end());
  return empty;
}

MergedResponse merge_responses(std::string message_id, std::string message_type_id,
                               std::uint16_t org_id, const dm::DmResponse& dm,
                               const TarnResponse& tarn,
                               const std::optional<dm::VerdictsMapping>& verdict_to_status,
                               const std::optional<StatusToVerdict>& status_to_verdict) {
  const auto [tarn_answer, tarn_outcome] = classify(
      tarn, status_to_verdict,
      [](const TarnResponseMsg& answer, const StatusToVerdict&) { return answer.intercept; });
  const auto [dm_answer, dm_outcome] =
      classify(dm, verdict_to_status,
               [](const dm::DmInnerResponse& answer, const dm::VerdictsMapping& mapping) {
                 return mapping.status_of(answer.verdict);
               });

  MergedResponse merged;
  merged.message_id = std::move(message_id);
  merged.message_type_id = std::move(message_type_id);
  merged.org_id = org_id;
  merged.debug_intercept = merge_dbg_intercept(tarn_outcome, dm_outcome);

  // status_to_verdict is dereferenced only when tarn_answer is set, which classify allows only
  // when that mapping is present.
  const std::optional<dm::TxVerdict> tarn_verdict =
      tarn_answer ? verdict_of_status(*status_to_verdict, tarn_answer->intercept) : std::nullopt;
  if (tarn_answer) {
    // TARN wins only when strictly stricter than DM; equal verdicts go to DM.
    const bool tarn_wins = tarn_verdict && (!dm_answer || *tarn_verdict > dm_answer->verdict);
    if (tarn_wins) {
      merged.verdict = tarn_verdict;
      merged.intercept = tarn_answer->intercept;
      merged.score = tarn_answer->intercept;
    }
    // TARN's status, hold period, reason and extra codes are kept even when DM's verdict wins.
    merged.tarn_status = tarn_answer->intercept;
    merged.hold_seconds = tarn_answer->hold_seconds;
    if (tarn_answer->reason) merged.verdict_reasons.insert(*tarn_answer->reason);
    merged.extra_codes = tarn_answer->extra_codes;
    for (const auto& [name, value] : tarn_answer->additional_fields) {
      // Intercept fields from TARN are dropped in any letter case, so they cannot override the
      // merged intercept when the reply copies additional fields last.
      if (!is_intercept_name(name)) merged.additional_fields.emplace(name, value);
    }
  }
  if (dm_answer) {
    if (!merged.verdict) {
      merged.verdict = dm_answer->verdict;
      // verdict_to_status is present whenever dm_answer is set, by classify.
      merged.intercept = verdict_to_status->status_of(dm_answer->verdict);
      merged.score = dm_answer->score;
    }
    merged.verdict_name = std::string(dm::to_string(dm_answer->verdict));
    if (dm_answer->hold_seconds) {
      // The longer hold wins: TARN 300 and DM 120 give 300, and a side without a hold counts as 0.
      merged.hold_seconds = std::max(merged.hold_seconds.value_or(0), *dm_answer->hold_seconds);
    }
    merged.verdict_reasons.insert(dm_answer->verdict_reasons.begin(),
                                  dm_answer->verdict_reasons.end());
    merged.extra_codes.insert(dm_answer->extra_codes.begin(), dm_answer->extra_codes.end());
  }
  return merged;
}

}  // namespace drel::tarn
