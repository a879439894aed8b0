// Properties and methods of a task's object: a property read by handle (the getter
// runs through the runtime's method caller) and a method invoked by a routed
// read-write request. Allocation counts come from the runtime allocator.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "lnk_table_builder.h"
#include "module/messaging/lnk_watch_server_module.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/method_caller.h"
#include "runtime/object_server.h"
#include "runtime/router.h"
#include "tests/support/must.h"

namespace {

class Device : public CLnkWatchServerModule {
 public:
  // Backs area 0x4020: MAIN.fb takes its first 16 bytes at offset 0, and the getter and Add slots
  // are registered on this address.
  alignas(8) uint8_t memory[256] = {};
  uint8_t* ResolveAreaPointer(uint32_t group, uint32_t offset, uint32_t size, uint32_t*) override {
    // Same bounds rule as the other benches: the end is computed in 64 bits, and anything past 256
    // bytes or outside group 0x4020 gives nullptr.
    if (group != 0x4020 || uint64_t(offset) + size > sizeof(memory)) return nullptr;
    return memory + offset;
  }
};

class Client : public CLnkWatchServerModule {
 public:
  uint32_t lastResult = 0;
  void LnkReadWriteCon(const HopAddr&, uint32_t, uint32_t r, uint32_t, const uint8_t*) override { lastResult = r; }
};

struct Setup {
  mxrt::CRouter router;
  mxrt::CObjectServer server;
  mxrt::CMethodCaller caller;
  Client client;
  Device device;
  uint32_t property = 0;
  uint32_t method = 0;
  // Incremented by the Add slot on every call. NotifyMethodPasses reads it before and after timing
  // to report calls/op.
  uint64_t addCalls = 0;
  Setup() {
    DZ_MUST(server.RegisterObject(kMxRouterOid, static_cast<IMxRouter*>(&router)));
    server.SetServiceInterface(MxIids::MethodCaller, &caller);
    DZ_MUST(client.MessagingOpen(&server));
    DZ_MUST(device.MessagingOpen(&server));
    dztest::LnkTableBuilder t;
    dztest::LnkMethodDef add{"Add", "DINT", 4, 2, 0, {{"a", "DINT", 4}, {"b", "DINT", 4}}};
    t.Struct("FB", 16).Member("v", "DINT", 0, 4).PropertyItem("Value", "DINT", 4, 0, 1).Method(add);
    t.Symbol("MAIN.fb", "FB", 0x4020, 0, 16);
    std::vector<uint8_t> block = t.Download2(0, 64);
    MxIgnore(device.InstallDownload(LnkGroup::SymbolDownload2, block.data(), static_cast<uint32_t>(block.size())),
             "the bench measures the calls below");
    // Three slots: slot 0 is the getter, slot 2 is Add, and slot 1 stays empty.
    std::vector<mxrt::MethodFn> slots(3);
    // Copies the object's first 4 bytes, which is member v at offset 0, through memcpy so that no
    // aligned int32 access is needed.
    slots[0] = [](void* o, MxMethodCall& c) {
      int32_t v;
      std::memcpy(&v, o, 4);
      c.returnWord = static_cast<uint32_t>(v);
      return MX_OK;
    };
    // Captures this, so the lambda uses this Setup's addCalls and must not outlive it. With the
    // invoke input it returns 1 + 2 = 3.
    slots[2] = [this](void*, MxMethodCall& c) {
      ++addCalls;
      c.returnWord = static_cast<uint32_t>(int32_t(c.words[0]) + int32_t(c.words[1]));
      return MX_OK;
    };
    caller.RegisterObject(device.memory, slots);
    CLnkSymbolData* data = device.AcquireSymbolData();
    // The lengths 13 and 11 are those of "MAIN.fb.Value" and "MAIN.fb#Add", and must follow the
    // literals if they change.
    MxIgnore(device.GetHandleByName(data, "MAIN.fb.Value", 13, &property), "the bench measures the calls below");
    MxIgnore(device.GetHandleByName(data, "MAIN.fb#Add", 11, &method), "the bench measures the calls below");
    data->Release();
  }
  ~Setup() {
    client.MessagingClose();
    device.MessagingClose();
    server.SetServiceInterface(MxIids::MethodCaller, nullptr);
  }
};

void ReportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] =
      benchmark::Counter(double(MxOsControl::AllocationCount() - before) / double(state.iterations()));
}

