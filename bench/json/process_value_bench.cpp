// JSON of process values: a dataset record of 100 fields of the common data types,
// written as a payload object through the runtime's writer object, and a structure
// with nested structures, member arrays and bits. Reported: time per value, text
// throughput, and allocations after the first round (the writer's text block grows
// once; the value writers allocate nothing).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../tests/support/fake_type_lookup.h"
#include "../../tests/support/lnk_type_entry.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "pubsub/process_value_json.h"
#include "runtime/json_writer.h"
#include "tests/support/must.h"

// Entries are written as designated initializers of their spec.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using dztest::BuildLnkEntry;
using dztest::LnkEntrySpec;
using dztest::LnkMember;

// Returns an empty pointer when the writer object cannot be created; the callers check this with
// !w.
JsonWriterPtr NewWriter() {
  void* out = nullptr;
  if (MxFailed(CreateJsonWriterObject(kIidJsonSaxWriter, &out))) return JsonWriterPtr();
  return JsonAdopt(static_cast<IJsonSaxWriter*>(out));
}

// desc is filled from entry by LnkTypeToTypeDesc, and offset is the field's start within the
// shared image.
struct Field {
  std::string key;
  std::vector<uint8_t> entry;
  OpcUaFieldTypeDesc desc;
  uint32_t offset = 0;
};

// 100 fields cycling through ten kinds: INT, DINT, REAL, LREAL, UDINT, UDINT as
// DateTime, LINT, STRING(20), BOOL, USINT; the image holds them one after another.
struct DataSet {
  std::vector<Field> fields;
  std::vector<uint8_t> image;

  DataSet() {
    struct Kind {
      uint32_t typeId;
      uint32_t size;
      MxGuid guid;
    };
    // Each kind is a type id, a byte size and an optional type guid; the two guid kinds reuse type
    // ids 19 and 33 with a different interpretation.
    const Kind kinds[] = {{2, 2, {}},  {3, 4, {}},  {4, 4, {}},  {5, 8, {}},
                          {19, 4, {}}, {19, 4, LnkGuid::UnixTime}, {20, 8, {}}, {30, 21, {}},
                          {33, 1, LnkGuid::ByteBool}, {17, 1, {}}};
    fields.resize(100);
    // Offsets are packed with no gaps: ten fields take 2+4+4+8+4+4+8+21+1+1 = 57 bytes, so field
    // 12 starts at 57 + 2 + 4 = 63.
    uint32_t at = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
      const Kind& k = kinds[i % 10];
      Field& f = fields[i];
      f.key = "field" + std::to_string(i);
      LnkEntrySpec s;
      s.name = f.key;
      s.typeId = k.typeId;
      s.size = k.size;
      f.entry = BuildLnkEntry(s);
      f.desc.elementSize = f.desc.copySize = f.desc.totalSize = k.size;
      f.desc.typeGuid = k.guid;
      DZ_MUST(LnkTypeToTypeDesc(nullptr, &f.desc, f.entry.data(), 0, nullptr));
      f.offset = at;
      at += k.size;
    }
    // 100 fields take 10 × 57 = 570 bytes.
    image.resize(at);
    // Fills the image with printable bytes from 0x21 to 0x7A, repeating every 90 bytes.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(0x21 + i % 90);
    // Keep the strings terminated and the reals finite.
    for (const Field& f : fields) {
      // The checks use lnkTypeId as set by LnkTypeToTypeDesc. Byte 20 of each 21-byte string is
      // the terminator, and a REAL at offset 6 holds 9.0f.
      if (f.desc.lnkTypeId == 30) image[f.offset + 20] = 0;
      if (f.desc.lnkTypeId == 4) {
        const float v = 1.5f * static_cast<float>(f.offset);
        std::memcpy(&image[f.offset], &v, 4);
      }
      if (f.desc.lnkTypeId == 5) {
        const double v = 0.1 * f.offset;
        std::memcpy(&image[f.offset], &v, 8);
      }
    }
  }
};

void Report(benchmark::State& state, uint64_t values, uint64_t bytes, uint64_t allocationsAfterFirst) {
  // kIsRate together with kInvert turns the value count into seconds per value.
  state.counters["per_value"] = benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsRate |
                                                                                    benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["allocs_after_first"] = static_cast<double>(allocationsAfterFirst);
}

