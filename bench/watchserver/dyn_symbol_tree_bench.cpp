// Shared dynamic symbols: 10,000 dynamic symbols on one static symbol. The lookup of an
// equal entry in the symbol's tree, side by side with the list search the tree
// replaced (newest entry first, compared one by one), and a whole shared request
// (path resolved, equal entry found, reference given back).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lnk_table_builder.h"
#include "module/messaging/lnk_watch_server_module.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/object_server.h"
#include "runtime/router.h"
#include "tests/support/must.h"

namespace {

constexpr uint32_t kSymbols = 10000;

class Device : public CLnkWatchServerModule {
 public:
  uint8_t* ResolveAreaPointer(uint32_t, uint32_t, uint32_t, uint32_t*) override { return nullptr; }
};

std::string Path(uint32_t i) { return "MAIN.bytes[" + std::to_string(i) + "]"; }

struct Setup {
  mxrt::CRouter router;
  mxrt::CObjectServer server;
  Device device;
  CLnkSymbolData* data = nullptr;
  std::vector<const LnkDynSymbolArrayEntry*> entries;  // in resolution order
  void* root = nullptr;
  Setup() {
    DZ_MUST(server.RegisterObject(kMxRouterOid, static_cast<IMxRouter*>(&router)));
    DZ_MUST(device.MessagingOpen(&server));
    dztest::LnkTableBuilder t;
    t.Array("ARR_BYTE", "BYTE", kSymbols, {{0, kSymbols}});
    t.Symbol("MAIN.bytes", "ARR_BYTE", 0x4020, 0, kSymbols);
    const std::vector<uint8_t> block = t.Download2(0, kSymbols + 200);
    MxIgnore(device.InstallDownload(LnkGroup::SymbolDownload2, block.data(), static_cast<uint32_t>(block.size())),
             "the bench measures the calls below");
    data = device.AcquireSymbolData();
    for (uint32_t i = 0; i < kSymbols; ++i) {
      const std::string path = Path(i);
      uint32_t handle = 0;
      MxIgnore(device.GetHandleByName(data, path.data(), path.size(), &handle), "the bench measures the calls below");
      entries.push_back(data->Pools().EntryAt(handle & 0x7FFFFF));
    }
    root = data->FindSymbol("MAIN.bytes", 10)->dynamicRoot;
  }
  ~Setup() {
    data->Release();
    device.ReleaseSymbolData();
    device.MessagingClose();
  }
};

Setup& Shared() {
  static Setup s;
  return s;
}

void BM_SharedLookupTree(benchmark::State& state) {
  Setup& s = Shared();
  uint32_t k = 0;
  for (auto _ : state) {
    // A lookup as the watch server makes one: inserting an entry that is in the tree
    // finds it and changes nothing.
    auto* key = const_cast<LnkDynSymbolArrayEntry*>(s.entries[k]);
    k = (k + 7919) % kSymbols;
    benchmark::DoNotOptimize(LnkDynTreeInsert(&s.root, key));
  }
}
BENCHMARK(BM_SharedLookupTree);

// The list the tree replaced: new entries went to its head, a search compared from there.
void BM_SharedLookupList(benchmark::State& state) {
  Setup& s = Shared();
  std::vector<const LnkDynSymbolArrayEntry*> list(s.entries.rbegin(), s.entries.rend());
  uint32_t k = 0;
  for (auto _ : state) {
    const LnkDynSymbolArrayEntry* key = s.entries[k];
    k = (k + 7919) % kSymbols;
    const LnkDynSymbolArrayEntry* found = nullptr;
    for (const LnkDynSymbolArrayEntry* e : list)
      if (LnkCompareDynSymbols(e, key) == 0) {
        found = e;
        break;
      }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_SharedLookupList);

// A request for a path that 10,000 others share the symbol with: resolved, found in the
// tree, its reference given back.
void BM_SharedPathRequest(benchmark::State& state) {
  Setup& s = Shared();
  const std::string path = Path(kSymbols / 2);
  const uint64_t before = MxOsControl::AllocationCount();
  for (auto _ : state) {
    uint32_t handle = 0;
    MxIgnore(s.device.GetHandleByName(s.data, path.data(), path.size(), &handle), "the bench measures the calls below");
    MxIgnore(s.device.ReleaseHandle(handle), "the bench measures the calls below");
    benchmark::DoNotOptimize(handle);
  }
  state.counters["allocs/iter"] =
      benchmark::Counter(double(MxOsControl::AllocationCount() - before) / double(state.iterations()));
}
BENCHMARK(BM_SharedPathRequest);

}  // namespace
