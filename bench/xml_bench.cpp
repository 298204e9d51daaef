// Tokenizing a typical 1 KB message: a root with a few attributes and about twenty child
// elements holding short texts, one of them with references.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "platform/xml/tokenizer.hpp"

namespace {

using platform::xml::EventKind;
using platform::xml::Tokenizer;

std::string make_document() {
  std::string doc =
      "<Message Version=\"1\" MessageId=\"7f3c2a10-1b2e-4c5d-9e8f-0a1b2c3d4e5f\" "
      "MessageTypeId=\"Payment\" Channel=\"web\">";
  const char* fields[][2] = {
      {"Amount", "1250.00"},
      {"Currency", "EUR"},
      {"CardNumberHash", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
      {"CardExpiry", "2027-11"},
      {"MerchantId", "MRC-0042-7781"},
      {"MerchantName", "Fish &amp; Chips &lt;Harbour&gt; Ltd &#x2014; Pier&#39;s End"},
      {"MerchantCategory", "5812"},
      {"TerminalId", "T-99812"},
      {"ClientIp", "203.0.113.54"},
      {"DeviceId", "a1b2c3d4e5f60718"},
      {"UserAgent", "Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/128.0"},
      {"AccountId", "ACC-000123456"},
      {"CustomerEmailHash", "5d41402abc4b2a76b9719d911017c592"},
      {"Country", "DE"},
      {"City", "Hamburg"},
      {"PostalCode", "20457"},
      {"TransactionTime", "2024-05-17T10:21:33.512Z"},
      {"Channel", "ECOM"},
      {"ThreeDsResult", "Y"},
      {"Note", "  second attempt after timeout  "},
  };
  for (const auto& [name, text] : fields) {
    doc += "<";
    doc += name;
    doc += ">";
    doc += text;
    doc += "</";
    doc += name;
    doc += ">";
  }
  doc += "</Message>";
  return doc;
}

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
  const std::string doc = make_document();
  for (auto _ : state) benchmark::DoNotOptimize(walk(doc, unescape));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}

void BM_Tokenize(benchmark::State& state) { run(state, false); }
void BM_TokenizeAndUnescape(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_Tokenize);
BENCHMARK(BM_TokenizeAndUnescape);

}  // namespace
