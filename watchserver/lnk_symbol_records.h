// The device-messaging protocol's own records of symbols and data types, read in
// place from an installed table (little-endian, unaligned). A record pointer is only
// handed out by the store after the record was checked (LnkCheckSymbolEntry,
// LnkCheckDataTypeEntry), so every accessor below stays inside the record.
//
// Symbol entry (LnkSymbolEntry): length, index group, index offset, size, data type
// id, flags (u32 each), name / type-name / comment lengths (u16 each), the three texts
// with their NULs, then with flag 0x8 a 16-byte type GUID, with 0x1000 attributes
// (u16 count; per attribute u8 name length, u8 value length, name, NUL, value, NUL),
// with 0x8000 a u32 of extended flags.
//
// Data-type entry (LnkDataTypeEntry): length, three carried words, size, item offset,
// data type id, flags (u32 each), name / type-name / comment lengths, dimension count,
// sub-item count (u16 each), the texts, 8 bytes per dimension {lower bound i32,
// element count u32}, the sub-items (complete data-type entries), then with flag 0x80
// a GUID, 0x200 a copy area of the type's size, 0x800 method descriptions (u16 count,
// each with its own u32 length), 0x1000 attributes, 0x2000 enum values (u16 count; per
// value u8 name length, name, NUL, value of the type's size), 0x10000000 the
// dereference copy list.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "module/messaging/hop_addr.h"

namespace lnkrec {
// Little-endian fields at a byte offset of a record.
inline uint16_t U16(const void* p, size_t at) { return HopGetU16(static_cast<const uint8_t*>(p) + at); }
inline uint32_t U32(const void* p, size_t at) { return HopGetU32(static_cast<const uint8_t*>(p) + at); }
// A value of task memory or of a file of the watch server: a number little-endian, a
// pointer or a flag as the host holds it.
template <typename T>
T Load(const uint8_t* p) {
  if constexpr (le::kWord<T>) {
    return le::Get<T>(p);
  } else {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
  }
}
template <typename T>
void Store(uint8_t* p, const T& v) {
  if constexpr (le::kWord<T>)
    le::Put<T>(p, v);
  else
    std::memcpy(p, &v, sizeof(T));
}
// Case-folding order of names (A..Z as a..z, then unsigned bytes, shorter first).
int CompareNames(const char* a, size_t aLength, const char* b, size_t bLength);
}  // namespace lnkrec

// Symbol flags.
namespace LnkSymFlag {
constexpr uint32_t Bit = 0x2;
constexpr uint32_t TypeGuid = 0x8;
constexpr uint32_t ReadOnly = 0x20;
constexpr uint32_t Attributes = 0x1000;
constexpr uint32_t Extended = 0x8000;
}  // namespace LnkSymFlag

// Data-type flags.
namespace LnkTypeFlag {
constexpr uint32_t BitType = 0x20;
constexpr uint32_t NoCount = 0x40;
constexpr uint32_t TypeGuid = 0x80;
constexpr uint32_t CopyArea = 0x200;
constexpr uint32_t Methods = 0x800;
constexpr uint32_t Attributes = 0x1000;
constexpr uint32_t EnumValues = 0x2000;
constexpr uint32_t NoRoom = 0x20000;
constexpr uint32_t ItemsNotCounted = 0x80000;
constexpr uint32_t DerefList = 0x10000000;
constexpr uint32_t SkipInCopy = 0xA0040;
}  // namespace LnkTypeFlag

constexpr uint32_t kLnkSymbolEntryHead = 30;
constexpr uint32_t kLnkDataTypeEntryHead = 42;

// One attribute {name, value} of a symbol or data-type entry.
struct LnkAttribute {
  const char* name;
  uint8_t nameLength;
  const char* value;
  uint8_t valueLength;
};

