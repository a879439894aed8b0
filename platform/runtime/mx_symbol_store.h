// What the runtime reaches of a device's symbol watch server to keep its persistent
// data and retained state across a restart of the device (interface {5C0D7E21}):
// asked of a device object by QueryInterface. Results are result codes.
#pragma once
#include <cstdint>

#include "runtime/mx_data_stream.h"
#include "runtime/mx_interfaces.h"

namespace MxIids {
constexpr MxGuid SymbolStore = MxGuid{0x5C0D7E21, 0x3B8A, 0x4F6E, {0x9A, 0x41, 0x0D, 0x2E, 0x6B, 0x7C, 0x8F, 0x13}};
}  // namespace MxIids

struct IMxSymbolStore : IMxBase {
  // Copies the current values into the installed table's persistent-data image and
  // writes the image into the stream (u32 record count, u32 bytes, the records).
  virtual MxResult SavePersistentImageTo(IMxDataStreamWriter* writer) = 0;
  // Writes the saved values of a stream with record access back into the symbols;
  // *result: 1 all restored, 2 some, 0 none.
  virtual MxResult RestorePersistentDataFrom(IMxBase* stream, uint8_t* result) = 0;
  // The retained state: digest of the symbol table, size, save, check alone, load.
  virtual MxResult GetRetainedDigest(uint8_t digest[16]) = 0;
  virtual MxResult GetRetainedSize(uint32_t* size) = 0;
  virtual MxResult SaveRetained(uint32_t* remaining, uint8_t** position) = 0;
  virtual MxResult CheckRetained(uint32_t* remaining, const uint8_t** position) = 0;
  virtual MxResult LoadRetained(uint32_t* remaining, const uint8_t** position) = 0;
};