void BM_ProcessDataSet100(benchmark::State& state) {
  DataSet ds;
  JsonWriterPtr w = NewWriter();
  if (!w) {
    state.SkipWithError("no writer");
    return;
  }
  uint64_t values = 0, bytes = 0, allocations = 0;
  bool first = true;
  for (auto _ : state) {
    DZ_MUST(w->Reset());
    DZ_MUST(w->StartObject());
    for (const Field& f : ds.fields) {
      // Fields without a JSON form get no key and no value.
      if (!Json_ProcessValueHasForm(f.desc)) continue;
      DZ_MUST(w->Key(f.key.c_str()));
      // A fresh copy of the offset each time, because the writer advances at through the pointer.
      uint32_t at = f.offset;
      if (MxFailed(Json_WriteProcessValue(f.desc, ds.image.data(), static_cast<uint32_t>(ds.image.size()), &at, w, false))) {
        state.SkipWithError("write failed");
        return;
      }
    }
    DZ_MUST(w->EndObject());
    const char* text = nullptr;
    DZ_MUST(w->GetString(&text, 0));
    benchmark::DoNotOptimize(text);
    // values counts all 100 fields of the record in every round.
    values += ds.fields.size();
    bytes += std::strlen(text);
    if (first) {
      allocations = MxOsControl::AllocationCount();
      first = false;
    }
  }
  Report(state, values, bytes, MxOsControl::AllocationCount() - allocations);
}
BENCHMARK(BM_ProcessDataSet100);

// A structure of 8 motors (each: INT, REAL, DINT, BOOL bit, STRING(15), an inner
// structure of two LREAL) and an ARRAY [0..15] OF INT, with TypeId and Body.
void BM_ProcessStructure(benchmark::State& state) {
  dztest::FakeTypeLookup types;
  types.Add("ST_Pos", BuildLnkEntry(LnkEntrySpec{.name = "ST_Pos", .size = 16, .typeId = 65,
                                                    .subItems = {LnkMember("x", "LREAL", 5, 0, 8),
                                                                 LnkMember("y", "LREAL", 5, 8, 8)}}));
  // ST_Motor is 48 bytes, with name at byte 13 and the nested ST_Pos at byte 32; ST_Pos must be
  // added first so the lookup can resolve it.
  types.Add("ST_Motor", BuildLnkEntry(LnkEntrySpec{
                               .name = "ST_Motor", .size = 48, .typeId = 65,
                               .subItems = {LnkMember("speed", "INT", 2, 0, 2), LnkMember("torque", "REAL", 4, 4, 4),
                                            LnkMember("count", "DINT", 3, 8, 4),
                                            LnkMember("on", "BIT", 33, 96, 1, LnkGuid::Bit),
                                            LnkMember("name", "STRING(15)", 30, 13, 16),
                                            LnkMember("pos", "ST_Pos", 65, 32, 16)}}));
  // Eight motors of 48 bytes, followed by 16 INTs (32 bytes), give 416 bytes.
  LnkEntrySpec top{.name = "ST_Line", .size = 8 * 48 + 32, .typeId = 65};
  for (int i = 0; i < 8; ++i) top.subItems.push_back(LnkMember("m" + std::to_string(i), "ST_Motor", 65, 48u * i, 48));
  // The levels array starts at byte 384, just after the last motor, with bounds 0 to 15.
  top.subItems.push_back(LnkMember("levels", "ARRAY [0..15] OF INT", 2, 8 * 48, 32, {}, {{0, 16}}));
  types.Add("ST_Line", BuildLnkEntry(top), 5001, 2);
  LnkTypeInfo info;
  DZ_MUST(types.FindType("ST_Line", &info));
  OpcUaFieldTypeDesc desc;
  desc.elementSize = desc.copySize = desc.totalSize = top.size;
  if (MxFailed(LnkTypeToTypeDesc(&types, &desc, info.entry, info.entryLength, 0, nullptr))) {
    state.SkipWithError("no descriptor");
    return;
  }
  // The lookup is attached after the descriptor is built, so nested types can be resolved while
  // values are written.
  desc.types = &types;
  std::vector<uint8_t> image(top.size, 0x11);
  // Writes "motor" with its terminating zero (6 bytes) into each motor's name at 48 × i + 13;
  // every other byte stays 0x11.
  for (int i = 0; i < 8; ++i) std::memcpy(&image[48 * i + 13], "motor", 6);
  // Each motor gives seven values (speed, torque, count, on, name, x, y), so 8 × 7 + 16 levels =
  // 72 values per round.
  const uint64_t valuesPerRound = 8 * 7 + 16;

  JsonWriterPtr w = NewWriter();
  uint64_t values = 0, bytes = 0, allocations = 0;
  bool first = true;
  for (auto _ : state) {
    DZ_MUST(w->Reset());
    uint32_t at = 0;
    if (MxFailed(Json_WriteProcessValue(desc, image.data(), static_cast<uint32_t>(image.size()), &at, w, true))) {
      state.SkipWithError("write failed");
      return;
    }
    const char* text = nullptr;
    DZ_MUST(w->GetString(&text, 0));
    benchmark::DoNotOptimize(text);
    values += valuesPerRound;
    bytes += std::strlen(text);
    // Taken after the first round, so the count excludes the writer's first growth of its text
    // block.
    if (first) {
      allocations = MxOsControl::AllocationCount();
      first = false;
    }
  }
  Report(state, values, bytes, MxOsControl::AllocationCount() - allocations);
}
BENCHMARK(BM_ProcessStructure);

}  // namespace
