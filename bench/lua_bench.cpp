// One preprocessing run of three typical scripts over a payload of mixed business fields:
// each script reads the payload, matches one regular expression, takes one MD5 and records two
// fields. With the state's pattern cache and without it (every call compiles its pattern).
#include <benchmark/benchmark.h>

#include <string>

#include "drel/lua/rx_lib.hpp"
#include "platform/json/read.hpp"
#include "proxy/preprocessing.hpp"

namespace {

using zu_drel_antifraud_gateway::proxy::preprocess_message;

// Only cardBin, cardLast4, merchantName, merchantId, terminalId, clientIp, deviceId and amount are
// read by the scripts. The other fields give the payload its typical size and mix of types,
// including nested objects, arrays and a null.
constexpr std::string_view PAYLOAD = R"({
  "amount": 1250.75, "currency": "RUB", "cardBin": "427601", "cardLast4": "1234",
  "merchantId": "MRC-000187634", "merchantName": "ООО \"Ромашка\" / Shop #12", "mcc": 5411,
  "terminalId": "T9876543", "channel": "POS", "entryMode": "CHIP", "isRecurring": false,
  "clientIp": "192.168.100.24", "deviceId": "a3f1c9e2-77b4-4d0e-9c2a-1b5e8f0d6a44",
  "customerId": 98765432101, "previousDecline": null,
  "geo": {"lat": 55.751244, "lon": 37.618423, "country": "RU", "city": "Moscow"},
  "items": [{"sku": "A-100", "qty": 2, "price": 199.9}, {"sku": "B-7", "qty": 1, "price": 850.95}],
  "tags": ["grocery", "contactless", "weekday"], "rrn": "412345678901"})";

// Each of the three scripts records two results, six in all. run_scripts relies on that count and
// on these exact names.
const zu_drel_antifraud_gateway::config::ScriptSet SCRIPTS{
    {"10-card", R"(
      local p = getpayload()
      local bin = rx.find('^(\\d{6})', p.cardBin)
      setresult('binCountry', bin and bin[1] == '427601' and 'RU' or 'unknown')
      setresult('cardKey', hash.md5(p.cardBin .. p.cardLast4)))"},
    {"20-merchant", R"(
      local p = getpayload()
      setresult('merchantShop', rx.is_match('Shop #\\d+$', p.merchantName))
      setresult('merchantKey', hash.md5(p.merchantId .. ':' .. p.terminalId)))"},
    {"30-device", R"(
      local p = getpayload()
      local ip = rx.find('^(\\d+)\\.(\\d+)\\.', p.clientIp)
      setresult('privateIp', ip ~= nil and ip[2] == '192' and ip[3] == '168')
      setresult('deviceKey', hash.md5(p.deviceId .. string.format('%.2f', p.amount))))"},
};

// The Lua state is created once and reused across iterations. A capacity of 0 turns the pattern
// cache off, so every rx call compiles its pattern. If the state cannot be created, value() throws
// before the benchmark starts.
void run_scripts(benchmark::State& bench, std::size_t pattern_cache_capacity) {
  auto lua = zu_drel_antifraud_gateway::proxy::create_lua_state().value();
  if (!drel::lua::rx_lib::set_pattern_cache_capacity(lua.get(), pattern_cache_capacity)) {
    bench.SkipWithError("cannot set the pattern cache");
    return;
  }
  drel::message::InnerMessage message;
  message.payload = platform::json::read_document<platform::json::Object>(PAYLOAD).value();
  // The member count of the payload as received; each run is expected to add exactly six members
  // to it.
  const std::size_t fields = message.payload.members().size();
  for (auto _ : bench) {
    const auto outcome = preprocess_message(message, SCRIPTS, lua);
    // Any one of these counts as a failure: an error outcome, the failed flag, or a payload that
    // did not grow by exactly six members. The benchmark then stops with an error.
    if (!outcome || outcome->failed || message.payload.members().size() != fields + 6) {
      bench.SkipWithError("the scripts failed");
      return;
    }
    // Back to the payload as received, for the next run.
    for (const char* name :
         {"binCountry", "cardKey", "merchantShop", "merchantKey", "privateIp", "deviceKey"}) {
      // Erasing the six recorded members keeps every run starting from the same payload, so each
      // run does the same inserts and the six-member check stays meaningful.
      message.payload.members().erase(name);
    }
  }
}

void BM_PreprocessingRun(benchmark::State& bench) {
  // Uses the state's default cache capacity, so after the first run the three patterns are served
  // from the cache.
  run_scripts(bench, drel::lua::rx_lib::DEFAULT_PATTERN_CACHE_CAPACITY);
}
BENCHMARK(BM_PreprocessingRun)->Unit(benchmark::kMicrosecond);

// Capacity 0, so every run compiles all three patterns again; compared with BM_PreprocessingRun
// this shows what the cache saves.
void BM_PreprocessingRunWithoutPatternCache(benchmark::State& bench) { run_scripts(bench, 0); }
BENCHMARK(BM_PreprocessingRunWithoutPatternCache)->Unit(benchmark::kMicrosecond);

}  // namespace
