// Process-image copy at bit granularity. The caller picks the kind from the size
// and alignment of the value so that the common cases cost one move.
//
//  kind  copy                                    units of offsets and length
//   1    byte run (memory move)                  bytes
//   2    bit copy, equal bit alignment, protected edges   bits
//   3    bit copy, any alignment, protected edges         bits
//   4..7 1, 2, 4, 8 bytes (length not used)      bytes
//   8    nothing
//   9    bit copy, equal bit alignment           bits
//  10    bit copy, any alignment                 bits
//  14 + k  clears what copy kind k would write (source not used)
//
// Bit offset k lies in byte k / 8 at bit k % 8 (from the least significant bit).
// The first and the last byte of the range are its edge bytes (even when the range
// covers them completely); their bits outside the range keep their values.
// "Protected edges": each read-modify-write of an edge byte runs in a short critical
// section (the runtime's enter/leave hooks when set, else a module-wide lock), for
// destinations whose neighbouring bits other contexts write at the same time.
// Overlapping source and destination ranges are copied as if through a buffer.
#pragma once
#include <cstdint>

#include "os/mx_result.h"

constexpr uint32_t kBitCopyKindCount = 11;
constexpr uint32_t kBitCopyClearBase = 14;
constexpr uint32_t kBitCopyTableSize = 28;

// 0 on success; MX_E_INVALID_PARAM for a kind that is not served (0, 11 to 14,
// 25 and above); MX_E_POINTER for a missing buffer when there is something to do.
MxResult CopyProcessImageBits(uint32_t length, uint32_t kind, uint8_t* destination,
                              const uint8_t* source, uint32_t destinationOffset, uint32_t sourceOffset);
