// Cost of one process-image bit copy for the sizes the callers use most: a single
// boolean, one byte's worth and a long bit run, per copy kind.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "module/base/bit_copy.h"

namespace {

// Arguments: kind, bit length, destination bit offset, source bit offset.
void BM_BitCopy(benchmark::State& state) {
  const auto kind = static_cast<uint32_t>(state.range(0));
  const auto length = static_cast<uint32_t>(state.range(1));
  const auto dOff = static_cast<uint32_t>(state.range(2));
  const auto sOff = static_cast<uint32_t>(state.range(3));
  alignas(16) uint8_t src[160];
  alignas(16) uint8_t dst[160];
  for (size_t i = 0; i < sizeof src; ++i) src[i] = static_cast<uint8_t>(i * 37 + 11);
  std::memset(dst, 0, sizeof dst);
  for (auto _ : state) {
    benchmark::DoNotOptimize(CopyProcessImageBits(length, kind, dst, src, dOff, sOff));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bits"] = length;
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t kind : {3, 10, 2, 9}) {
    for (int64_t bits : {1, 8, 1000}) {
      // Kinds 2 and 9 need equal bit alignment; 3 and 10 get a shifted source.
      const bool aligned = kind == 2 || kind == 9;
      b->Args({kind, bits, 3, aligned ? 3 : 6});
    }
  }
  b->ArgNames({"kind", "bits", "dst", "src"});
}
BENCHMARK(BM_BitCopy)->Apply(Sizes);

}  // namespace
