// Pointer variables of a table's symbol memory: one record per pointer or reference
// variable (symbols with extended flag 0x8, members with flag 0x8000000, types holding
// such members), so that an online change that moves the data they point to can point
// them at the data's new place.
#pragma once
#include <cstdint>

class CLnkSymbolData;
struct LnkDataTypeEntry;

struct LnkPointerRecord {
  uint8_t* address;     // the variable under the installed table (set in a readied copy)
  uint8_t* newAddress;  // the same variable under the incoming table
  uint64_t value;       // the pointer value found in the variable
  uint64_t translated;  // that value under the incoming table; all ones when not translated
  uint32_t group;
  uint32_t offset;
  uint32_t pointeeSize;
};
static_assert(sizeof(LnkPointerRecord) == 48, "a pointer record is 48 bytes");

constexpr uint64_t kLnkPointerNotTranslated = ~0ull;

namespace LnkPointerFlag {
constexpr uint32_t Symbol = 0x8;        // extended symbol flags: a pointer variable
constexpr uint32_t Item = 0x8000000;    // sub-item: a pointer variable; type: holds some
}  // namespace LnkPointerFlag

class CLnkPointerRecords {
 public:
  // Null when the table has no pointer variable, the records would pass the image's
  // limits, or memory runs out (the table goes in without them).
  static CLnkPointerRecords* Build(const CLnkSymbolData* data);
  // A copy of the records, for a table readied to replace theirs: what readying finds
  // goes into the copy, never into the installed table's own records. Null when memory
  // runs out.
  static CLnkPointerRecords* CopyOf(const CLnkPointerRecords& records);
  ~CLnkPointerRecords();
  uint32_t Count() const { return m_nCount; }
  LnkPointerRecord* Records() const { return m_pRecords; }

 private:
  LnkPointerRecord* m_pRecords = nullptr;
  uint32_t m_nCount = 0;
};

// Size of what a pointer type points to: 1 for "PVOID", else the size of the table's
// type named by the pointer type's type name, 0 when there is none.
uint32_t PointeeSize(const CLnkSymbolData* data, const LnkDataTypeEntry* pointerType);
