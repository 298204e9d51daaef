#pragma once
// The verdict vocabulary and DM's side of a transaction's result.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "drel/common.hpp"
#include "platform/json/read.hpp"

// Defined in headers that include this one for the verdict vocabulary.
namespace drel::dm_protocol_v2 {
struct DmResponseV2;
}
namespace drel::dm_protocol_v3 {
struct DmResponseV3;
}
namespace drel::tarn {
struct MergedResponse;
}

namespace drel::dm {

// Ordered: merging lets the stricter verdict win.
enum class TxVerdict : std::uint8_t { Ok, Hold, Block };

// The exact wire forms "OK", "HOLD", "BLOCK".
std::string_view to_string(TxVerdict verdict);
// Exact, case-sensitive; otherwise the error text naming the variants.
std::optional<TxVerdict> verdict_from_wire(std::string_view text);
std::string unknown_verdict_error(std::string_view text);

// The TARN-style status number that stands for each DM verdict; absent members are 0.
struct VerdictsMapping {
  std::uint8_t ok = 0;
  std::uint8_t hold = 0;
  std::uint8_t block = 0;

  std::uint8_t status_of(TxVerdict verdict) const;
  bool operator==(const VerdictsMapping&) const = default;
};

// A successful, parsed DM answer.
struct DmInnerResponse {
  std::string message_id;
  TxVerdict verdict = TxVerdict::Ok;
  std::int64_t unix_timestamp_ms = 0;
  std::uint16_t score = 0;
  std::optional<std::uint64_t> hold_seconds;
  std::unordered_set<std::uint32_t> extra_codes;
  common::VerdictReasons verdict_reasons;

  bool operator==(const DmInnerResponse&) const = default;
};

using DmResponse = common::BackendResponse<DmInnerResponse>;

// The answers to DM JSON callers, stamped with `now`: "OK" when there is no verdict, score 0
// when there is none. TARN's additional answer fields have no place in them; when there are
// any, an Error record names them. They take the merged answer's members: pass it as an rvalue
// when it is not needed afterwards.
dm_protocol_v3::DmResponseV3 dm_response_v3_create(
    tarn::MergedResponse merged,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
dm_protocol_v2::DmResponseV2 dm_response_v2_create(
    tarn::MergedResponse merged,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace drel::dm

template <>
struct platform::json::Read<drel::dm::TxVerdict> {
  static std::expected<drel::dm::TxVerdict, Error> from(Reader& r);
};

template <>
struct platform::json::Read<drel::dm::VerdictsMapping> {
  static std::expected<drel::dm::VerdictsMapping, Error> from(Reader& r);
};
