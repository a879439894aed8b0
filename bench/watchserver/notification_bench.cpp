// Sampling passes of device notifications: one client watching 1,000 symbols, values
// unchanged (on change: the pass only compares) and cyclic (every value sampled and
// sent). Per-symbol time and allocations of the pass come from the runtime allocator.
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

constexpr uint32_t kSymbols = 1000;
int64_t g_now = 1000000;
int64_t Clock(void*) { return g_now; }
constexpr uint32_t kMemory = 4 * kSymbols;

class Device : public CLnkWatchServerModule {
 public:
  uint8_t memory[kMemory] = {};
  uint8_t* ResolveAreaPointer(uint32_t group, uint32_t offset, uint32_t size, uint32_t*) override {
    if (group != 0x4020 || uint64_t(offset) + size > kMemory) return nullptr;
    return memory + offset;
  }
};

class Client : public CLnkWatchServerModule {
 public:
  uint64_t notifications = 0;
  void LnkDeviceNotificationInd(const HopAddr&, uint32_t, uint32_t, const uint8_t*) override { ++notifications; }
};

struct Setup {
  mxrt::CRouter router;
  mxrt::CObjectServer server;
  Client client;
  Device device;
  explicit Setup(uint32_t mode) {
    g_now = 1000000;
    MxOsControl::SetClock(&Clock, nullptr);
    DZ_MUST(server.RegisterObject(kMxRouterOid, static_cast<IMxRouter*>(&router)));
    DZ_MUST(client.MessagingOpen(&server));
    DZ_MUST(device.MessagingOpen(&server));
    dztest::LnkTableBuilder t;
    for (uint32_t i = 0; i < kSymbols; ++i) t.Symbol("MAIN.v" + std::to_string(i), "DINT", 0x4020, 4 * i, 4);
    std::vector<uint8_t> block = t.Download2();
    MxIgnore(device.InstallDownload(LnkGroup::SymbolDownload2, block.data(), static_cast<uint32_t>(block.size())),
             "the bench measures the calls below");
    MxIgnore(device.InitNotificationContexts(10000, 1), "the bench measures the calls below");
    CLnkSymbolData* data = device.AcquireSymbolData();
    LnkNotificationAttrib a;
    a.cbLength = 4;
    a.nTransMode = mode;
    a.nMaxDelay = 0;
    uint32_t handle = 0;
    // One client whose buffer holds every sample of a pass.
    a.cbLength = 16 * kSymbols;
    MxIgnore(device.AddNotification(client.OwnRoutingAddress(), 1, LnkGroup::ValueByHandle, data->SymbolAt(0)->handle, a,
                                    &handle, 0),
             "the bench measures the calls below");
    a.cbLength = 4;
    for (uint32_t i = 1; i < kSymbols; ++i)
      MxIgnore(device.AddNotification(client.OwnRoutingAddress(), 1, LnkGroup::ValueByHandle, data->SymbolAt(i)->handle, a,
                                      &handle, 0),
               "the bench measures the calls below");
    data->Release();
  }
  ~Setup() {
    MxOsControl::SetClock(nullptr, nullptr);
    MxIgnore(device.DropAllClients(), "the bench measures the calls below");
    client.MessagingClose();
    device.MessagingClose();
  }
};

