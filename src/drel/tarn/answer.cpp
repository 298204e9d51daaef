/*
 * Builds the TARN reply from a merged response: fixed top attributes, then fields filled from the
 * response, with reason texts, reason codes and extra codes each sorted and joined by "|".
 */
#include "drel/tarn/answer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace drel::tarn {
namespace {

// Callers count holds in whole minutes, rounded up. The division is in double precision, so a
// period beyond 2^53 seconds comes out as the nearest representable whole number of minutes.
std::uint64_t hold_minutes(std::uint64_t seconds) {
  // For example, 61 seconds gives ceil(1.0167) = 2 minutes, 60 gives 1, and 0 gives 0.
  return static_cast<std::uint64_t>(std::ceil(static_cast<double>(seconds) / 60.0));
}

template <class T>
std::string join_sorted(std::vector<T> items) {
  std::sort(items.begin(), items.end());
  std::string out;
  for (const T& item : items) {
    // The separator goes before every item but the first. The test compares addresses, so repeated
    // equal values still get it: {3, 1, 3} becomes "1|3|3", and an empty vector gives "".
    if (&item != &items.front()) out += '|';
    if constexpr (std::is_integral_v<T>) {
      out += std::to_string(item);
    } else {
      out += item;
    }
  }
  return out;
}

}  // namespace

std::unordered_map<std::string, std::string> get_top_attributes(std::string message_id) {
  return {
      {"Version", "1"},
      {"Message", "ModelResponse"},
      {"MessageId", std::move(message_id)},
      {"ErrorCode", "0"},
  };
}

TarnRawMessage make_tarn_response(const MergedResponse& response) {
  TarnRawMessage answer{get_top_attributes(response.message_id), {}};
  auto& fields = answer.fields;
  // A missing intercept is written as "0".
  fields.emplace("Intercept", std::to_string(response.intercept.value_or(0)));
  fields.emplace("DebugIntercept", response.debug_intercept);
  if (response.hold_seconds) {
    fields.emplace("HOLD_PERIOD", std::to_string(hold_minutes(*response.hold_seconds)));
  }
  std::vector<std::string_view> texts;
  std::vector<std::uint32_t> codes;
  for (const common::VerdictReason& reason : response.verdict_reasons) {
    if (reason.reason) texts.push_back(*reason.reason);
    if (reason.code) codes.push_back(*reason.code);
  }
  // Only reasons that carry text are joined here; a reason may contribute a text, a code, both or
  // neither.
  if (std::string joined = join_sorted(std::move(texts)); !joined.empty()) {
    fields.emplace("CASE_SCORE_VALUE", std::move(joined));
  }
  if (!codes.empty()) fields.emplace("Case_Score", join_sorted(std::move(codes)));
  if (!response.extra_codes.empty()) {
    fields.emplace("EXTRA_CODES", join_sorted(std::vector<std::uint32_t>(
                                      response.extra_codes.begin(), response.extra_codes.end())));
  }
  // insert_or_assign lets an additional field replace one set above, whereas emplace above never
  // overwrites.
  for (const auto& [name, value] : response.additional_fields) fields.insert_or_assign(name, value);
  return answer;
}

}  // namespace drel::tarn
