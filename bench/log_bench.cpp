// The cost of logging on the writing thread (the writer thread encodes and writes to
// /dev/null meanwhile), and the writer thread's encoding cost per record.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include "platform/log/log.hpp"
#include "platform/log/pipeline.hpp"
#include "platform/log/record.hpp"

namespace platform::log {
namespace {

constexpr std::string_view TARGET = "zu_drel_antifraud_gateway::proxy";

std::optional<Guard> guard;
int dev_null = -1;

void install(std::string_view filter) {
  dev_null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  guard.emplace(*install_pipeline(dev_null, Filter::parse(filter).filter, {{"v", "1.45.0"}}));
}

void uninstall() {
  guard.reset();
  ::close(dev_null);
}

void write_record(benchmark::State& state) {
  const Logger logger = Logger().child({{"tx_id", "3f2a9c"}, {"mt_id", "7"}});
  std::int64_t i = 0;
  for (auto _ : state) {
    logger.info(TARGET, "Txn processed",
                {{"scope", "proxy"},
                 {"org_id", 1234},
                 {"verdict", "OK"},
                 {"score", ++i},
                 {"mirrored", false}});
  }
  state.SetItemsProcessed(state.iterations());
}

// Every record passes the filter: the writer thread encodes and writes all of them.
BENCHMARK(write_record)
    ->Name("write_record/passing")
    ->Setup([](const benchmark::State&) { install("info"); })
    ->Teardown([](const benchmark::State&) { uninstall(); })
    ->ThreadRange(1, 2)
    ->UseRealTime();

// The default filter drops Info records, on the writer thread: the caller pays the same.
BENCHMARK(write_record)
    ->Name("write_record/filtered_out")
    ->Setup([](const benchmark::State&) { install(""); })
    ->Teardown([](const benchmark::State&) { uninstall(); })
    ->ThreadRange(1, 2)
    ->UseRealTime();

void encode_record(benchmark::State& state) {
  const KeyValues root = {{"v", "1.45.0"}};
  const Record record{
      Level::Info,
      std::string(TARGET),
      "Txn processed",
      {{"scope", "proxy"}, {"org_id", 1234}, {"verdict", "OK"}, {"score", 77}, {"mirrored", false}},
      std::make_shared<const Context>(Context{{{"tx_id", "3f2a9c"}, {"mt_id", "7"}}, nullptr})};
  std::string out;
  for (auto _ : state) {
    out.clear();
    encode(record, root, Clock::now(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(encode_record);

}  // namespace
}  // namespace platform::log
