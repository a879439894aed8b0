// The Lnk provider's batched field requests with 1,000 queued fields (a value of 8
// bytes each, every tenth written to the task): applying one read answer (the
// provider's confirmation path, no allocation expected) and rebuilding the request
// blocks after the queue changed. Time and runtime-allocator blocks per operation.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "pubsub/lnk_field_requests.h"
#include "tests/support/must.h"

namespace {

constexpr uint32_t kFields = 1000;

void Fill(CLnkFieldRequestQueue& queue) {
  for (uint32_t i = 0; i < kFields; ++i) {
    char name[32];
    const int n = std::snprintf(name, sizeof(name), "MAIN.Line%u.Value", i);
    DZ_MUST(queue.Push(i + 1, i, name, static_cast<uint32_t>(n), i % 10 == 9 ? kLnkFieldWritten : 0, 8, 8));
  }
}

void BM_ApplyReadAnswer(benchmark::State& state) {
  CLnkFieldRequestQueue queue;
  Fill(queue);
  DZ_MUST(queue.Rebuild());
  std::vector<uint8_t> answer(queue.ReadAnswerLength(), 0x5A);
  const uint64_t allocations = MxOsControl::AllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(queue.ApplyReadAnswer(answer.data(), static_cast<uint32_t>(answer.size())));
  state.counters["allocs/answer"] =
      benchmark::Counter(double(MxOsControl::AllocationCount() - allocations) / double(state.iterations()));
}
BENCHMARK(BM_ApplyReadAnswer);

void BM_RebuildBlocks(benchmark::State& state) {
  CLnkFieldRequestQueue queue;
  Fill(queue);
  const uint64_t allocations = MxOsControl::AllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(queue.Rebuild());
  state.counters["allocs/rebuild"] =
      benchmark::Counter(double(MxOsControl::AllocationCount() - allocations) / double(state.iterations()));
}
BENCHMARK(BM_RebuildBlocks);

}  // namespace
