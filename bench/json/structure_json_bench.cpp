// Structure writers through the runtime's writer object: JSON bytes per second, time
// per field (key) written, and module allocations per write (the writer's own text
// block grows on the first documents, after that nothing should allocate).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <cstring>
#include <string>

#include "../../tests/types/structures_gen_fill.cpp"  // deterministic instances
#include "opcua/json/json_sax_writer.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/json_writer.h"
#include "tests/support/must.h"

namespace {

uint64_t CountKeys(const rapidjson::Value& v) {
  uint64_t n = 0;
  if (v.IsObject()) {
    for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m) n += 1 + CountKeys(m->value);
  } else if (v.IsArray()) {
    for (auto e = v.Begin(); e != v.End(); ++e) n += CountKeys(*e);
  }
  return n;
}

template <typename T>
void RunStructure(benchmark::State& state) {
  T value;
  dztest::Fill(value, 11);
  void* out = nullptr;
  if (MxFailed(CreateJsonWriterObject(kIidJsonSaxWriter, &out))) {
    state.SkipWithError("no writer");
    return;
  }
  JsonWriterPtr w = JsonAdopt(static_cast<IJsonSaxWriter*>(out));
  // One document ahead: its size and key count, and the writer's block grown.
  uint8_t flag = 0;
  DZ_MUST(value.WriteJson(JsonHandOn(w), &flag));
  const char* text = nullptr;
  DZ_MUST(w->GetString(&text, 0));
  const size_t bytes = std::strlen(text);
  rapidjson::Document d;
  d.Parse(text);
  const uint64_t keys = CountKeys(d);

  const uint64_t before = MxOsControl::AllocationCount();
  for (auto _ : state) {
    DZ_MUST(w->Reset());
    flag = 0;
    benchmark::DoNotOptimize(value.WriteJson(JsonHandOn(w), &flag));
  }
  const uint64_t allocations = MxOsControl::AllocationCount() - before;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.counters["bytes"] = double(bytes);
  state.counters["fields"] = double(keys);
  state.counters["s_per_field"] =
      benchmark::Counter(double(keys), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_write"] = double(allocations) / double(state.iterations());
}

void BM_DataSetMetaDataJson(benchmark::State& state) { RunStructure<DataSetMetaDataType>(state); }
BENCHMARK(BM_DataSetMetaDataJson);

void BM_PubSubConnectionJson(benchmark::State& state) { RunStructure<PubSubConnectionDataType>(state); }
BENCHMARK(BM_PubSubConnectionJson);

}  // namespace
