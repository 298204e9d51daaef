#pragma once
// TARN's side of a transaction's result and the merged result of both sides.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "drel/common.hpp"
#include "drel/dm.hpp"

namespace drel::tarn {

// A parsed TARN answer.
struct TarnResponseMsg {
  std::uint8_t intercept = 0;  // 0 when the element is missing or does not convert
  std::optional<std::uint64_t> hold_seconds;
  std::optional<common::VerdictReason> reason;
  std::unordered_set<std::uint32_t> extra_codes;
  // Every other child element of the answer: name as written to raw text.
  std::unordered_map<std::string, std::string> additional_fields;

  bool operator==(const TarnResponseMsg&) const = default;
};

using TarnResponse = common::BackendResponse<TarnResponseMsg>;

// The single result of a transaction, from which every protocol writes its answer.
struct MergedResponse {
  std::string message_id;
  std::string message_type_id;
  std::uint16_t org_id = 0;
  std::optional<dm::TxVerdict> verdict;
  // DM's own verdict when merging used DM's answer; not the merged verdict.
  std::optional<std::string> verdict_name;
  std::optional<std::uint16_t> score;
  std::optional<std::uint64_t> hold_seconds;
  std::optional<std::uint8_t> intercept;
  // TARN's own status when merging used TARN's answer.
  std::optional<std::uint8_t> tarn_status;
  std::string debug_intercept;
  common::VerdictReasons verdict_reasons;
  std::unordered_set<std::uint32_t> extra_codes;
  std::unordered_map<std::string, std::string> additional_fields;

  // The result of a transaction that no back end served.
  static MergedResponse get_empty(std::string message_id, std::string message_type_id,
                                  std::uint16_t org_id);

  bool operator==(const MergedResponse&) const = default;
};

}  // namespace drel::tarn
