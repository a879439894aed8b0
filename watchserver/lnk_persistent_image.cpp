// The walks over symbols and data types that size and fill the persistent-data image.
// One walker serves both passes (without an image it only counts), so the count and
// the records always agree.
#include "watchserver/lnk_persistent_image.h"

#include <cstring>

#include "module/base/mx_alloc.h"
#include "module/base/mx_format.h"
#include "module/messaging/hop_addr.h"
#include "watchserver/lnk_symbol_data.h"
#include "watchserver/lnk_symbol_walk.h"

uint64_t LnkImageRecordLength(uint32_t nameLength, uint32_t valueSize, bool hasValue, bool guid) {
  uint64_t length = kLnkImageRecordHead + ((uint64_t(nameLength) + 4) & ~3ull);
  if (hasValue) length += (uint64_t(valueSize) + 3) & ~3ull;
  if (guid) length += 16;
  return length;
}

namespace {

bool StartsWith(const char* text, size_t length, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(text, prefix, n) == 0;
}

class ImageWalker {
 public:
  ImageWalker(const CLnkSymbolData* data, uint8_t* image, LnkImageAddress* addresses)
      : m_data(data), m_image(image), m_addresses(addresses) {}

  void Symbols() {
    for (uint32_t i = 0; i < m_data->SymbolCount() && m_ok; ++i) {
      const LnkSymbolEntry* s = m_data->SymbolAt(i)->symbol;
      const LnkDataTypeEntry* type = m_data->FindDataType(s->TypeName(), s->TypeNameLength());
      const bool bits = (s->Flags() & LnkSymFlag::Bit) != 0;
      if ((s->Flags() & LnkPersistFlag::Symbol) != 0) {
        uint16_t flags = 0;
        if ((s->Flags() & LnkSymFlag::TypeGuid) != 0) flags |= LnkImageFlag::Guid;
        if ((s->Flags() & LnkPersistFlag::SymbolNoRestore) != 0) flags |= LnkImageFlag::NotRestored;
        // A symbol's value area holds at least one byte. A single bit has size 0; a
        // run of bits takes the bytes that its bits fill from bit 0 on.
        const uint32_t runBits = bits && s->Size() > 1 ? s->Size() : 0;
        const uint32_t size = runBits != 0 ? (uint32_t(uint64_t(runBits) + 7) / 8) : bits ? 0 : s->Size();
        Record(0, flags, s->Name(), s->NameLength(), nullptr, 0, size, size != 0 ? size : 1,
               s->TypeGuid(), s->IndexGroup(), s->IndexOffset());
        if (m_addresses != nullptr && m_ok) m_addresses[m_records - 1].bits = runBits;
      } else if (type != nullptr && (type->Flags() & LnkPersistFlag::Member) != 0) {
        Record(0, LnkImageFlag::NoValue, s->Name(), s->NameLength(), nullptr, 0, 0, 0, nullptr, 0, 0);
        BuildPersistentType(0, type, s->IndexGroup(), s->IndexOffset(), 0);
      }
    }
  }

  bool ok() const { return m_ok; }
  uint64_t records() const { return m_records; }
  uint64_t bytes() const { return m_bytes; }

 private:
  void BuildPersistentType(uint32_t level, const LnkDataTypeEntry* t, uint32_t group, uint64_t offset, int depth) {
    if (!m_ok || depth > kLnkImageMaxDepth) return;
    if (t->DimensionCount() != 0) {
      char text[kTextMax];
      text[0] = '[';
      BuildPersistentArray(level + 1, text, 1, t, 0, group, offset, depth + 1);
      return;
    }
    if (t->SubItemCount() == 0) {
      if (t->TypeNameLength() == 0 || StartsWith(t->TypeName(), t->TypeNameLength(), "POINTER TO ") ||
          StartsWith(t->TypeName(), t->TypeNameLength(), "REFERENCE TO "))
        return;
      const LnkDataTypeEntry* base = m_data->FindDataType(t->TypeName(), t->TypeNameLength());
      if (base != nullptr && base != t) BuildPersistentType(level, base, group, offset, depth + 1);
      return;
    }
    for (uint32_t i = 0; i < t->SubItemCount() && m_ok; ++i) {
      const LnkDataTypeEntry* m = t->SubItem(i);
      if (m == nullptr || (m->Flags() & LnkPersistFlag::Skipped) != 0) continue;
      const uint64_t at = offset + m->ItemOffset();
      if ((m->Flags() & LnkPersistFlag::Member) != 0) {
        uint16_t flags = 0;
        const uint8_t* guid = nullptr;
        if ((m->Flags() & LnkPersistFlag::MemberGuid) != 0 && (guid = m->TypeGuid()) != nullptr)
          flags |= LnkImageFlag::Guid;
        if ((m->Flags() & LnkPersistFlag::MemberNoRestore) != 0) flags |= LnkImageFlag::NotRestored;
        Record(level + 1, flags, ".", 1, m->Name(), m->NameLength(), m->Size(), m->Size(), guid, group, at);
        continue;
      }
      const LnkDataTypeEntry* mt = m->TypeNameLength() != 0 ? m_data->FindDataType(m->TypeName(), m->TypeNameLength())
                                                          : nullptr;
      if (mt == nullptr || (mt->Flags() & LnkPersistFlag::Member) == 0) continue;
      Record(level + 1, LnkImageFlag::NoValue, ".", 1, m->Name(), m->NameLength(), 0, 0, nullptr, 0, 0);
      BuildPersistentType(level + 1, mt, group, at, depth + 1);
    }
  }

