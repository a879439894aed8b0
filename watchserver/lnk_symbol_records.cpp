/*
 * Reads and validates the protocol's symbol and data-type records in place. The two check
 * functions walk a record part by part, bounding every offset by the record's own length word. The
 * accessors of LnkSymbolEntry and LnkDataTypeEntry recompute the same offsets without bounds
 * checks, so they rely on the record having passed its check. An optional part has no stored
 * offset: its position is found by skipping every present earlier part in the fixed flag order, so
 * each lookup re-walks those parts. The file also holds a case-folding name order and the table of
 * plain type names with their sizes and ids.
 */
#include "watchserver/lnk_symbol_records.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lnkrec {
// Only ASCII A to Z are folded, and other bytes compare unsigned. On a common prefix the shorter
// name sorts first: "ab" against "ABC" gives -1, and "Ab" against "aB" gives 0.
int CompareNames(const char* a, size_t aLength, const char* b, size_t bLength) {
  size_t n = aLength < bLength ? aLength : bLength;
  for (size_t i = 0; i < n; ++i) {
    uint8_t x = static_cast<uint8_t>(a[i]);
    uint8_t y = static_cast<uint8_t>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<uint8_t>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<uint8_t>(y + 32);
    if (x != y) return x < y ? -1 : 1;
  }
  return aLength == bLength ? 0 : (aLength < bLength ? -1 : 1);
}
}  // namespace lnkrec

namespace {
// Attribute part at `at` (u16 count, then records); returns its end or 0 when it
// leaves [0, end).
size_t AttributesEnd(const uint8_t* p, size_t at, size_t end) {
  // Returns 0 for failure, which a valid part never returns since it ends at least 2 bytes past
  // at.
  if (at + 2 > end) return 0;
  uint32_t count = lnkrec::U16(p, at);
  at += 2;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 2 > end) return 0;
    size_t n = p[at], v = p[at + 1];
    // Each record is two length bytes, name, NUL, value, NUL: name 3 and value 5 take 2+3+1+5+1 =
    // 12 bytes.
    size_t next = at + 2 + n + 1 + v + 1;
    // Both NULs are required so the name and value can be read as terminated strings.
    if (next > end || p[at + 2 + n] != 0 || p[at + 3 + n + v] != 0) return 0;
    at = next;
  }
  return at;
}

// Relies on the part having passed AttributesEnd during the record check, since it skips n records
// with no bounds checks.
bool AttributeAt(const uint8_t* part, uint32_t n, LnkAttribute* out) {
  if (part == nullptr || n >= lnkrec::U16(part, 0)) return false;
  size_t at = 2;
  for (uint32_t i = 0; i < n; ++i) at += 4u + part[at] + part[at + 1];
  out->nameLength = part[at];
  out->valueLength = part[at + 1];
  out->name = reinterpret_cast<const char*>(part + at + 2);
  out->value = out->name + out->nameLength + 1;
  return true;
}

// Checks the three texts starting at head, each followed by a NUL. For example, head 30 with
// lengths 5, 4 and 0 needs 42 bytes, with NULs at 35, 40 and 41.
bool TextsFit(const uint8_t* p, size_t head, size_t n, size_t t, size_t c, size_t end) {
  size_t texts = head + n + t + c + 3;
  if (texts > end) return false;
  return p[head + n] == 0 && p[head + n + 1 + t] == 0 && p[head + n + t + 2 + c] == 0;
}
}  // namespace

// ---- symbol entry ------------------------------------------------------------------------

const uint8_t* LnkSymbolEntry::TypeGuid() const {
  // The GUID immediately follows the texts.
  return (Flags() & LnkSymFlag::TypeGuid) != 0 ? Raw() + TextsEnd() : nullptr;
}

const uint8_t* LnkSymbolEntry::GetSymbolAttributes() const {
  if ((Flags() & LnkSymFlag::Attributes) == 0) return nullptr;
  // The attribute part follows the GUID when that is present, otherwise the texts.
  return Raw() + TextsEnd() + ((Flags() & LnkSymFlag::TypeGuid) != 0 ? 16 : 0);
}

