#pragma once
// The answer given to callers that submitted a transaction in TARN XML.

#include <string>
#include <unordered_map>

#include "drel/tarn/raw_message.hpp"
#include "drel/tarn/response.hpp"

namespace drel::tarn {

// Version="1", Message="ModelResponse", MessageId=`message_id`, ErrorCode="0".
std::unordered_map<std::string, std::string> get_top_attributes(std::string message_id);

// The top attributes, then the fields Intercept and DebugIntercept always; HOLD_PERIOD (whole
// minutes, rounded up) when there is a hold period; CASE_SCORE_VALUE and Case_Score (reason
// texts and codes, each sorted and joined by "|") when there are any; EXTRA_CODES likewise;
// and the back end's additional fields last, so that they win over the ones above.
TarnRawMessage make_tarn_response(const MergedResponse& response);

}  // namespace drel::tarn
