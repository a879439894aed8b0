// Fuzz target: a service message envelope (encoding ExpandedNodeId and the message
// structure) decoded from arbitrary bytes, and written back when it decoded; then
// decoded again into the same envelope and written back the same.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "opcua/types/opcua_types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 20) return 0;
  OpcUaTypedStructure value;
  std::vector<uint8_t> first;
  // Twice into the same envelope, as a connection decodes its answers: the second
  // decode reuses the block of the first one's arena and gives the same value.
  for (int pass = 0; pass < 2; ++pass) {
    uint32_t offset = 0;
    if (MxFailed(value.Decode(data, &offset, static_cast<uint32_t>(size)))) return 0;
    if (offset > size) std::abort();
    uint32_t measured = 0;
    if (MxFailed(value.Encode(nullptr, &measured, kOpcUaMeasureUnbounded))) return 0;
    std::vector<uint8_t> out(measured);
    uint32_t written = 0;
    if (MxFailed(value.Encode(out.data(), &written, measured)) || written != measured) std::abort();
    if (pass == 0) first.swap(out);
    else if (out != first) std::abort();
  }
  return 0;
}