uint32_t LnkSymbolEntry::GetSymbolAttributeCount() const {
  const uint8_t* a = GetSymbolAttributes();
  return a != nullptr ? lnkrec::U16(a, 0) : 0;
}

bool LnkSymbolEntry::GetSymbolAttribute(uint32_t n, LnkAttribute* out) const {
  return AttributeAt(GetSymbolAttributes(), n, out);
}

uint32_t LnkSymbolEntry::ExtendedFlags() const {
  if ((Flags() & LnkSymFlag::Extended) == 0) return 0;
  // The extended word lies after the GUID and, when present, the attribute part, whose end is
  // found by walking its records.
  size_t at = TextsEnd() + ((Flags() & LnkSymFlag::TypeGuid) != 0 ? 16 : 0);
  if (const uint8_t* a = GetSymbolAttributes()) at = AttributesEnd(Raw(), size_t(a - Raw()), EntryLength());
  return lnkrec::U32(this, at);
}

bool LnkCheckSymbolEntry(const uint8_t* p, uint64_t available) {
  // The head must be present before its length word can be read.
  if (available < kLnkSymbolEntryHead) return false;
  const uint64_t length = lnkrec::U32(p, 0);
  // From here on every bound is this length word, not available.
  if (length < kLnkSymbolEntryHead || length > available) return false;
  const size_t end = static_cast<size_t>(length);
  const uint32_t flags = lnkrec::U32(p, 20);
  if (!TextsFit(p, kLnkSymbolEntryHead, lnkrec::U16(p, 24), lnkrec::U16(p, 26), lnkrec::U16(p, 28), end))
    return false;
  // Optional parts are added in the order GUID, attributes, extended word; the final comparison
  // covers the extended word.
  size_t at = kLnkSymbolEntryHead + lnkrec::U16(p, 24) + lnkrec::U16(p, 26) + lnkrec::U16(p, 28) + 3u;
  if ((flags & LnkSymFlag::TypeGuid) != 0) at += 16;
  if (at > end) return false;
  if ((flags & LnkSymFlag::Attributes) != 0 && (at = AttributesEnd(p, at, end)) == 0) return false;
  if ((flags & LnkSymFlag::Extended) != 0) at += 4;
  return at <= end;
}

// ---- data-type entry -----------------------------------------------------------------------

LnkArrayBound LnkDataTypeEntry::Dimension(uint32_t d) const {
  // An index past the dimension count yields {0, 0}.
  if (d >= DimensionCount()) return {0, 0};
  // Dimensions are 8 bytes each, directly after the texts.
  size_t at = TextsEnd() + 8u * d;
  return {static_cast<int32_t>(lnkrec::U32(this, at)), lnkrec::U32(this, at + 4)};
}

uint64_t LnkDataTypeEntry::ElementCountProduct() const {
  uint64_t product = 1;
  for (uint32_t d = 0; d < DimensionCount(); ++d) {
    product *= Dimension(d).elementCount;
    // A product past 32 bits is capped at 2^32: counts 100000 and 100000 give 10^10, which returns
    // 4294967296.
    if (product > UINT32_MAX) return uint64_t(UINT32_MAX) + 1;  // never wraps
  }
  return product;
}

const LnkDataTypeEntry* LnkDataTypeEntry::SubItem(uint32_t n) const {
  if (n >= SubItemCount()) return nullptr;
  size_t at = SubItemsOffset();
  // Each sub-item begins with its own u32 length, so skipping n items adds n length words.
  for (uint32_t i = 0; i < n; ++i) at += lnkrec::U32(this, at);
  return reinterpret_cast<const LnkDataTypeEntry*>(Raw() + at);
}

