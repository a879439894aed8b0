// Download of a 10,000-symbol table (plain: new handles) and the online change of
// the same table (every handle kept), through the install of the 0xF01C block; the
// online change once more with 1,000 dynamic symbols that it carries over each time.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lnk_table_builder.h"
#include "module/messaging/lnk_watch_server_module.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"

namespace {

// Number of symbols in each table, and also the symbol count behind the ns/symbol counter, so
// changing it rescales that figure too.
constexpr uint32_t kSymbols = 10000;

// Every tenth symbol (i % 10 == 0) is an 8-byte ST_Item and the rest are 4-byte DINTs, all in area
// 0x4020 at offset 8 * i: MAIN.item_0 at 0, MAIN.value_1 at 8, MAIN.item_10 at 80.
std::vector<uint8_t> Table(uint32_t flags, uint32_t dynamic = 256) {
  dztest::LnkTableBuilder t;
  t.Struct("ST_Item", 8).Member("a", "DINT", 0, 4).Member("b", "INT", 4, 2);
  for (uint32_t i = 0; i < kSymbols; ++i) {
    if (i % 10 == 0) {
      t.Symbol("MAIN.item_" + std::to_string(i), "ST_Item", 0x4020, 8 * i, 8);
    } else {
      t.Symbol("MAIN.value_" + std::to_string(i), "DINT", 0x4020, 8 * i, 4);
    }
  }
  return t.Download2(flags, dynamic);
}

void Run(benchmark::State& state, uint32_t flags, uint32_t dynamicSymbols = 0) {
  CLnkWatchServerModule device;
  // The starting table is always built with flags 0, and with 2048 instead of 256 as Download2's
  // second argument when dynamic symbols are resolved. It is installed once before timing, so each
  // timed install replaces a loaded table.
  const std::vector<uint8_t> first = Table(0, dynamicSymbols != 0 ? 2048 : 256);
  const std::vector<uint8_t> block = Table(flags);
  MxIgnore(device.InstallDownload(LnkGroup::SymbolDownload2, first.data(), uint32_t(first.size())),
           "the bench measures the calls below");
  if (dynamicSymbols != 0) {
    CLnkSymbolData* data = device.AcquireSymbolData();
    for (uint32_t i = 0; i < dynamicSymbols; ++i) {
      // Paths alternate between members a and b of the ST_Item symbols: i = 0 gives MAIN.item_0.a
      // and i = 1 gives MAIN.item_10.b. With 1000 symbols the last path, MAIN.item_9990.b, still
      // names a symbol of the table.
      const std::string path = "MAIN.item_" + std::to_string(10 * i) + (i % 2 == 0 ? ".a" : ".b");
      uint32_t handle = 0;
      MxIgnore(device.GetHandleByName(data, path.data(), path.size(), &handle), "the bench measures the calls below");
      if ((handle & kLnkHandleDynamic) == 0) state.SkipWithError("no dynamic symbol");
    }
    data->Release();
  }
  const uint64_t before = MxOsControl::AllocationCount();
  for (auto _ : state) {
    if (device.InstallDownload(LnkGroup::SymbolDownload2, block.data(), uint32_t(block.size())) != LnkErr::None)
      state.SkipWithError("download refused");
  }
  if (dynamicSymbols != 0) {
    CLnkSymbolData* data = device.AcquireSymbolData();
    // The count must still equal the number resolved before timing after every timed install has
    // run.
    if (data->UsedDynamicSymbols() != dynamicSymbols) state.SkipWithError("dynamic symbols lost");
    data->Release();
  }
  state.counters["allocs/op"] =
      benchmark::Counter(double(MxOsControl::AllocationCount() - before) / double(state.iterations()));
  // Counts iterations times kSymbols per second, inverted into time per symbol: 50 installs in one
  // second give 500,000 symbols/s, shown as 2 µs per symbol.
  state.counters["ns/symbol"] = benchmark::Counter(double(state.iterations()) * kSymbols,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  device.ReleaseSymbolData();
}

void BM_Download10000(benchmark::State& state) { Run(state, 0); }
BENCHMARK(BM_Download10000)->Unit(benchmark::kMillisecond);

void BM_OnlineChange10000(benchmark::State& state) { Run(state, 1); }
BENCHMARK(BM_OnlineChange10000)->Unit(benchmark::kMillisecond);

void BM_OnlineChange10000With1000Dynamic(benchmark::State& state) { Run(state, 1, 1000); }
BENCHMARK(BM_OnlineChange10000With1000Dynamic)->Unit(benchmark::kMillisecond);

}  // namespace
