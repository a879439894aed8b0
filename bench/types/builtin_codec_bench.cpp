// Hot built-in codecs: bytes/s and runtime allocations per decoded value.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "opcua/types/opcua_types.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "tests/support/must.h"
#include "tests/support/variant_array.h"
#include "tests/support/variant_builders.h"

namespace {

// Uses two passes. Encode with a null buffer and kOpcUaMeasureUnbounded only counts the bytes into
// n; the second call fills a buffer of exactly n bytes from offset 0 with n as its limit.
template <typename T>
std::vector<uint8_t> Encoded(const T& value) {
  uint32_t n = 0;
  DZ_MUST(value.Encode(nullptr, &n, kOpcUaMeasureUnbounded));
  std::vector<uint8_t> out(n);
  uint32_t offset = 0;
  DZ_MUST(value.Encode(out.data(), &offset, n));
  return out;
}

template <typename T>
void DecodeLoop(benchmark::State& state, const std::vector<uint8_t>& wire) {
  // The allocator count is taken right before the loop, so only the loop's allocations go into
  // allocs/msg.
  uint64_t allocations = MxOsControl::AllocationCount();
  for (auto _ : state) {
    // A fresh T is made and destroyed in each iteration, so construction, decoding and destruction
    // are all timed and their allocations all count.
    T value;
    uint32_t offset = 0;
    benchmark::DoNotOptimize(value.Decode(wire.data(), &offset, static_cast<uint32_t>(wire.size())));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wire.size()));
  state.counters["allocs/msg"] =
      benchmark::Counter(double(MxOsControl::AllocationCount() - allocations) / double(state.iterations()));
}

template <typename T>
void EncodeLoop(benchmark::State& state, const T& value) {
  // The buffer comes from Encoded, so it has exactly the encoded size; each iteration writes it
  // again from offset 0.
  std::vector<uint8_t> out = Encoded(value);
  uint64_t allocations = MxOsControl::AllocationCount();
  for (auto _ : state) {
    uint32_t offset = 0;
    benchmark::DoNotOptimize(value.Encode(out.data(), &offset, static_cast<uint32_t>(out.size())));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
  state.counters["allocs/msg"] =
      benchmark::Counter(double(MxOsControl::AllocationCount() - allocations) / double(state.iterations()));
}

void BM_NodeIdEncode(benchmark::State& state) {
  OpcUaNodeId id(2, 70000);
  EncodeLoop(state, id);
}
BENCHMARK(BM_NodeIdEncode);

void BM_NodeIdDecode(benchmark::State& state) { DecodeLoop<OpcUaNodeId>(state, Encoded(OpcUaNodeId(2, 70000))); }
BENCHMARK(BM_NodeIdDecode);

void BM_StringDecode(benchmark::State& state) { DecodeLoop<OpcUaString>(state, Encoded(dztest::UaString("ns=2;s=Line1.Temperature"))); }
BENCHMARK(BM_StringDecode);

void BM_VariantInt32Decode(benchmark::State& state) {
  OpcUaVariant v;
  dztest::SetInt32(v, 42);
  DecodeLoop<OpcUaVariant>(state, Encoded(v));
}
BENCHMARK(BM_VariantInt32Decode);

// The array as the module holds one: decoded, its elements left in the input.
void BM_VariantDoubleArray1000(benchmark::State& state) {
  const std::vector<double> values(1000, 1.5);
  const dztest::VariantArray v(kOpcUaTypeDouble, dztest::Numbers(values.data(), values.size()));
  // Argument 0 times encoding and 1 times decoding; ArgNames shows it as decode.
  if (state.range(0) == 0)
    EncodeLoop(state, *v);
  else
    DecodeLoop<OpcUaVariant>(state, v.Bytes());
}
BENCHMARK(BM_VariantDoubleArray1000)->Arg(0)->Arg(1)->ArgNames({"decode"});

void BM_DataValueArray1000(benchmark::State& state) {
  OpcUaArray<OpcUaDataValue> arr;
  DZ_MUST(arr.Resize(1000));
  for (uint32_t i = 0; i < 1000; ++i) {
    arr.At(i)->mask = OpcUaDataValue::kValue | OpcUaDataValue::kSourceTimestamp;
    dztest::SetDouble(arr.At(i)->value, i);
    // Each element gets its own timestamp, one tick after the one before.
    arr.At(i)->sourceTimestamp = 133000000000000000LL + i;
  }
  if (state.range(0) == 0)
    EncodeLoop(state, arr);
  else
    DecodeLoop<OpcUaArray<OpcUaDataValue>>(state, Encoded(arr));
}
BENCHMARK(BM_DataValueArray1000)->Arg(0)->Arg(1)->ArgNames({"decode"});

}  // namespace
