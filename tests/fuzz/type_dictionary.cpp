// Fuzz target: the own client's data-type dictionary. A server supplies both the
// structure definitions and the values, so the input carries both: a UInt16
// length, that many bytes of an encoded StructureDefinition (added as ns=2;i=200,
// beside fixed types it may refer to, itself included), then a value of that type
// converted to task memory and, when that works, back to its binary form.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/opcua_rt_type_dictionary.h"
#include "tests/support/type_dictionary_probe.h"

namespace {

StructureDefinition Fields(int32_t kind, std::initializer_list<std::pair<uint32_t, uint16_t>> types) {
  StructureDefinition def;
  def.StructureType = kind;
  MxIgnore(def.Fields.Resize(static_cast<int32_t>(types.size())), "fuzzing: every result is an outcome to explore");
  uint32_t i = 0;
  for (const auto& t : types) {
    StructureField& f = def.Fields[i++];
    MxIgnore(f.Name.AssignCString("f"), "fuzzing: every result is an outcome to explore");
    f.DataType.SetNumeric(t.second, t.first);
    f.ValueRank = -1;
    f.IsOptional = kind == 1 && i > 1 ? 1 : 0;
  }
  return def;
}

// Fixed types a fuzzed definition can name: ns=2;i=100 flat, 101 an enum,
// 102 with optional fields, 103 a union.
void AddFixedTypes(COpcUaRtTypeDictionary& d) {
  OpcUaNodeId id;
  id.SetNumeric(2, 100);
  MxIgnore(d.AddStructure(id, Fields(0, {{1, 0}, {4, 0}, {7, 0}, {12, 0}, {11, 0}})),
           "fuzzing: every result is an outcome to explore");
  EnumDefinition e;
  MxIgnore(e.Fields.Resize(2), "fuzzing: every result is an outcome to explore");
  MxIgnore(e.Fields[0].Name.AssignCString("A"), "fuzzing: every result is an outcome to explore");
  MxIgnore(e.Fields[1].Name.AssignCString("B"), "fuzzing: every result is an outcome to explore");
  e.Fields[1].Value = 1;
  id.SetNumeric(2, 101);
  MxIgnore(d.AddEnum(id, e), "fuzzing: every result is an outcome to explore");
  id.SetNumeric(2, 102);
  MxIgnore(d.AddStructure(id, Fields(1, {{6, 0}, {10, 0}, {100, 2}})),
           "fuzzing: every result is an outcome to explore");
  id.SetNumeric(2, 103);
  MxIgnore(d.AddStructure(id, Fields(2, {{6, 0}, {12, 0}, {101, 2}, {200, 2}})),
           "fuzzing: every result is an outcome to explore");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 16)) return 0;
  const uint32_t defLength = uint32_t(data[0] | data[1] << 8);
  if (defLength > size - 2) return 0;
  StructureDefinition def;
  uint32_t at = 0;
  if (MxFailed(def.Decode(defLength == 0 ? nullptr : data + 2, &at, defLength))) return 0;
  COpcUaRtTypeDictionary dict;
  if (MxFailed(dict.Init())) return 0;
  AddFixedTypes(dict);
  OpcUaNodeId type;
  type.SetNumeric(2, 200);
  if (MxFailed(dict.AddStructure(type, def))) return 0;

  const uint8_t* value = data + 2 + defLength;
  const uint32_t valueLength = uint32_t(size - 2 - defLength);
  std::vector<uint8_t> task(4096, 0xEE);
  uint32_t taskOffset = 0, offset = 0;
  MxResult r = TypeDictionaryProbe::DecodeStructure(dict, type, task.data(), &taskOffset, uint32_t(task.size()), valueLength ? value : nullptr,
                                    &offset, valueLength);
  if (MxFailed(r)) return 0;
  if (offset > valueLength || taskOffset > task.size()) std::abort();
  std::vector<uint8_t> out(8192);
  uint32_t written = 0, taskAt = 0;
  MxIgnore(TypeDictionaryProbe::EncodeStructure(dict, type, out.data(), &written, uint32_t(out.size()), task.data(), &taskAt, taskOffset),
           "fuzzing: every result is an outcome to explore");
  if (written > out.size()) std::abort();
  // The same bytes as a Variant value handed to task memory.
  OpcUaVariant variant;
  uint32_t vat = 0;
  if (MxSucceeded(variant.Decode(valueLength ? value : nullptr, &vat, valueLength))) {
    uint32_t vt = 0;
    MxIgnore(dict.VariantToTask(variant, task.data(), &vt, uint32_t(task.size())),
             "fuzzing: every result is an outcome to explore");
  }
  return 0;
}
