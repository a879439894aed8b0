// Reception of a "ua-data" JSON message of one dataset of 100 fields (INT, DINT,
// REAL, LREAL, UDINT, UDINT as DateTime, LINT, STRING(20), BOOL, USINT), as our
// writer gives it with network and dataset message headers, through the runtime's
// reader object into the dataset image (read, checked, staged, committed). Reported:
// text throughput, time per field, allocations after the first message.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "json_bench_dataset.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "pubsub/json_message_data.h"
#include "pubsub/json_message_reader.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "tests/support/must.h"
#include "tests/support/json_message_receive.h"

namespace {

// Writes the message once, then in each iteration passes the same text through the configured
// reader into received, and finally compares that with the source image.
void BM_JsonDataMessageReceive100(benchmark::State& state) {
  dzbench::JsonBenchDataSet set;
  constexpr size_t kFields = dzbench::JsonBenchDataSet::kFields;
  std::vector<JsonMessageField>& fields = set.fields;
  std::vector<uint8_t>& image = set.image;
  // Byte-bool fields get 1 instead of a pattern byte before the text is written, so text and image
  // carry the same value for the final comparison.
  for (const JsonMessageField& f : fields)
    if (f.desc->lnkTypeId == 33) image[f.offset] = 1;
  OpcUaVariant& publisherId = set.publisherId;
  const JsonDataSetMessage& message = set.message;
  const JsonNetworkMessage& network = set.network;

  void* out = nullptr;
  if (MxFailed(CreateJsonWriterObject(kIidJsonSaxWriter, &out))) {
    state.SkipWithError("no writer");
    return;
  }
  JsonWriterPtr w = JsonAdopt(static_cast<IJsonSaxWriter*>(out));
  if (MxFailed(WriteJsonDataMessage(w, network))) {
    state.SkipWithError("write failed");
    return;
  }
  const char* written = nullptr;
  DZ_MUST(w->GetString(&written, 0));
  // Copied so the loop reads its own buffer rather than the writer's.
  const std::string text = written;

  IJsonSaxReader* parser = nullptr;
  // Raw pointer: it is released on the configure failure path and after the loop; the loop exits
  // by break, so the release still runs.
  if (MxFailed(CreateJsonReaderObject(MxIids::JsonReader, reinterpret_cast<void**>(&parser)))) {
    state.SkipWithError("no reader");
    return;
  }
  std::vector<uint8_t> received(image.size());
  JsonReaderTarget target;
  target.name = "bench";
  target.dataSetWriterId = 1;
  target.publisherId = &publisherId;
  // Masks, writer id and publisher id match what the writer sent.
  target.networkContentMask = network.contentMask;
  target.dataSetContentMask = message.contentMask;
  target.fields = fields.data();
  target.fieldCount = kFields;
  target.image = received.data();
  target.imageSize = static_cast<uint32_t>(received.size());
  CJsonMessageReader reader;
  if (MxFailed(reader.Configure(&target, 1, nullptr))) {
    state.SkipWithError("configure failed");
    parser->Release();
    return;
  }

  uint64_t bytes = 0, fieldsRead = 0, allocations = 0, cycle = 0;
  bool first = true;
  for (auto _ : state) {
    // cycle is incremented first, so the first message passes 1.
    if (dztest::ReceiveJson(reader, parser, 0, text.data(), static_cast<uint32_t>(text.size()), static_cast<uint32_t>(++cycle),
                       nullptr) != MX_OK) {
      state.SkipWithError(reader.LastText());
      break;
    }
    bytes += text.size();
    fieldsRead += kFields;
    // The baseline is taken after the first message, so its one-off allocations are left out.
    if (first) {
      allocations = MxOsControl::AllocationCount();
      first = false;
    }
  }
  // Every iteration receives the same text, so the last commit decides this comparison.
  if (received != image) state.SkipWithError("image differs");
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // Inverting the rate gives time per field; e.g. 100 fields per iteration at 5 µs per iteration
  // report 50 ns.
  state.counters["per_field"] = benchmark::Counter(static_cast<double>(fieldsRead), benchmark::Counter::kIsRate |
                                                                                     benchmark::Counter::kInvert);
  state.counters["allocs_after_first"] = static_cast<double>(MxOsControl::AllocationCount() - allocations);
  parser->Release();
}
BENCHMARK(BM_JsonDataMessageReceive100);

}  // namespace
