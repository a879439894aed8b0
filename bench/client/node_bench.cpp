// Per-cycle cost of node objects against a fake parent: an unchanged value (the usual
// cycle), a 100-element array with one changed element written element by element,
// and a value handed in from a read list.
#include <benchmark/benchmark.h>

#include "client/opcua_node.h"
#include "tests/client/node_fake_device.h"
#include "tests/support/must.h"

using namespace itemtest;

namespace {

void BM_NodeCycleUnchanged(benchmark::State& state) {
  Harness h(CreateOpcUaNode, "N");
  DZ_MUST(h.ToOp({{0x3000029, Context(0, 8, 0, 8)}}));
  IOpcUaClientItem* item = h.Item();
  item->SetHandle(1);
  h.device.EnableWrites(true);
  DZ_MUST(item->CycleUpdate(nullptr, true));  // the forced first write
  DZ_MUST(item->OnWriteStatus(0));
  TestClock::AdvanceMs(1000);
  for (auto _ : state) benchmark::DoNotOptimize(item->CycleUpdate(nullptr, true));
}
BENCHMARK(BM_NodeCycleUnchanged);

void BM_NodeCycleArrayOneElementChanged(benchmark::State& state) {
  Harness h(CreateOpcUaNode, "A");
  h.device.writeImmediately = 1;
  h.device.writeInterval = 0;
  Bytes dims;
  Put32(dims, 0);
  Put32(dims, 100);
  DZ_MUST(h.ToOp({{0x3000029, Context(0, 400, 0, 400)}, {0x3130002, dims}}));
  IOpcUaClientItem* item = h.Item();
  item->SetHandle(1);
  h.device.EnableWrites(true);
  DZ_MUST(item->CycleUpdate(nullptr, true));
  uint8_t v = 0;
  for (auto _ : state) {
    DZ_MUST(item->OnWriteStatus(0));
    h.device.output[200] = ++v;
    benchmark::DoNotOptimize(item->CycleUpdate(nullptr, true));
    state.PauseTiming();
    h.device.calls.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_NodeCycleArrayOneElementChanged);

void BM_NodeReadValue(benchmark::State& state) {
  Harness h(CreateOpcUaNode, "R");
  DZ_MUST(h.ToOp({{0x3000029, Context(0, 20, 0, 8)}, {0x3130005, {1}}}));
  IOpcUaClientItem* item = h.Item();
  Bytes header(16, 0);
  uint8_t value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint32_t needed = 0;
  for (auto _ : state) benchmark::DoNotOptimize(item->OnReadValue(header.data(), value, 8, 0, 0, &needed));
}
BENCHMARK(BM_NodeReadValue);

}  // namespace
