// A "ua-data" JSON message of one dataset of 100 fields (INT, DINT, REAL, LREAL,
// UDINT, UDINT as DateTime, LINT, STRING(20), BOOL, USINT) through the runtime's
// writer object, with network and dataset message headers. Reported: text
// throughput, time per field, allocations after the first message.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "json_bench_dataset.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "pubsub/json_message_data.h"
#include "runtime/json_writer.h"
#include "tests/support/must.h"

namespace {

void BM_JsonDataMessage100(benchmark::State& state) {
  dzbench::JsonBenchDataSet set;
  constexpr size_t kFields = dzbench::JsonBenchDataSet::kFields;
  JsonDataSetMessage& message = set.message;
  const JsonNetworkMessage& network = set.network;

  void* out = nullptr;
  if (MxFailed(CreateJsonWriterObject(kIidJsonSaxWriter, &out))) {
    state.SkipWithError("no writer");
    return;
  }
  JsonWriterPtr w = JsonAdopt(static_cast<IJsonSaxWriter*>(out));
  uint64_t bytes = 0, fieldsWritten = 0, allocations = 0;
  bool first = true;
  for (auto _ : state) {
    if (MxFailed(WriteJsonDataMessage(w, network))) {
      state.SkipWithError("write failed");
      return;
    }
    const char* text = nullptr;
    DZ_MUST(w->GetString(&text, 0));
    benchmark::DoNotOptimize(text);
    bytes += std::strlen(text);
    fieldsWritten += kFields;
    ++message.sequenceNumber;
    if (first) {
      allocations = MxOsControl::AllocationCount();
      first = false;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["per_field"] = benchmark::Counter(static_cast<double>(fieldsWritten), benchmark::Counter::kIsRate |
                                                                                        benchmark::Counter::kInvert);
  state.counters["allocs_after_first"] = static_cast<double>(MxOsControl::AllocationCount() - allocations);
}
BENCHMARK(BM_JsonDataMessage100);

}  // namespace