  void BuildPersistentArray(uint32_t level, char* text, size_t textLength, const LnkDataTypeEntry* t, uint32_t d,
                            uint32_t group, uint64_t offset, int depth) {
    uint64_t divisor = 1;
    for (uint32_t k = 0; k <= d; ++k) {
      const uint32_t n = t->Dimension(k).elementCount;
      if (n != 0) divisor *= n;
    }
    const uint64_t stride = t->Size() / divisor;
    const LnkArrayBound bound = t->Dimension(d);
    const bool last = d + 1 == t->DimensionCount();
    // An empty inner dimension means no elements at all: walking the outer ones would
    // only spend time. Every index step counts against a budget, so that a table whose
    // arrays describe billions of elements cannot hold the walk up.
    for (uint32_t k = d; k < t->DimensionCount(); ++k)
      if (t->Dimension(k).elementCount == 0) return;
    for (uint32_t i = 0; i < bound.elementCount && m_ok; ++i) {
      if (++m_steps > kLnkImageMaxSteps) {
        m_ok = false;
        return;
      }
      char number[24];
      const int n = FormatString(number, sizeof number, "%ld", long(int64_t(bound.lowerBound) + i));
      if (n <= 0 || textLength + size_t(n) + 2 > kTextMax) {
        m_ok = false;  // an index text this long has no place in a record
        return;
      }
      std::memcpy(text + textLength, number, size_t(n));
      size_t length = textLength + size_t(n);
      const uint64_t at = offset + uint64_t(i) * stride;
      if (last) {
        text[length++] = ']';
        Record(level, LnkImageFlag::NoValue, text, length, nullptr, 0, 0, 0, nullptr, 0, 0);
        const LnkDataTypeEntry* element =
            t->TypeNameLength() != 0 ? m_data->FindDataType(t->TypeName(), t->TypeNameLength()) : nullptr;
        if (element != nullptr) BuildPersistentType(level, element, group, at, depth + 1);
      } else {
        text[length++] = ',';
        BuildPersistentArray(level, text, length, t, d + 1, group, at, depth + 1);
      }
    }
  }

  // Writes (or counts) one record; the name is a + b.
  void Record(uint32_t level, uint16_t flags, const char* a, size_t aLength, const char* b, size_t bLength,
              uint32_t valueSize, uint32_t valueArea, const uint8_t* guid, uint32_t group, uint64_t offset) {
    const uint64_t nameLength = uint64_t(aLength) + bLength;
    const bool hasValue = (flags & LnkImageFlag::NoValue) == 0;
    if (nameLength > 0xFFFF || level > LnkImageFlag::LevelMask || offset > UINT32_MAX) {
      m_ok = false;
      return;
    }
    const uint64_t length =
        LnkImageRecordLength(uint32_t(nameLength), valueArea, hasValue, (flags & LnkImageFlag::Guid) != 0);
    if (m_records + 1 > kLnkImageMaxRecords || m_bytes + length > kLnkImageMaxBytes) {
      m_ok = false;
      return;
    }
    if (m_image != nullptr) {
      uint8_t* r = m_image + m_bytes;
      std::memset(r, 0, length);
      HopPutU32(r, uint32_t(length));
      HopPutU32(r + 4, hasValue ? valueSize : 0);
      HopPutU16(r + 8, uint16_t(flags | level));
      HopPutU16(r + 10, uint16_t(nameLength));
      std::memcpy(r + kLnkImageRecordHead, a, aLength);
      if (bLength != 0) std::memcpy(r + kLnkImageRecordHead + aLength, b, bLength);
      if ((flags & LnkImageFlag::Guid) != 0 && guid != nullptr)
        std::memcpy(r + length - 16, guid, 16);
      LnkImageAddress& e = m_addresses[m_records];
      e.group = hasValue ? group : 0;
      e.offset = hasValue ? uint32_t(offset) : 0;
      e.cached = nullptr;
      e.bits = 0;
    }
    ++m_records;
    m_bytes += length;
  }

