// Fuzz target: a Variant decoded from arbitrary bytes, and written back when it decoded.
#include <cstdint>
#include <vector>

#include "opcua/types/opcua_variant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 20) return 0;
  OpcUaVariant value;
  uint32_t offset = 0;
  if (value.Decode(data, &offset, static_cast<uint32_t>(size)) != MX_OK) return 0;
  uint32_t measured = 0;
  if (value.Encode(nullptr, &measured, 0) != MX_OK) return 0;
  std::vector<uint8_t> out(measured);
  uint32_t written = 0;
  MxIgnore(value.Encode(out.data(), &written, measured), "fuzzing: every result is an outcome to explore");
  return 0;
}