void BM_PropertyReadByHandle(benchmark::State& state) {
  Setup s;
  uint8_t value[4];
  uint32_t length = 4;
  // One read before timing, so a failing getter marks the run instead of aborting it through the
  // DZ_MUST in the loop.
  if (s.device.ReadSymbolValue(LnkGroup::ValueByHandle, s.property, &length, value) != MX_OK)
    state.SkipWithError("getter failed");
  const uint64_t before = MxOsControl::AllocationCount();
  for (auto _ : state) {
    // Reset each round because ReadSymbolValue receives the length by pointer.
    length = 4;
    DZ_MUST(s.device.ReadSymbolValue(LnkGroup::ValueByHandle, s.property, &length, value));
    benchmark::DoNotOptimize(value);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_PropertyReadByHandle);

// 0xF005 read-write on the method's handle: two DINT inputs, a DINT answer.
void BM_MethodInvokeRequest(benchmark::State& state) {
  Setup s;
  const HopAddr to = s.device.OwnRoutingAddress();
  // Two little-endian DINTs, 1 and 2. The read length of 4 takes the DINT answer, and the write
  // length of 8 carries these bytes.
  const uint8_t input[8] = {1, 0, 0, 0, 2, 0, 0, 0};
  const uint64_t before = MxOsControl::AllocationCount();
  for (auto _ : state) DZ_MUST(s.client.LnkReadWriteReq(to, 1, LnkGroup::ValueByHandle, s.method, 4, 8, input));
  ReportAllocations(state, before);
  // Only the last round's result is seen, because Client keeps just the latest confirmation.
  if (s.client.lastResult != 0) state.SkipWithError("call failed");
}
BENCHMARK(BM_MethodInvokeRequest);

}  // namespace

namespace {
// Sampling passes over 100 watches on notification methods of the object (both methods
// Add with their own arguments): on change, where the second method's result stays
// the same (one call per watch, nothing sent), and cyclic (two calls' worth: the first
// method's result sent every pass).
int64_t g_now = 1000000;
// The installed clock always returns g_now, which NotifyMethodPasses sets to 1000000 and never
// advances; pass times reach SampleContext as arguments instead.
int64_t Clock(void*) { return g_now; }

void NotifyMethodPasses(benchmark::State& state, uint32_t mode) {
  g_now = 1000000;
  MxOsControl::SetClock(&Clock, nullptr);
  Setup s;
  MxIgnore(s.device.InitNotificationContexts(10000, 1), "the bench measures the calls below");
  CLnkSymbolData* data = s.device.AcquireSymbolData();
  LnkNotificationAttrib a;
  a.nTransMode = mode;
  a.cbLength = 4;
  // sizeof(path) - 1 drops the terminating NUL from the length passed to GetHandleByName.
  const char path[] = "MAIN.fb#Add(0100000002000000)#Add(0300000004000000)";
  for (uint32_t i = 0; i < 100; ++i) {
    uint32_t dyn = 0, handle = 0;
    // The same path is resolved for every watch, and the returned handle is passed to
    // AddNotification both as the watched handle and as its last argument.
    MxIgnore(s.device.GetHandleByName(data, path, sizeof(path) - 1, &dyn), "the bench measures the calls below");
    if (s.device.AddNotification(s.client.OwnRoutingAddress(), 1, LnkGroup::ValueByHandle, dyn, a, &handle, dyn) != LnkErr::None)
      state.SkipWithError("add failed");
  }
  data->Release();
  int64_t now = 1000000;
  s.device.SampleContext(1, now);
  // Two untimed passes, at 1000000 and 1020000, come before timing. Each timed pass then moves
  // 20000 further, so the first timed pass runs at 1040000.
  s.device.SampleContext(1, now += 20000);
  const uint64_t before = MxOsControl::AllocationCount();
  const uint64_t calls = s.addCalls;
  for (auto _ : state) s.device.SampleContext(1, now += 20000);
  ReportAllocations(state, before);
  // Add invocations per timed pass, counted by the slot 2 lambda through addCalls.
  state.counters["calls/op"] = benchmark::Counter(double(s.addCalls - calls) / double(state.iterations()));
  auto* clients = s.device.NotificationContext(1);
  // After the timed passes there must still be exactly one client in context 1, holding all 100
  // watches.
  if (clients == nullptr || clients->GetSize() != 1 || clients->Get(0)->WatchCount() != 100)
    state.SkipWithError("watches lost");
  MxIgnore(s.device.DropAllClients(), "the bench measures the calls below");
  // Clears the clock hook before Setup is destroyed, because Clock reads the file-level g_now.
  MxOsControl::SetClock(nullptr, nullptr);
}
// Mode 4 gives the on-change passes and mode 3 the cyclic ones, as the two benchmark names state.
void BM_NotifyMethodsOnChangePass100(benchmark::State& state) { NotifyMethodPasses(state, 4); }
void BM_NotifyMethodsCyclicPass100(benchmark::State& state) { NotifyMethodPasses(state, 3); }
BENCHMARK(BM_NotifyMethodsOnChangePass100);
BENCHMARK(BM_NotifyMethodsCyclicPass100);
}  // namespace
