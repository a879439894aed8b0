// Symbol values by handle (direct and as routed requests), sum-up reads of 100 handles,
// and name lookups in a table of 100,000 symbols. Allocation counts come from the
// runtime allocator.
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

// Size of the device's memory area. Symbol offsets wrap at this size: with 100,000 symbols, symbol
// i sits at (4 * i) % 4096, so symbol 1024 shares offset 0 with symbol 0.
constexpr uint32_t kMemory = 4096;

class Device : public CLnkWatchServerModule {
 public:
  uint8_t memory[kMemory] = {};
  uint8_t* ResolveAreaPointer(uint32_t group, uint32_t offset, uint32_t size, uint32_t*) override {
    // Only group 0x4020, the group every symbol is built with, is served. The sum is taken in 64
    // bits so a large offset cannot wrap around: offset 4094 with size 4 gives 4098 > 4096 and
    // yields null.
    if (group != 0x4020 || uint64_t(offset) + size > kMemory) return nullptr;
    return memory + offset;
  }
};

class Client : public CLnkWatchServerModule {
 public:
  // answers counts every confirmation. lastResult keeps only the most recent result code, which
  // the request benchmarks check after their loop.
  uint64_t answers = 0;
  uint32_t lastResult = 0;
  void LnkReadCon(const HopAddr&, uint32_t, uint32_t r, uint32_t, const uint8_t*) override {
    ++answers;
    lastResult = r;
  }
  void LnkWriteCon(const HopAddr&, uint32_t, uint32_t r) override {
    ++answers;
    lastResult = r;
  }
  void LnkReadWriteCon(const HopAddr&, uint32_t, uint32_t r, uint32_t, const uint8_t*) override {
    ++answers;
    lastResult = r;
  }
};

// The same function names the symbols when the table is built and when they are looked up, so both
// sides always agree.
std::string Name(uint32_t i) { return "MAIN.value_" + std::to_string(i); }

struct Setup {
  mxrt::CRouter router;
  mxrt::CObjectServer server;
  Client client;
  Device device;
  std::vector<uint32_t> handles;
  // The router is registered before both modules open their messaging on the server. Then a table
  // of `symbols` DINT entries of 4 bytes in group 0x4020 is installed, and handles are collected
  // for at most the first 1000 names.
  explicit Setup(uint32_t symbols) {
    DZ_MUST(server.RegisterObject(kMxRouterOid, static_cast<IMxRouter*>(&router)));
    DZ_MUST(client.MessagingOpen(&server));
    DZ_MUST(device.MessagingOpen(&server));
    dztest::LnkTableBuilder t;
    for (uint32_t i = 0; i < symbols; ++i) t.Symbol(Name(i), "DINT", 0x4020, (4 * i) % kMemory, 4);
    std::vector<uint8_t> block = t.Download2();
    MxIgnore(device.InstallDownload(LnkGroup::SymbolDownload2, block.data(), static_cast<uint32_t>(block.size())),
             "the bench measures the calls below");
    // The symbol data is acquired only for the handle collection and is released again before the
    // constructor returns.
    CLnkSymbolData* data = device.AcquireSymbolData();
    for (uint32_t i = 0; i < symbols && i < 1000; ++i) {
      std::string n = Name(i);
      handles.push_back(data->FindSymbol(n.data(), n.size())->handle);
    }
    data->Release();
  }
  // Both modules close their messaging here, before the members are destroyed in reverse order
  // (device, client, server, router).
  ~Setup() {
    client.MessagingClose();
    device.MessagingClose();
  }
};

// The allocations counted since `before`, divided by the iterations: 2,000 allocations over 1,000
// iterations report 2.0. Each benchmark takes `before` after its setup, so table building is not
// counted.
void ReportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] =
      benchmark::Counter(double(MxOsControl::AllocationCount() - before) / double(state.iterations()));
}

