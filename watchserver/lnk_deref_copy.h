// "DEREF OF" values: a data type whose copy list gathers a value from the memory of
// another type, following the pointers stored in it, into one flat block (read) and
// scatters a block back (write).
#pragma once
#include <cstdint>

#include "watchserver/lnk_symbol_data.h"

// One record of a copy list.
struct LnkDerefRecord {
  uint32_t sourceOffset;
  uint32_t destinationOffset;
  uint32_t size;
  uint16_t subItem;
  uint16_t copyFlags;  // 0x1 follow the pointer at the source, 0x2 nested copy, 0x4 null allowed
};

namespace LnkDerefCopyFlag {
constexpr uint16_t FollowPointer = 0x1;
constexpr uint16_t Nested = 0x2;
constexpr uint16_t NullAllowed = 0x4;
}  // namespace LnkDerefCopyFlag

// The copy list of a checked type record: its record count and the first record;
// false when the type carries no list.
bool LnkDerefList(const LnkDataTypeEntry* type, const uint8_t** records, uint32_t* count);
LnkDerefRecord LnkDerefRecordAt(const uint8_t* records, uint32_t n);

// Context of one copy: the table for nested types and the test of a pointer target
// (memory that the installed symbols cover).
struct LnkDerefCopyContext {
  const CLnkSymbolData* data;
  bool (*checkTarget)(void* owner, const uint8_t* address, uint64_t size);
  void* owner;
};

// Copies by the list of `type`: read direction from `source` (sourceSize bytes of the
// original value) into `block` (blockSize bytes); write direction from `block` back.
// Every offset and size is checked against both sides in 64 bits; every followed
// pointer must pass the target test. Nesting goes at most 8 levels deep. True on success.
bool CopyDerefValue(const LnkDerefCopyContext& context, const LnkDataTypeEntry* type, uint8_t* source,
                       uint64_t sourceSize, uint8_t* block, uint64_t blockSize, bool write);
