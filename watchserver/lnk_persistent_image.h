// Persistent-data image of an installed symbol table: one record per persistent
// symbol, per persistent member and per path level that leads to one, each with room
// for its value, and an address table beside it (one entry per record).
//
// Record (little-endian, lengths multiples of 4): u32 record length, u32 value size,
// u16 flags (bits 0..9 path level, 0x2000 not restored from the image, 0x4000 a
// 16-byte type GUID follows the value, 0x8000 no value), u16 name length, the name
// with its NUL padded to 4, the value padded to 4, the GUID.
#pragma once
#include <cstdint>

class CLnkSymbolData;
struct LnkDataTypeEntry;

namespace LnkImageFlag {
constexpr uint16_t LevelMask = 0x3FF;
constexpr uint16_t NotRestored = 0x2000;
constexpr uint16_t Guid = 0x4000;
constexpr uint16_t NoValue = 0x8000;
}  // namespace LnkImageFlag

// Flags of symbols and types that the image walks look at.
namespace LnkPersistFlag {
constexpr uint32_t Symbol = 0x1;             // symbol: persistent
constexpr uint32_t SymbolNoRestore = 0x4000; // symbol: record flag 0x2000
constexpr uint32_t Member = 0x100;           // sub-item: persistent; type: holds persistent members
constexpr uint32_t MemberGuid = 0x80;        // sub-item: its GUID stands in its entry
constexpr uint32_t MemberNoRestore = 0x400000;
constexpr uint32_t Skipped = 0x20040;        // sub-item: passed over by every walk
}  // namespace LnkPersistFlag

struct LnkImageAddress {
  uint32_t group;
  uint32_t offset;  // of a bit symbol: its first bit
  uint8_t* cached;
  // A bit symbol of more than one bit: its bit count (its value holds the bits from
  // bit 0 of the first byte on); else 0.
  uint32_t bits;
};

constexpr uint32_t kLnkImageRecordHead = 12;
// Limits of an image: a hostile table must not make the walks run away.
constexpr uint32_t kLnkImageMaxRecords = 1u << 20;
constexpr uint64_t kLnkImageMaxBytes = 64ull << 20;
// Array index steps walked while the image is built (each element of the last
// dimension makes a record, so a table within the record limit stays far below this).
constexpr uint64_t kLnkImageMaxSteps = 4ull * kLnkImageMaxRecords;
constexpr int kLnkImageMaxDepth = 32;

class CLnkPersistentImage {
 public:
  // The image of a table; null when the table has no persistent data, the image would
  // pass its limits, or memory runs out.
  static CLnkPersistentImage* Build(const CLnkSymbolData* data);
  CLnkPersistentImage() = default;
  ~CLnkPersistentImage();

  uint32_t RecordCount() const { return m_nRecords; }
  uint32_t Bytes() const { return m_nBytes; }
  uint8_t* Records() const { return m_pImage; }
  LnkImageAddress* Addresses() const { return m_pAddresses; }

 private:
  uint8_t* m_pImage = nullptr;  // image, then the address table, one allocation
  LnkImageAddress* m_pAddresses = nullptr;
  uint32_t m_nRecords = 0;
  uint32_t m_nBytes = 0;
};

// Length of an image record with name length n and value size v (flags as above).
uint64_t LnkImageRecordLength(uint32_t nameLength, uint32_t valueSize, bool hasValue, bool guid);
// Offset of the value in a record with name length n (the stream form's rule).
inline uint32_t LnkImageValueOffset(uint32_t nameLength) { return kLnkImageRecordHead + ((nameLength + 4) & ~3u); }

// Interface pointers held in symbol memory: {index group, index offset} of each, from
// symbols with flag 0x10 and members with flag 0x400 (types with flag 0x400 hold some).
struct LnkInterfaceEntry {
  uint32_t group;
  uint32_t offset;
};

class CLnkInterfaceList {
 public:
  // Null when the table holds no interface pointer, the list would pass the image's
  // limits, or memory runs out.
  static CLnkInterfaceList* Build(const CLnkSymbolData* data);
  ~CLnkInterfaceList();
  uint32_t Count() const { return m_nCount; }
  const LnkInterfaceEntry* Entries() const { return m_pEntries; }

 private:
  LnkInterfaceEntry* m_pEntries = nullptr;
  uint32_t m_nCount = 0;
};
