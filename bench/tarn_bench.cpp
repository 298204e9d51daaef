// The TARN wire format on the request path: reading a caller's 1 KB document of twenty
// fields, reading the TARN service's answer, writing the request to TARN from a transaction,
// and merging both back ends' answers.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "drel/message.hpp"
#include "drel/tarn/merge.hpp"
#include "drel/tarn/message_reader.hpp"
#include "drel/tarn/raw_message.hpp"
#include "drel/tarn/response_parse.hpp"
#include "sample_transaction.hpp"

namespace {

using namespace drel;

// The document is built once, outside the loop, so only reading is timed. A failed read aborts the
// run instead of timing the cheaper error path.
void BM_ReadTarnMessage(benchmark::State& state) {
  const std::string doc = bench::sample_tarn_document();
  for (auto _ : state) {
    auto message = tarn::read_tarn_message(doc);
    if (!message) std::abort();
    benchmark::DoNotOptimize(message);
  }
  // Iterations times document size lets the library report bytes per second. doc_bytes records the
  // size, so results stay comparable if the sample changes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_ReadTarnMessage);

// The answer mixes the fixed fields with elements such as RuleSet and ModelVersion, which the
// merge benchmark below carries as additional fields. HOLD_PERIOD has blanks around its number,
// and EXTRA_CODES is a pipe-separated list.
void BM_TarnResponseParse(benchmark::State& state) {
  const std::string answer =
      "<TARN Version=\"1\" Message=\"ModelResponse\" MessageId=\"7f3c2a10\">"
      "<INTERCEPT>2</INTERCEPT><HOLD_PERIOD> 30 </HOLD_PERIOD><CASE_SCORE>417</CASE_SCORE>"
      "<CASE_SCORE_VALUE>Velocity rule: 5 cards in 10 minutes</CASE_SCORE_VALUE>"
      "<EXTRA_CODES>12|7|301</EXTRA_CODES><RuleSet>retail-2024-05</RuleSet>"
      "<ModelVersion>8.4.1</ModelVersion><Score>0.9731</Score></TARN>";
  for (auto _ : state) {
    auto parsed = tarn::tarn_response_parse(answer);
    if (!parsed) std::abort();
    // Keeping the result observable stops the parse from being removed as dead code.
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_TarnResponseParse);

// The client works on a copy of the shared transaction, so the copy is part of the cost.
void BM_WriteTarnRequest(benchmark::State& state) {
  // The message is built once before the loop, so only conversion to a raw message and writing the
  // XML are timed.
  message::InnerMessage inner;
  inner.message_type_id = "Payment";
  inner.message_id = "7f3c2a10-1b2e-4c5d-9e8f-0a1b2c3d4e5f";
  inner.attributes = {{"Version", "1"}, {"Channel", "web"}};
  // Every FIELDS text goes in as a string. The two assignments after it then replace Amount with a
  // number and add an integer Attempt, so the writer also formats non-string values.
  for (const auto& [name, text] : bench::FIELDS) inner.payload.members().emplace(name, text);
  inner.payload.members()["Amount"] = 1250.5;
  inner.payload.members()["Attempt"] = 2;
  for (auto _ : state) {
    std::string doc = tarn::make_tarn_xml(tarn::to_raw_message(inner));
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_WriteTarnRequest);

void BM_MergeResponses(benchmark::State& state) {
  dm::DmInnerResponse dm_answer;
  dm_answer.verdict = dm::TxVerdict::Hold;
  dm_answer.score = 640;
  dm_answer.hold_seconds = 1800;
  dm_answer.verdict_reasons = {{"velocity", 12}, {"new device", 31}};
  dm_answer.extra_codes = {7, 12};
  tarn::TarnResponseMsg tarn_answer;
  tarn_answer.intercept = 2;
  tarn_answer.hold_seconds = 600;
  tarn_answer.reason = common::VerdictReason{"Velocity rule", 417};
  tarn_answer.extra_codes = {12, 301};
  tarn_answer.additional_fields = {{"RuleSet", "retail-2024-05"}, {"ModelVersion", "8.4.1"}};
  // Both answers are wrapped into their response types before the loop, so the loop times only
  // merging, not building inputs.
  const dm::DmResponse dm_side = dm_answer;
  const tarn::TarnResponse tarn_side = tarn_answer;
  // Both optional mappings are filled, so the timed merge covers the case where a mapping exists.
  const std::optional<dm::VerdictsMapping> verdict_to_status = dm::VerdictsMapping{0, 2, 5};
  const std::optional<tarn::StatusToVerdict> status_to_verdict = tarn::StatusToVerdict{
      {0, dm::TxVerdict::Ok}, {2, dm::TxVerdict::Hold}, {5, dm::TxVerdict::Block}};
  for (auto _ : state) {
    auto merged = tarn::merge_responses("7f3c2a10-1b2e-4c5d-9e8f-0a1b2c3d4e5f", "Payment", 12,
                                        dm_side, tarn_side, verdict_to_status, status_to_verdict);
    benchmark::DoNotOptimize(merged);
  }
}
BENCHMARK(BM_MergeResponses);

}  // namespace