struct LnkSymbolEntry {
  uint32_t EntryLength() const { return lnkrec::U32(this, 0); }
  uint32_t IndexGroup() const { return lnkrec::U32(this, 4); }
  uint32_t IndexOffset() const { return lnkrec::U32(this, 8); }
  uint32_t Size() const { return lnkrec::U32(this, 12); }
  uint32_t DataTypeId() const { return lnkrec::U32(this, 16); }
  uint32_t Flags() const { return lnkrec::U32(this, 20); }
  uint16_t NameLength() const { return lnkrec::U16(this, 24); }
  uint16_t TypeNameLength() const { return lnkrec::U16(this, 26); }
  uint16_t CommentLength() const { return lnkrec::U16(this, 28); }
  const char* Name() const { return Bytes() + kLnkSymbolEntryHead; }
  const char* TypeName() const { return Name() + NameLength() + 1; }
  const char* Comment() const { return TypeName() + TypeNameLength() + 1; }
  // Type GUID (flag 0x8) or null.
  const uint8_t* TypeGuid() const;
  // Attribute part (its u16 count and records), null without flag 0x1000.
  const uint8_t* GetSymbolAttributes() const;
  uint32_t GetSymbolAttributeCount() const;
  // Attribute n; false at or past the count.
  bool GetSymbolAttribute(uint32_t n, LnkAttribute* out) const;
  // Extended flags (flag 0x8000), else 0.
  uint32_t ExtendedFlags() const;
  const uint8_t* Raw() const { return reinterpret_cast<const uint8_t*>(this); }

 private:
  const char* Bytes() const { return reinterpret_cast<const char*>(this); }
  size_t TextsEnd() const { return kLnkSymbolEntryHead + NameLength() + TypeNameLength() + CommentLength() + 3u; }
};

struct LnkArrayBound {
  int32_t lowerBound;
  uint32_t elementCount;
};

struct LnkDataTypeEntry {
  uint32_t EntryLength() const { return lnkrec::U32(this, 0); }
  uint32_t Size() const { return lnkrec::U32(this, 16); }
  uint32_t ItemOffset() const { return lnkrec::U32(this, 20); }
  uint32_t DataTypeId() const { return lnkrec::U32(this, 24); }
  uint32_t Flags() const { return lnkrec::U32(this, 28); }
  uint16_t NameLength() const { return lnkrec::U16(this, 32); }
  uint16_t TypeNameLength() const { return lnkrec::U16(this, 34); }
  uint16_t CommentLength() const { return lnkrec::U16(this, 36); }
  uint16_t DimensionCount() const { return lnkrec::U16(this, 38); }
  uint16_t SubItemCount() const { return lnkrec::U16(this, 40); }
  const char* Name() const { return Bytes() + kLnkDataTypeEntryHead; }
  const char* TypeName() const { return Name() + NameLength() + 1; }
  const char* Comment() const { return TypeName() + TypeNameLength() + 1; }
  LnkArrayBound Dimension(uint32_t d) const;
  // Product of the element counts (1 without dimensions), in 64 bits.
  uint64_t ElementCountProduct() const;
  // Sub-item n, or null past the count.
  const LnkDataTypeEntry* SubItem(uint32_t n) const;
  // Optional parts; null (or 0) when the type has none.
  const uint8_t* TypeGuid() const;
  uint32_t MethodCount() const;
  const uint8_t* Method(uint32_t n) const;  // its record begins with its u32 length
  uint32_t AttributeCount() const;
  bool Attribute(uint32_t n, LnkAttribute* out) const;
  // Enum part (its u16 count and values), null without flag 0x2000.
  const uint8_t* GetTypeEnumValues() const;
  uint32_t EnumCount() const;
  // Enum value n: its name and the value bytes (the type's size of them).
  bool EnumValue(uint32_t n, const char** name, const uint8_t** value) const;
  const uint8_t* Raw() const { return reinterpret_cast<const uint8_t*>(this); }

  // Offsets of the parts, computed from the checked record.
  size_t SubItemsOffset() const { return TextsEnd() + 8u * DimensionCount(); }
  size_t PartOffset(uint32_t flag) const;

 private:
  const char* Bytes() const { return reinterpret_cast<const char*>(this); }
  size_t TextsEnd() const { return kLnkDataTypeEntryHead + NameLength() + TypeNameLength() + CommentLength() + 3u; }
};

// Checks a record of at most `available` bytes: its length word, the texts with their
// NULs and every optional part lie inside it. Sub-items are checked to `depth` levels.
bool LnkCheckSymbolEntry(const uint8_t* p, uint64_t available);
bool LnkCheckDataTypeEntry(const uint8_t* p, uint64_t available, int depth = 8);

// Plain type names: size and data type id ("STRING(80)" has size 81 and id 30; an
// unknown name has size 4 and id 65). Exact, case-sensitive comparison.
uint32_t LnkPlainType_SizeOf(const char* name);
uint32_t LnkPlainType_IdFromName(const char* name);