// Parts follow the sub-items in the fixed order GUID, copy area, methods, attributes, enum values,
// dereference copy list. The walk returns where the requested part starts, skipping only the
// earlier parts whose flags are set. Any flag not named here runs through to the offset of the
// dereference copy list.
size_t LnkDataTypeEntry::PartOffset(uint32_t flag) const {
  const uint32_t flags = Flags();
  size_t at = SubItemsOffset();
  for (uint32_t i = 0; i < SubItemCount(); ++i) at += lnkrec::U32(this, at);
  if (flag == LnkTypeFlag::TypeGuid) return at;
  if ((flags & LnkTypeFlag::TypeGuid) != 0) at += 16;
  if (flag == LnkTypeFlag::CopyArea) return at;
  // The copy area is exactly the type's size in bytes.
  if ((flags & LnkTypeFlag::CopyArea) != 0) at += Size();
  if (flag == LnkTypeFlag::Methods) return at;
  if ((flags & LnkTypeFlag::Methods) != 0) {
    uint32_t count = lnkrec::U16(this, at);
    at += 2;
    for (uint32_t i = 0; i < count; ++i) at += lnkrec::U32(this, at);
  }
  if (flag == LnkTypeFlag::Attributes) return at;
  if ((flags & LnkTypeFlag::Attributes) != 0) at = AttributesEnd(Raw(), at, EntryLength());
  if (flag == LnkTypeFlag::EnumValues) return at;
  if ((flags & LnkTypeFlag::EnumValues) != 0) {
    uint32_t count = lnkrec::U16(this, at);
    at += 2;
    // An enum value takes a length byte, the name, a NUL and Size() value bytes: name 3 with size
    // 2 takes 1+3+1+2 = 7.
    for (uint32_t i = 0; i < count; ++i) at += 1u + Raw()[at] + 1u + Size();
  }
  return at;  // the dereference copy list
}

const uint8_t* LnkDataTypeEntry::TypeGuid() const {
  return (Flags() & LnkTypeFlag::TypeGuid) != 0 ? Raw() + PartOffset(LnkTypeFlag::TypeGuid) : nullptr;
}

uint32_t LnkDataTypeEntry::MethodCount() const {
  return (Flags() & LnkTypeFlag::Methods) != 0 ? lnkrec::U16(this, PartOffset(LnkTypeFlag::Methods)) : 0;
}

const uint8_t* LnkDataTypeEntry::Method(uint32_t n) const {
  if (n >= MethodCount()) return nullptr;
  // The +2 skips the method count. Each method record starts with its own u32 length.
  size_t at = PartOffset(LnkTypeFlag::Methods) + 2;
  for (uint32_t i = 0; i < n; ++i) at += lnkrec::U32(this, at);
  return Raw() + at;
}

uint32_t LnkDataTypeEntry::AttributeCount() const {
  return (Flags() & LnkTypeFlag::Attributes) != 0 ? lnkrec::U16(this, PartOffset(LnkTypeFlag::Attributes)) : 0;
}

bool LnkDataTypeEntry::Attribute(uint32_t n, LnkAttribute* out) const {
  if ((Flags() & LnkTypeFlag::Attributes) == 0) return false;
  return AttributeAt(Raw() + PartOffset(LnkTypeFlag::Attributes), n, out);
}

const uint8_t* LnkDataTypeEntry::GetTypeEnumValues() const {
  return (Flags() & LnkTypeFlag::EnumValues) != 0 ? Raw() + PartOffset(LnkTypeFlag::EnumValues) : nullptr;
}

uint32_t LnkDataTypeEntry::EnumCount() const {
  const uint8_t* e = GetTypeEnumValues();
  return e != nullptr ? lnkrec::U16(e, 0) : 0;
}

bool LnkDataTypeEntry::EnumValue(uint32_t n, const char** name, const uint8_t** value) const {
  const uint8_t* e = GetTypeEnumValues();
  if (e == nullptr || n >= lnkrec::U16(e, 0)) return false;
  size_t at = 2;
  // Steps over earlier values with the same record size as PartOffset.
  for (uint32_t i = 0; i < n; ++i) at += 1u + e[at] + 1u + Size();
  *name = reinterpret_cast<const char*>(e + at + 1);
  *value = e + at + 1 + e[at] + 1;
  return true;
}

