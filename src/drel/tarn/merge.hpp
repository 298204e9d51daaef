#pragma once
// Merging both back ends' answers into one result: the stricter verdict wins, equal
// verdicts go to DM, and only a side whose translation table is configured counts.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drel/dm.hpp"
#include "drel/tarn/response.hpp"

namespace drel::tarn {

// TARN status to verdict, strictly ascending by status.
using StatusToVerdict = std::vector<std::pair<std::uint8_t, dm::TxVerdict>>;

// How one side took part in a transaction's result.
class SideOutcome {
 public:
  // The side answered and its translation table is present; `status` is TARN's status or
  // the mapped status of DM's verdict.
  static SideOutcome used(std::uint8_t status) { return SideOutcome(status); }
  // The side answered but has no translation table: its answer is discarded.
  static SideOutcome unmapped() { return SideOutcome(-1); }
  static SideOutcome not_requested() { return SideOutcome(-10); }
  static SideOutcome failed() { return SideOutcome(-50); }
  // Neither side was asked.
  static SideOutcome dead_end() { return SideOutcome(-100); }

  int code() const { return code_; }

 private:
  explicit SideOutcome(int code) : code_(code) {}
  int code_;
};

// "tarn=<code>|dm=<code>".
std::string merge_dbg_intercept(SideOutcome tarn, SideOutcome dm);

// `verdict_to_status` is the DM block's mapping (none: DM's answer is ignored);
// `status_to_verdict` is TARN's (none: TARN's answer is ignored).
MergedResponse merge_responses(std::string message_id, std::string message_type_id,
                               std::uint16_t org_id, const dm::DmResponse& dm,
                               const TarnResponse& tarn,
                               const std::optional<dm::VerdictsMapping>& verdict_to_status,
                               const std::optional<StatusToVerdict>& status_to_verdict);

}  // namespace drel::tarn