void BM_ReadByHandle(benchmark::State& state) {
  Setup s(100);
  uint8_t value[4];
  const uint64_t before = MxOsControl::AllocationCount();
  for (auto _ : state) {
    // length is passed by pointer, so it is set back to 4 on every pass.
    uint32_t length = 4;
    DZ_MUST(s.device.ReadSymbolValue(LnkGroup::ValueByHandle, s.handles[7], &length, value));
    benchmark::DoNotOptimize(value);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_ReadByHandle);

void BM_WriteByHandle(benchmark::State& state) {
  Setup s(100);
  const uint8_t value[4] = {1, 2, 3, 4};
  const uint64_t before = MxOsControl::AllocationCount();
  for (auto _ : state) DZ_MUST(s.device.WriteSymbolValue(LnkGroup::ValueByHandle, s.handles[7], 4, value));
  ReportAllocations(state, before);
}
BENCHMARK(BM_WriteByHandle);

// A whole request through the router: read indication, response, confirmation.
void BM_ReadByHandleRequest(benchmark::State& state) {
  Setup s(100);
  // Requests go to the device's routing address. Each answer comes back to the client's
  // LnkReadCon, LnkWriteCon or LnkReadWriteCon.
  const HopAddr to = s.device.OwnRoutingAddress();
  const uint64_t before = MxOsControl::AllocationCount();
  for (auto _ : state) DZ_MUST(s.client.LnkReadReq(to, 1, LnkGroup::ValueByHandle, s.handles[7], 4));
  ReportAllocations(state, before);
  // Only the last confirmation's result is judged, after timing has ended.
  if (s.client.lastResult != 0) state.SkipWithError("read failed");
}
BENCHMARK(BM_ReadByHandleRequest);

void BM_WriteByHandleRequest(benchmark::State& state) {
  Setup s(100);
  const HopAddr to = s.device.OwnRoutingAddress();
  const uint8_t value[4] = {1, 2, 3, 4};
  const uint64_t before = MxOsControl::AllocationCount();
  for (auto _ : state) DZ_MUST(s.client.LnkWriteReq(to, 1, LnkGroup::ValueByHandle, s.handles[7], 4, value));
  ReportAllocations(state, before);
  if (s.client.lastResult != 0) state.SkipWithError("write failed");
}
BENCHMARK(BM_WriteByHandleRequest);

// Sum-up read (0xF080 with result words) of 100 handles of 4 bytes.
void BM_SumUpRead100(benchmark::State& state) {
  Setup s(100);
  std::vector<uint8_t> records;
  // Appends a 32-bit value low byte first.
  auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) records.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // Each record is group, handle and length, 12 bytes, so 100 handles give 1,200 bytes of request.
  for (uint32_t h : s.handles) {
    put(LnkGroup::ValueByHandle);
    put(h);
    put(4);
  }
  const HopAddr to = s.device.OwnRoutingAddress();
  const uint64_t before = MxOsControl::AllocationCount();
  // The read length of 800 holds 100 symbols times a 4-byte result word plus 4 value bytes.
  for (auto _ : state)
    DZ_MUST(s.client.LnkReadWriteReq(to, 1, LnkGroup::SumUpRead, 100, 800, static_cast<uint32_t>(records.size()),
                                     records.data()));
  ReportAllocations(state, before);
  // Counting 100 symbols per iteration as a rate, then inverting it, reports the time per symbol
  // instead of per call.
  state.counters["ns/symbol"] = benchmark::Counter(double(state.iterations()) * 100,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (s.client.lastResult != 0) state.SkipWithError("sum-up failed");
}
BENCHMARK(BM_SumUpRead100);

void BM_NameLookup100k(benchmark::State& state) {
  Setup s(100000);
  CLnkSymbolData* data = s.device.AcquireSymbolData();
  std::vector<std::string> names;
  // The stride 7919 spreads the 1024 names over the table: i = 2 gives symbol 15838. The & 1023
  // below cycles through them without a modulo.
  for (uint32_t i = 0; i < 1024; ++i) names.push_back(Name((i * 7919u) % 100000));
  size_t k = 0;
  const uint64_t before = MxOsControl::AllocationCount();
  for (auto _ : state) {
    const std::string& n = names[k++ & 1023];
    // DoNotOptimize keeps the lookup from being dropped, since its result is otherwise unused.
    benchmark::DoNotOptimize(data->FindSymbol(n.data(), n.size()));
  }
  ReportAllocations(state, before);
  data->Release();
}
BENCHMARK(BM_NameLookup100k);

// Handle by name as a routed request (0xF003) in the same table.
void BM_HandleByNameRequest100k(benchmark::State& state) {
  Setup s(100000);
  // 54321 lies within the 100,000 symbols, so the lookup is expected to succeed.
  const std::string n = Name(54321);
  const HopAddr to = s.device.OwnRoutingAddress();
  // The write length n.size() + 1 sends the name with its terminating zero, and the 4 bytes read
  // back are the handle. This benchmark reports no allocation count.
  for (auto _ : state)
    DZ_MUST(
        s.client.LnkReadWriteReq(to, 1, LnkGroup::HandleByName, 0, 4, static_cast<uint32_t>(n.size() + 1), n.c_str()));
  if (s.client.lastResult != 0) state.SkipWithError("lookup failed");
}
BENCHMARK(BM_HandleByNameRequest100k);

}  // namespace