// Method description: length, word, slot, return size, return alignment, a word, a
// 16-byte GUID, return type id, call flags, name / return-type / comment lengths,
// parameter count, the texts, then the parameter records (each with its u32 length).
namespace {
// Text lengths sit at offsets 48, 50 and 52 and the parameter count at 54, all within this fixed
// head.
constexpr size_t kMethodHead = 56;
constexpr size_t kParamHead = 44;

bool MethodFits(const uint8_t* p, size_t end) {
  if (end < kMethodHead) return false;
  size_t length = lnkrec::U32(p, 0);
  if (length < kMethodHead || length > end) return false;
  if (!TextsFit(p, kMethodHead, lnkrec::U16(p, 48), lnkrec::U16(p, 50), lnkrec::U16(p, 52), length)) return false;
  size_t at = kMethodHead + lnkrec::U16(p, 48) + lnkrec::U16(p, 50) + lnkrec::U16(p, 52) + 3u;
  uint32_t params = lnkrec::U16(p, 54);
  for (uint32_t i = 0; i < params; ++i) {
    // Each parameter record needs room for its head, and its length must be at least the head
    // size. It must also fit the remaining bytes, written as length - at so the sum cannot
    // overflow.
    if (at + kParamHead > length) return false;
    size_t n = lnkrec::U32(p, at);
    if (n < kParamHead || n > length - at) return false;
    at += n;
  }
  return true;
}
}  // namespace

bool LnkCheckDataTypeEntry(const uint8_t* p, uint64_t available, int depth) {
  // depth bounds the recursion into sub-items: with the default 8, an entry nested eight levels
  // below the top fails.
  if (depth <= 0 || available < kLnkDataTypeEntryHead) return false;
  const uint64_t length = lnkrec::U32(p, 0);
  if (length < kLnkDataTypeEntryHead || length > available) return false;
  const size_t end = static_cast<size_t>(length);
  const uint32_t flags = lnkrec::U32(p, 28);
  const uint32_t size = lnkrec::U32(p, 16);
  if (!TextsFit(p, kLnkDataTypeEntryHead, lnkrec::U16(p, 32), lnkrec::U16(p, 34), lnkrec::U16(p, 36), end))
    return false;
  size_t at = kLnkDataTypeEntryHead + lnkrec::U16(p, 32) + lnkrec::U16(p, 34) + lnkrec::U16(p, 36) + 3u;
  at += 8u * lnkrec::U16(p, 38);
  if (at > end) return false;
  const uint32_t subItems = lnkrec::U16(p, 40);
  for (uint32_t i = 0; i < subItems; ++i) {
    // Each sub-item is checked against the remaining bytes before its length word advances at, so
    // at never passes end.
    if (!LnkCheckDataTypeEntry(p + at, end - at, depth - 1)) return false;
    at += lnkrec::U32(p, at);
  }
  if ((flags & LnkTypeFlag::TypeGuid) != 0) at += 16;
  if (at > end) return false;
  if ((flags & LnkTypeFlag::CopyArea) != 0) {
    // Compared as size > end - at so that a huge size cannot overflow the sum.
    if (size > end - at) return false;
    at += size;
  }
  if ((flags & LnkTypeFlag::Methods) != 0) {
    if (at + 2 > end) return false;
    uint32_t count = lnkrec::U16(p, at);
    at += 2;
    for (uint32_t i = 0; i < count; ++i) {
      // MethodFits has already bounded the length word used to advance.
      if (!MethodFits(p + at, end - at)) return false;
      at += lnkrec::U32(p, at);
    }
  }
  if ((flags & LnkTypeFlag::Attributes) != 0 && (at = AttributesEnd(p, at, end)) == 0) return false;
  if ((flags & LnkTypeFlag::EnumValues) != 0) {
    if (at + 2 > end) return false;
    uint32_t count = lnkrec::U16(p, at);
    at += 2;
    for (uint32_t i = 0; i < count; ++i) {
      if (at + 1 > end) return false;
      // Summed in 64 bits. The name's NUL must sit right after its bytes.
      uint64_t next = uint64_t(at) + 1 + p[at] + 1 + size;
      if (next > end || p[at + 1 + p[at]] != 0) return false;
      at = static_cast<size_t>(next);
    }
  }
  if ((flags & LnkTypeFlag::DerefList) != 0) {
    if ((flags & 0x1000000) != 0) {  // run of 6-byte records with bit 31 set, closed by one more
      for (;;) {
        if (at + 6 > end) return false;
        bool more = (lnkrec::U32(p, at) & 0x80000000u) != 0;
        at += 6;
        if (!more) break;
      }
    }
    // With flag bit 0x80000000 a 4-byte word is skipped, then a u16 record count must fit with 16
    // bytes per record before end.
    if ((flags & 0x80000000u) != 0) at += 4;
    if (at + 2 > end) return false;
    uint64_t records = lnkrec::U16(p, at);
    if (uint64_t(at) + 2 + 16 * records > end) return false;
  }
  return at <= end;
}

