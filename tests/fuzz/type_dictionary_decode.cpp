// Fuzz target: server bytes converted into task memory through the data-type
// dictionary. The first byte picks the data type (structures with optional fields,
// unions, array fields, nesting, or a Variant), the rest is the encoded value. The
// task area is an exact-size heap block, so any write past it shows under ASan.
#include <cstdint>
#include <cstring>
#include <vector>

#include "client/opcua_rt_type_dictionary.h"
#include "tests/support/type_dictionary_probe.h"

namespace {

struct Field {
  uint32_t type;  // namespace 0 built-in, or 1000 + n for ns=2;i=n
  uint8_t optional;
  int32_t valueRank;
  uint32_t length;
};

OpcUaNodeId TypeOf(uint32_t t) { return t >= 1000 ? OpcUaNodeId(2, t - 1000) : OpcUaNodeId(0, t); }

void Add(COpcUaRtTypeDictionary& d, uint32_t id, int32_t kind, std::vector<Field> fields) {
  StructureDefinition def;
  def.StructureType = kind;
  def.DefaultEncodingId = OpcUaNodeId(2, id + 5000);
  MxIgnore(def.Fields.Resize(int32_t(fields.size())), "fuzzing: every result is an outcome to explore");
  for (size_t i = 0; i < fields.size(); ++i) {
    StructureField& f = def.Fields[uint32_t(i)];
    f.DataType = TypeOf(fields[i].type);
    f.IsOptional = fields[i].optional;
    f.ValueRank = fields[i].valueRank;
    if (fields[i].length != 0) {
      MxIgnore(f.ArrayDimensions.Resize(1), "fuzzing: every result is an outcome to explore");
      f.ArrayDimensions.Data()[0] = fields[i].length;
    }
  }
  MxIgnore(d.AddStructure(OpcUaNodeId(2, id), def), "fuzzing: every result is an outcome to explore");
  MxIgnore(d.AddAlias(OpcUaNodeId(2, id + 5000), OpcUaNodeId(2, id)), "fuzzing: every result is an outcome to explore");
}

COpcUaRtTypeDictionary* Dictionary() {
  static COpcUaRtTypeDictionary* d = [] {
    auto* dict = new COpcUaRtTypeDictionary();
    MxIgnore(dict->Init(), "fuzzing: every result is an outcome to explore");
    EnumDefinition e;
    MxIgnore(dict->AddEnum(OpcUaNodeId(2, 1), e), "fuzzing: every result is an outcome to explore");
    Add(*dict, 100, 0, {{1, 0, -1, 0}, {4, 0, -1, 0}, {12, 0, -1, 0}, {11, 0, -1, 0}});
    Add(*dict, 101, 1, {{6, 0, -1, 0}, {10, 1, -1, 0}, {1100, 1, -1, 0}, {5, 1, 1, 3}});
    Add(*dict, 102, 2, {{6, 0, -1, 0}, {12, 0, -1, 0}, {1101, 0, -1, 0}, {1001, 0, -1, 0}});
    Add(*dict, 103, 0, {{3, 0, -1, 0}, {1102, 0, 1, 2}, {12, 0, 1, 2}, {13, 0, -1, 0}});
    Add(*dict, 104, 0, {{14, 0, -1, 0}, {1104, 0, -1, 0}});  // nests itself
    return dict;
  }();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1u << 16) return 0;
  COpcUaRtTypeDictionary* d = Dictionary();
  const uint8_t pick = data[0] % 7;
  const uint8_t taskSizeByte = data[1];
  std::vector<uint8_t> input(data + 2, data + size);
  // Exact-size task block (at least one byte so that the pointer is real).
  uint32_t taskSize = taskSizeByte * 2u;
  uint8_t* task = new uint8_t[taskSize == 0 ? 1 : taskSize];
  uint32_t taskOffset = 0;
  uint32_t offset = 0;
  const uint8_t* in = input.empty() ? nullptr : input.data();
  uint32_t length = uint32_t(input.size());
  if (pick < 5) {
    MxIgnore(TypeDictionaryProbe::DecodeStructure(*d, OpcUaNodeId(2, 100 + pick), task, &taskOffset, taskSize, in, &offset, length),
             "fuzzing: every result is an outcome to explore");
  } else if (pick == 5) {
    MxIgnore(TypeDictionaryProbe::DecodeValue(*d, OpcUaNodeId(0, 22), task, &taskOffset, taskSize, in, &offset, length),
             "fuzzing: every result is an outcome to explore");
  } else {
    OpcUaVariant value;
    if (value.Decode(in, &offset, length) == MX_OK)
      MxIgnore(d->VariantToTask(value, task, &taskOffset, taskSize), "fuzzing: every result is an outcome to explore");
  }
  if (taskOffset > taskSize || offset > length) __builtin_trap();
  delete[] task;
  return 0;
}
