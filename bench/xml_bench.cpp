// Tokenizing a typical 1 KB message: a root with a few attributes and about twenty child
// elements holding short texts, one of them with references.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "platform/xml/tokenizer.hpp"
#include "sample_transaction.hpp"

namespace {

using platform::xml::EventKind;
using platform::xml::Tokenizer;

// Walks every event; returns the number of events so that nothing is optimised away.
std::size_t walk(const std::string& doc, bool unescape) {
  Tokenizer tokenizer(doc, {.check_end_names = true, .trim_text = true});
  std::size_t events = 0;
  while (true) {
    auto event = tokenizer.next();
    if (!event) std::abort();
    if (event->kind == EventKind::EndOfInput) return events;
    ++events;
    for (const auto& attribute : event->attributes) {
      if (unescape) {
        benchmark::DoNotOptimize(attribute.value());
      } else {
        benchmark::DoNotOptimize(attribute.raw_value);
      }
    }
    if (unescape && event->kind == EventKind::Text) {
      benchmark::DoNotOptimize(platform::xml::unescape(event->text));
    }
  }
}

void run(benchmark::State& state, bool unescape) {
  const std::string doc = bench::sample_tarn_document();
  for (auto _ : state) benchmark::DoNotOptimize(walk(doc, unescape));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}

void BM_Tokenize(benchmark::State& state) { run(state, false); }
void BM_TokenizeAndUnescape(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_Tokenize);
BENCHMARK(BM_TokenizeAndUnescape);

}  // namespace
