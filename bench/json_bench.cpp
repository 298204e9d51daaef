// Reading and writing a typical DM version 3 message (about 1 KB, a payload of mixed business
// fields) through our record reader and writer, with RapidJSON's bare parse of the same bytes
// beside it for reference. Each benchmark also reports its allocations per iteration
// ("allocs"), counted by the malloc below.
#include <benchmark/benchmark.h>
// RapidJSON with its x86-64 vector scans, at its fastest.
#define RAPIDJSON_SSE2
#include <rapidjson/document.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "drel/dm_protocol_v3.hpp"
#include "platform/json/reader.hpp"
#include "sample_transaction.hpp"

namespace json = platform::json;

// The benchmarks run on one thread. Counted at malloc, which operator new calls, so that
// RapidJSON's own allocations count too.
namespace {
std::size_t allocations = 0;
}  // namespace

extern "C" void* __libc_malloc(std::size_t size);

extern "C" void* malloc(std::size_t size) {
  ++allocations;
  return __libc_malloc(size);
}

namespace {

// Counts the allocations of the benchmark loop from its construction to the end of the loop.
class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state) : state_(state), before_(allocations) {}
  ~AllocationCounter() {
    state_.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations - before_),
                                                   benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  std::size_t before_;
};

using drel::dm_protocol_v3::DmMessageV3;

const std::string& MESSAGE = bench::MESSAGE_V3;

void BM_Tokenize(benchmark::State& state) {
  const AllocationCounter counter(state);
  for (auto _ : state) {
    json::Reader r(MESSAGE);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * MESSAGE.size()));
}
BENCHMARK(BM_Tokenize);

void BM_ReadRecord(benchmark::State& state) {
  const AllocationCounter counter(state);
  for (auto _ : state) {
    auto message = json::read_document<DmMessageV3>(MESSAGE);
    if (!message) {
      state.SkipWithError(message.error().text.c_str());
      break;
    }
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * MESSAGE.size()));
}
BENCHMARK(BM_ReadRecord);

void BM_WriteRecord(benchmark::State& state) {
  const auto message = json::read_document<DmMessageV3>(MESSAGE);
  const AllocationCounter counter(state);
  for (auto _ : state) {
    std::string out = drel::dm_protocol_v3::to_json(*message);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteRecord);

void BM_ReadAndWriteRecord(benchmark::State& state) {
  const AllocationCounter counter(state);
  for (auto _ : state) {
    const auto message = json::read_document<DmMessageV3>(MESSAGE);
    std::string out = drel::dm_protocol_v3::to_json(*message);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ReadAndWriteRecord);

constexpr unsigned RAPIDJSON_FLAGS =
    rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag;

void BM_RapidJsonSaxNullHandler(benchmark::State& state) {
  const AllocationCounter counter(state);
  for (auto _ : state) {
    rapidjson::StringStream stream(MESSAGE.data());  // std::string ends in a NUL
    rapidjson::BaseReaderHandler<> handler;
    rapidjson::Reader reader;
    benchmark::DoNotOptimize(reader.Parse<RAPIDJSON_FLAGS>(stream, handler));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * MESSAGE.size()));
}
BENCHMARK(BM_RapidJsonSaxNullHandler);

void BM_RapidJsonDocument(benchmark::State& state) {
  const AllocationCounter counter(state);
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse<RAPIDJSON_FLAGS>(MESSAGE.data(), MESSAGE.size());
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * MESSAGE.size()));
}
BENCHMARK(BM_RapidJsonDocument);

}  // namespace
