// Fuzz target: a DataValue decoded from arbitrary bytes, and written back when it decoded.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "opcua/types/opcua_variant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 20) return 0;
  OpcUaDataValue value;
  uint32_t offset = 0;
  if (MxFailed(value.Decode(data, &offset, static_cast<uint32_t>(size)))) return 0;
  if (offset > size) std::abort();
  uint32_t measured = 0;
  if (MxFailed(value.Encode(nullptr, &measured, kOpcUaMeasureUnbounded))) return 0;
  std::vector<uint8_t> out(measured);
  uint32_t written = 0;
  if (MxFailed(value.Encode(out.data(), &written, measured)) || written != measured) std::abort();
  return 0;
}