namespace {
// Handle of a 5-step path (.b [1] .c .d [2]) resolved into a dynamic symbol and
// released again.
void BM_PathResolution5(benchmark::State& state) {
  // This benchmark builds its own router and server instead of using Setup, because it needs a
  // table with nested types.
  mxrt::CRouter router;
  mxrt::CObjectServer server;
  DZ_MUST(server.RegisterObject(kMxRouterOid, static_cast<IMxRouter*>(&router)));
  Device device;
  DZ_MUST(device.MessagingOpen(&server));
  dztest::LnkTableBuilder t;
  // Nested types: T1 is 84 bytes with b at 4, an 80-byte array of 20-byte T2 elements. In T2, c
  // sits at 4; in T3, d is four DINTs. For the path below, b[1].c.d[2] lies at 4 + 1*20 + 4 + 2*4
  // = 36 in MAIN.x500.
  t.Array("ARR_D", "DINT", 16, {{0, 4}});
  t.Struct("T3", 16).Member("d", "ARR_D", 0, 16);
  t.Struct("T2", 20).Member("pad", "DINT", 0, 4).Member("c", "T3", 4, 16);
  t.Array("ARR_B", "T2", 80, {{0, 4}});
  t.Struct("T1", 84).Member("a", "DINT", 0, 4).Member("b", "ARR_B", 4, 80);
  // All 1000 symbols sit at offset 0 of group 0x4020 with the full 84 bytes of T1.
  for (int i = 0; i < 1000; ++i) t.Symbol("MAIN.x" + std::to_string(i), "T1", 0x4020, 0, 84);
  const std::vector<uint8_t> block = t.Download2(0, 1000);
  MxIgnore(device.InstallDownload(LnkGroup::SymbolDownload2, block.data(), static_cast<uint32_t>(block.size())),
           "the bench measures the calls below");
  CLnkSymbolData* data = device.AcquireSymbolData();
  const std::string path = "MAIN.x500.b[1].c.d[2]";
  const uint64_t before = MxOsControl::AllocationCount();
  // Each pass resolves the path and releases the handle again, so the number of open handles does
  // not grow over the run.
  for (auto _ : state) {
    uint32_t handle = 0;
    MxIgnore(device.GetHandleByName(data, path.data(), path.size(), &handle), "the bench measures the calls below");
    MxIgnore(device.ReleaseHandle(handle), "the bench measures the calls below");
    benchmark::DoNotOptimize(handle);
  }
  ReportAllocations(state, before);
  // Errors are ignored inside the loop, so one more resolution after it decides whether the timed
  // work actually succeeded.
  uint32_t handle = 0;
  if (device.GetHandleByName(data, path.data(), path.size(), &handle) != LnkErr::None) state.SkipWithError("path not resolved");
  MxIgnore(device.ReleaseHandle(handle), "the bench measures the calls below");
  data->Release();
  device.MessagingClose();
}
BENCHMARK(BM_PathResolution5);
}  // namespace