// ---- plain type names ----------------------------------------------------------------------

namespace {
struct PlainType {
  const char* name;
  uint32_t size;
  uint32_t id;
};
// Searched in order by exact, case-sensitive match. Several names share an id and size.
constexpr PlainType kPlainTypes[] = {
    {"BOOL", 1, 33},  {"BYTE", 1, 17},  {"USINT", 1, 17}, {"SINT", 1, 16},   {"WORD", 2, 18},
    {"UINT", 2, 18},  {"INT", 2, 2},    {"DWORD", 4, 19}, {"UDINT", 4, 19},  {"DINT", 4, 3},
    {"REAL", 4, 4},   {"LWORD", 8, 21}, {"ULINT", 8, 21}, {"LINT", 8, 20},   {"LREAL", 8, 5},
    {"LTIME", 8, 65}, {"STRING", 81, 30}, {"WSTRING", 162, 31}};

// "STRING(n)" / "WSTRING(n)" read as their number with the format; false when the text
// is not one. A negative number is no length, and one past INT32_MAX would come back
// wrapped from %d, so both are refused.
bool ReadLength(const char* name, const char* format, uint64_t* n) {
  int value = -1;
  // The literal prefix in the format must match, so "WSTRING(5)" fails "STRING(%d)".
  if (std::sscanf(name, format, &value) != 1 || value < 0) return false;
  const char* digits = std::strchr(name, '(');
  // Digits are reread after the parenthesis and must equal what %d produced; "STRING(80)" reads 80
  // both ways and passes.
  if (digits == nullptr || std::strtoll(digits + 1, nullptr, 10) != value) return false;
  *n = uint64_t(value);
  return true;
}
}  // namespace

uint32_t LnkPlainType_SizeOf(const char* name) {
  // A null name gets size 4, the same as an unknown name.
  if (name == nullptr) return 4;
  for (const auto& t : kPlainTypes)
    if (std::strcmp(name, t.name) == 0) return t.size;
  // "STRING(n)" is at least 9 characters long, so shorter names skip parsing.
  if (std::strlen(name) >= 9) {
    uint64_t n = 0;
    // STRING(n) takes n+1 bytes, so "STRING(80)" gives 81, matching plain STRING.
    if (ReadLength(name, "STRING(%d)", &n)) return static_cast<uint32_t>(n + 1);
    // WSTRING(n) takes 2n+2 bytes: "WSTRING(80)" gives 162. At n = INT32_MAX the size would be
    // 2^32, which fails the check and falls back to 4.
    if (ReadLength(name, "WSTRING(%d)", &n) && 2 * n + 2 <= UINT32_MAX) return static_cast<uint32_t>(2 * n + 2);
  }
  return 4;
}

uint32_t LnkPlainType_IdFromName(const char* name) {
  if (name == nullptr) return 65;
  for (const auto& t : kPlainTypes)
    if (std::strcmp(name, t.name) == 0) return t.id;
  // After the exact table, any name beginning with STRING, such as "STRING(20)", gets id 30. Names
  // beginning with WSTRING never match this prefix.
  if (std::strncmp(name, "STRING", 6) == 0) return 30;
  if (std::strncmp(name, "WSTRING", 7) == 0) return 31;
  return 65;
}