  static constexpr size_t kTextMax = 512;
  const CLnkSymbolData* m_data;
  uint8_t* m_image;
  LnkImageAddress* m_addresses;
  uint64_t m_records = 0;
  uint64_t m_bytes = 0;
  uint64_t m_steps = 0;
  bool m_ok = true;
};

}  // namespace

CLnkPersistentImage* CLnkPersistentImage::Build(const CLnkSymbolData* data) {
  ImageWalker count(data, nullptr, nullptr);
  count.Symbols();
  if (!count.ok() || count.records() == 0) return nullptr;
  CLnkPersistentImage* image = MxNew<CLnkPersistentImage>();
  if (image == nullptr) return nullptr;
  const uint64_t tableAt = (count.bytes() + 7) & ~7ull;  // the address table is pointer-aligned
  const uint64_t total = tableAt + count.records() * sizeof(LnkImageAddress);
  image->m_pImage = static_cast<uint8_t*>(ModuleMemAlloc(total));
  if (image->m_pImage == nullptr) {
    MxDelete(image);
    return nullptr;
  }
  image->m_pAddresses = reinterpret_cast<LnkImageAddress*>(image->m_pImage + tableAt);
  ImageWalker fill(data, image->m_pImage, image->m_pAddresses);
  fill.Symbols();
  image->m_nRecords = uint32_t(fill.records());
  image->m_nBytes = uint32_t(fill.bytes());
  return image;
}

CLnkPersistentImage::~CLnkPersistentImage() { ModuleMemFree(m_pImage); }

// ---- interface list ---------------------------------------------------------------------

namespace {
constexpr uint32_t kSymInterface = 0x10;
constexpr uint32_t kItemInterface = 0x400;

// Interface pointers: marked symbols and members, whole arrays of them included; a
// leaf type holds none, and arrays are walked element by element over all dimensions.
class InterfaceWalker : public LnkSymbolWalk<InterfaceWalker, LnkInterfaceEntry> {
 public:
  using LnkSymbolWalk::LnkSymbolWalk;
  static uint32_t SymbolFlags(const LnkSymbolEntry* s) { return s->Flags(); }
  static constexpr uint32_t kSymbolFlag = kSymInterface;
  static constexpr uint32_t kItemFlag = kItemInterface;

  void Marked(const LnkDataTypeEntry* t, uint32_t group, uint64_t offset, int depth) {
    if (t == nullptr || t->DimensionCount() == 0) {
      Add(group, offset);
    } else {
      Array(t, group, offset, depth);
    }
  }
  void Leaf(const LnkDataTypeEntry*, uint32_t, uint64_t) {}
  bool LeafMayHold(const LnkDataTypeEntry*) { return false; }
  void Array(const LnkDataTypeEntry* t, uint32_t group, uint64_t offset, int depth) {
    if (!Step(depth)) return;
    const LnkDataTypeEntry* element = Named(t);
    if (element != nullptr && element->NameLength() >= 11 && std::memcmp(element->Name(), "POINTER TO ", 11) == 0) return;
    const uint64_t elements = t->ElementCountProduct();
    if (elements == 0) return;
    const uint64_t size = t->Size() / elements;
    const bool walk = element != nullptr && (element->DimensionCount() != 0 || element->SubItemCount() != 0);
    if (walk && !MayHold(element)) return;  // no element would add an entry
    for (uint64_t i = 0; i < elements && m_ok; ++i) {
      if (walk) {
        Type(element, group, offset + i * size, depth + 1);
      } else {
        Add(group, offset + i * size);
      }
    }
  }

 private:
  void Add(uint32_t group, uint64_t offset) {
    if (LnkInterfaceEntry* e = Take(offset)) *e = {group, uint32_t(offset)};
  }
};
}  // namespace

CLnkInterfaceList* CLnkInterfaceList::Build(const CLnkSymbolData* data) {
  return LnkBuildFromWalk<InterfaceWalker>(data, &CLnkInterfaceList::m_pEntries, &CLnkInterfaceList::m_nCount);
}

CLnkInterfaceList::~CLnkInterfaceList() { ModuleMemFree(m_pEntries); }
