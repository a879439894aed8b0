// JSON writing costs: the short texts of the encoding and one data message through
// the runtime's writer object (after its text block has grown, nothing allocates).
#include <benchmark/benchmark.h>

#include "opcua/json/json_text.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/json_writer.h"
#include "tests/support/must.h"

namespace {

void BM_DateTimeText(benchmark::State& state) {
  char text[kJsonDateTimeTextSize];
  // The ticks advance by 1234567 each iteration, so every formatted text differs from the one
  // before.
  int64_t ticks = 133537247991234567;
  for (auto _ : state) {
    DateTimeToIso8601(ticks, text, sizeof text);
    benchmark::DoNotOptimize(text);
    ticks += 1234567;
  }
}
BENCHMARK(BM_DateTimeText);

void BM_GuidText(benchmark::State& state) {
  char text[kJsonGuidTextSize];
  MxGuid g{0xE695C12A, 0x2D9A, 0x408E, {0xB9, 0xB2, 0x50, 0x8D, 0x7C, 0xE3, 0xAF, 0x9A}};
  for (auto _ : state) {
    GuidToText(&g, text, sizeof text);
    benchmark::DoNotOptimize(text);
    // Changing the first GUID field each time keeps the text conversion from seeing the same input
    // twice.
    ++g.d1;
  }
}
BENCHMARK(BM_GuidText);

// A data message of 20 fields: numbers, a string, a time stamp; Reset between.
void BM_WriterDataMessage(benchmark::State& state) {
  void* out = nullptr;
  if (MxFailed(CreateJsonWriterObject(kIidJsonSaxWriter, &out))) {
    state.SkipWithError("no writer");
    return;
  }
  JsonWriterPtr w;
  w.Attach(static_cast<IJsonSaxWriter*>(out));
  static const char* const kKeys[20] = {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9",
                                        "f10", "f11", "f12", "f13", "f14", "f15", "f16", "f17", "f18", "f19"};
  // The baseline is taken only after the first full message has been written, so the text block's
  // growth in round one is left out of the count.
  uint64_t allocationsBefore = 0;
  bool first = true;
  for (auto _ : state) {
    DZ_MUST(w->Reset());
    DZ_MUST(w->StartObject());
    DZ_MUST(w->KeyString("MessageId", "32235546-05d9-4fd7-97df-ea3ff3408574"));
    DZ_MUST(w->KeyString("MessageType", "ua-data"));
    DZ_MUST(w->Key("Messages"));
    DZ_MUST(w->StartArray());
    DZ_MUST(w->StartObject());
    DZ_MUST(w->Key("Timestamp"));
    DZ_MUST(Json_WriteDateTime(w, 133537247991234567));
    DZ_MUST(w->Key("Payload"));
    DZ_MUST(w->StartObject());
    for (int i = 0; i < 20; ++i) {
      DZ_MUST(w->Key(kKeys[i]));
      if (i % 3 == 0)
        DZ_MUST(w->Double(i * 0.25));
      else
        DZ_MUST(w->Int(i * 1000));
    }
    DZ_MUST(w->EndObject());
    DZ_MUST(w->EndObject());
    DZ_MUST(w->EndArray());
    DZ_MUST(w->EndObject());
    const char* text = nullptr;
    DZ_MUST(w->GetString(&text, 0));
    benchmark::DoNotOptimize(text);
    // Taken at the end of the first iteration; every later iteration's allocations then fall into
    // the counter below.
    if (first) {
      allocationsBefore = MxOsControl::AllocationCount();
      first = false;
    }
  }
  // The counter is the total over all iterations after the first, not a per-iteration figure.
  state.counters["allocs_after_first"] =
      static_cast<double>(MxOsControl::AllocationCount() - allocationsBefore);
}
BENCHMARK(BM_WriterDataMessage);

}  // namespace
