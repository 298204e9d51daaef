// The DM JSON records on the request path: a typical version 3 message (about 1 KB) and its
// version 2 twin read and turned into the model, DM's answer read, and the answer to a
// version 3 caller built and written.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <string_view>

#include "drel/dm.hpp"
#include "drel/dm_protocol_v2.hpp"
#include "drel/dm_protocol_v3.hpp"
#include "drel/tarn/response.hpp"
#include "platform/json/read.hpp"
#include "sample_transaction.hpp"

namespace {

// DM's answer in the version 3 shape. Its verdict, score, hold seconds, extra codes and two
// reasons are the same values that BM_CreateAndWriteV3Answer sets on its merged response, so the
// read and the write benchmarks handle the same answer.
constexpr std::string_view ANSWER =
    R"({"messageId":"0f8fad5b-d9cb-469f-a165-70867728950e","verdict":"HOLD","unixTimestampMs":1715930130456,)"
    R"("score":734,"holdSeconds":3600,"extraCodes":[17,4021],)"
    R"("verdictReasons":[{"reason":"velocity: 5 payments in 10 minutes","code":1201},{"reason":"new device","code":88}]})";

// Each iteration does a full read followed by the conversion to the inner model. The read result
// is dereferenced without a check, so the sample message must always parse. The bytes processed
// are the message size times the number of iterations.
void BM_ReadV3MessageToModel(benchmark::State& state) {
  for (auto _ : state) {
    auto message =
        platform::json::read_document<drel::dm_protocol_v3::DmMessageV3>(bench::MESSAGE_V3);
    auto inner = drel::dm_protocol_v3::to_inner_message(std::move(*message));
    benchmark::DoNotOptimize(inner);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench::MESSAGE_V3.size()));
}
BENCHMARK(BM_ReadV3MessageToModel);

void BM_ReadV2MessageToModel(benchmark::State& state) {
  for (auto _ : state) {
    auto message =
        platform::json::read_document<drel::dm_protocol_v2::DmMessageV2>(bench::MESSAGE_V2);
    // Unlike version 3, the version 2 conversion takes the org id as a separate argument; 1042 is
    // the org id that the other samples in these benchmarks also use.
    auto inner = drel::dm_protocol_v2::to_inner_message(std::move(*message), 1042);
    benchmark::DoNotOptimize(inner);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench::MESSAGE_V2.size()));
}
BENCHMARK(BM_ReadV2MessageToModel);

void BM_ReadDmAnswer(benchmark::State& state) {
  for (auto _ : state) {
    // This only reads the answer, with no conversion, and reports no byte count, so its figure is
    // time per answer.
    auto answer = platform::json::read_document<drel::dm_protocol_v3::DmResponseV3>(ANSWER);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ReadDmAnswer);

void BM_CreateAndWriteV3Answer(benchmark::State& state) {
  // The merged response is built once, outside the loop, so the timed part covers only
  // dm_response_v3_create and to_json.
  auto merged = drel::tarn::MergedResponse::get_empty("0f8fad5b-d9cb-469f-a165-70867728950e",
                                                      "CARD_PAYMENT_AUTH", 1042);
  merged.verdict = drel::dm::TxVerdict::Hold;
  merged.score = 734;
  merged.hold_seconds = 3600;
  merged.extra_codes = {17, 4021};
  merged.verdict_reasons = {{"velocity: 5 payments in 10 minutes", 1201}, {"new device", 88}};
  for (auto _ : state) {
    const std::string body = drel::dm_protocol_v3::to_json(drel::dm::dm_response_v3_create(merged));
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_CreateAndWriteV3Answer);

}  // namespace
