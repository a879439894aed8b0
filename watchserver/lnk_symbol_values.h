// Value copies of the watch server: bit fields and member-by-member copies by a
// data type of the installed table.
#pragma once
#include <cstdint>

#include "watchserver/lnk_symbol_data.h"

// Copies bit i (0 <= i < n) from bit (s + i) of `source` into bit (d + i) of
// `destination` (bit k lies in byte k / 8 at bit k % 8); other bits keep their values.
void CopyBits(uint64_t n, uint8_t* destination, const uint8_t* source, uint64_t d, uint64_t s);

// The byte that holds bit `offset` of a group, as the group's area resolution takes
// it: offset / 8; in a process-image group (0x100000 and above) a bit-form offset
// (bits 30..31 = 11: the area in bits 24..29, the bit position below) turns into the
// byte-form offset (10) of the same area. The bit in that byte is offset % 8 either way.
uint64_t LnkBitByteOffset(uint32_t group, uint64_t offset);

// Copies a value of `length` bytes as its type describes it: members one by one
// (bit members bit by bit), arrays element by element; gaps between members keep the
// destination's bytes. Nothing is read or written past `length`. 0, or 0x9811070C
// without a type.
int32_t CopyValueByType(const CLnkSymbolData* data, const LnkDataTypeEntry* type, uint8_t* destination,
                           const uint8_t* source, uint32_t length);

// Extended symbol flag: the symbol is left out of the saved symbol values.
constexpr uint32_t kLnkExtNotSaved = 0x2;
// Bytes of a symbol's value in the saved symbol values: a run of bits takes the bytes
// that its bits fill from bit 0 on.
inline uint64_t LnkSavedValueBytes(const LnkSymbolEntry* s) {
  return (s->Flags() & LnkSymFlag::Bit) != 0 ? (uint64_t(s->Size()) + 7) / 8 : s->Size();
}
