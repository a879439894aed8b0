// Fuzz target: a structure of the class the first two input bytes pick (index into
// the factory table) decoded from the rest, written back when it decoded, and the
// written form decoded again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "opcua/types/opcua_types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 20)) return 0;
  const size_t index = (size_t(data[0]) | size_t(data[1]) << 8) % g_OpcUaFactoryTableSize;
  const uint8_t* body = data + 2;
  const uint32_t length = static_cast<uint32_t>(size - 2);
  OpcUaExtensionObject* value = OpcUaStructureFactory::CreateByEncodingId(int32_t(g_OpcUaFactoryTable[index].encodingId));
  if (value == nullptr) return 0;
  uint32_t offset = 0;
  if (MxSucceeded(value->Decode(length == 0 ? nullptr : body, &offset, length))) {
    if (offset > length) std::abort();
    uint32_t measured = 0;
    if (MxSucceeded(value->Encode(nullptr, &measured, kOpcUaMeasureUnbounded))) {
      std::vector<uint8_t> out(measured);
      uint32_t written = 0;
      if (MxFailed(value->Encode(out.data(), &written, measured)) || written != measured) std::abort();
      // What we write reads back and writes the same bytes again.
      OpcUaExtensionObject* again = OpcUaStructureFactory::CreateByEncodingId(int32_t(g_OpcUaFactoryTable[index].encodingId));
      if (again != nullptr) {
        uint32_t at = 0;
        if (MxSucceeded(again->Decode(out.data(), &at, measured))) {
          std::vector<uint8_t> second(measured);
          uint32_t w2 = 0;
          if (MxFailed(again->Encode(second.data(), &w2, measured)) || w2 != measured || second != out) std::abort();
        }
        MxDelete(again);
      }
    }
  }
  MxDelete(value);
  return 0;
}
