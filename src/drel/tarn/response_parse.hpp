#pragma once
// Reading the TARN service's answer.

#include <expected>
#include <string_view>

#include "drel/tarn/error.hpp"
#include "drel/tarn/response.hpp"

namespace drel::tarn {

// Takes each child element's content as written (entities kept, nested markup included) and
// recognises INTERCEPT, HOLD_PERIOD, CASE_SCORE, CASE_SCORE_VALUE and EXTRA_CODES in any case
// (full Unicode upper-casing); every other element goes to `additional_fields`. Only broken
// markup fails: a value that does not convert is logged as an error and left out.
std::expected<TarnResponseMsg, MessageStructureError> tarn_response_parse(std::string_view text);

}  // namespace drel::tarn
