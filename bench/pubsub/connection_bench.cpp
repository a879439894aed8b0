// The PubSub objects in the task cycle: the device cycle with 10 operational but idle
// connections, and one connection publishing every cycle over loopback UDP into its
// own subscriber. Runtime-allocator blocks per cycle after the start-up.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "connection_bench_environment.h"
#include "os/mx_os_control.h"
#include "tests/support/must.h"

namespace {

using namespace psbench;

void BM_DeviceCycle10OperationalIdleConnections(benchmark::State& state) {
  Environment env(Configuration(10, 1e9, false));
  for (int i = 0; i < 200 && env.Operational(OpcUaPsKind::Publisher) < 10; ++i) env.Step();
  if (env.Operational(OpcUaPsKind::Publisher) != 10) {
    for (const auto& l : env.rt.Server().LogEntries()) std::fprintf(stderr, "%s\n", l.text.c_str());
    return state.SkipWithError("connections not operational");
  }
  for (int i = 0; i < 10; ++i) env.Step();  // the first key frames
  const uint64_t allocations = MxOsControl::AllocationCount();
  for (auto _ : state) env.Step();
  state.counters["allocs/cycle"] =
      benchmark::Counter(double(MxOsControl::AllocationCount() - allocations) / double(state.iterations()));
}
BENCHMARK(BM_DeviceCycle10OperationalIdleConnections)->Unit(benchmark::kMicrosecond);

// A message sent every cycle and received into the subscriber's image.
void BM_LoopbackPublishAndReceive(benchmark::State& state) {
  Environment env(Configuration(1, 1, true));
  for (int i = 0; i < 200 && (env.Operational(OpcUaPsKind::Publisher) < 1 || env.Operational(OpcUaPsKind::Subscriber) < 1);
       ++i)
    env.Step();
  COpcUaPubSubConnection* pub = env.First(OpcUaPsKind::Publisher);
  COpcUaPubSubConnection* sub = env.First(OpcUaPsKind::Subscriber);
  if (pub == nullptr || sub == nullptr || !pub->IsOperational() || !sub->IsOperational())
    return state.SkipWithError("connections not operational");
  for (int i = 0; i < 50; ++i) {
    env.Step();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  const uint32_t sent0 = pub->Counters().sent, received0 = sub->Counters().received;
  const uint64_t allocations = MxOsControl::AllocationCount();
  int32_t value = 0;
  for (auto _ : state) {
    ++value;
    DZ_MUST(pub->SetObjPara(0x80000000u, 4, &value, 0));
    env.Step();
  }
  const double sent = pub->Counters().sent - sent0, received = sub->Counters().received - received0;
  state.counters["allocs/cycle"] =
      benchmark::Counter(double(MxOsControl::AllocationCount() - allocations) / double(state.iterations()));
  state.counters["sent/cycle"] = benchmark::Counter(sent / double(state.iterations()));
  state.counters["received/cycle"] = benchmark::Counter(received / double(state.iterations()));
}
BENCHMARK(BM_LoopbackPublishAndReceive)->Unit(benchmark::kMicrosecond);

}  // namespace