void Report(benchmark::State& state, uint64_t before) {
  state.counters["allocs/pass"] =
      benchmark::Counter(double(MxOsControl::AllocationCount() - before) / double(state.iterations()));
  state.counters["ns/symbol"] = benchmark::Counter(double(state.iterations()) * kSymbols,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// On change, nothing changes: the pass reads and compares every value, sends nothing.
void BM_SampleOnChange1000Unchanged(benchmark::State& state) {
  Setup s(4);
  int64_t now = 1000000;
  s.device.SampleContext(1, now);  // the first pass reports every value
  s.device.SampleContext(1, now += 20000);
  const uint64_t sent = s.client.notifications;
  const uint64_t before = MxOsControl::AllocationCount();
  for (auto _ : state) s.device.SampleContext(1, now += 20000);
  Report(state, before);
  if (sent == 0 || s.client.notifications != sent) state.SkipWithError("unexpected notifications");
}
BENCHMARK(BM_SampleOnChange1000Unchanged);

// Cyclic: every value sampled and the full buffer sent once per pass (the one
// allocation is the buffer that replaces the sent one).
void BM_SampleCyclic1000(benchmark::State& state) {
  Setup s(3);
  int64_t now = 1000000;
  const uint64_t before = MxOsControl::AllocationCount();
  for (auto _ : state) s.device.SampleContext(1, now += 20000);
  Report(state, before);
  if (s.client.notifications == 0) state.SkipWithError("nothing sent");
}
BENCHMARK(BM_SampleCyclic1000);

}  // namespace

namespace {

class OversamplingDevice : public Device {
 public:
  int64_t OversamplingPeriod() const override { return 80000; }
};

// Oversampled arrays: 100 watches on per-element selections of 8 DINTs each, every
// element sent in its own sub-pass (8 stamps per pass, about 9.7 KB, so a client of the
// least watch size sends 3 buffers per pass); allocations are only the buffers that
// replace the sent ones.
void BM_SampleOversampled100x8(benchmark::State& state) {
  g_now = 1000000;
  MxOsControl::SetClock(&Clock, nullptr);
  mxrt::CRouter router;
  mxrt::CObjectServer server;
  Client client;
  OversamplingDevice device;
  DZ_MUST(server.RegisterObject(kMxRouterOid, static_cast<IMxRouter*>(&router)));
  DZ_MUST(client.MessagingOpen(&server));
  DZ_MUST(device.MessagingOpen(&server));
  dztest::LnkTableBuilder t;
  t.Array("ARR8", "DINT", 32, {{0, 8}});
  for (uint32_t i = 0; i < 100; ++i) t.Symbol("MAIN.a" + std::to_string(i), "ARR8", 0x4020, 32 * i, 32);
  std::vector<uint8_t> block = t.Download2(0, 256);
  MxIgnore(device.InstallDownload(LnkGroup::SymbolDownload2, block.data(), static_cast<uint32_t>(block.size())),
           "the bench measures the calls below");
  MxIgnore(device.InitNotificationContexts(10000, 1), "the bench measures the calls below");
  CLnkSymbolData* data = device.AcquireSymbolData();
  LnkNotificationAttrib a;
  a.nTransMode = 3;
  a.cbLength = 4;
  for (uint32_t i = 0; i < 100; ++i) {
    const std::string path = "MAIN.a" + std::to_string(i) + "[T]";
    uint32_t dyn = 0, handle = 0;
    MxIgnore(device.GetHandleByName(data, path.data(), path.size(), &dyn), "the bench measures the calls below");
    MxIgnore(device.AddNotification(client.OwnRoutingAddress(), 1, LnkGroup::ValueByHandle, dyn, a, &handle, dyn),
             "the bench measures the calls below");
  }
  data->Release();
  int64_t now = 1000000;
  const uint64_t before = MxOsControl::AllocationCount();
  for (auto _ : state) device.SampleContext(1, now += 20000);
  const uint64_t sends = client.notifications;
  state.counters["allocs/pass"] =
      benchmark::Counter(double(MxOsControl::AllocationCount() - before) / double(state.iterations()));
  state.counters["sends/pass"] = benchmark::Counter(double(sends) / double(state.iterations()));
  if (sends == 0) state.SkipWithError("nothing sent");
  MxOsControl::SetClock(nullptr, nullptr);
  MxIgnore(device.DropAllClients(), "the bench measures the calls below");
  client.MessagingClose();
  device.MessagingClose();
}
BENCHMARK(BM_SampleOversampled100x8);

}  // namespace
