#include "watchserver/lnk_pointer_records.h"

#include <cstring>

#include "watchserver/lnk_symbol_walk.h"

namespace {
bool BeginsWith(const char* text, uint32_t length, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(text, prefix, n) == 0;
}

bool NamesPointer(const LnkDataTypeEntry* t) {
  return BeginsWith(t->Name(), t->NameLength(), "POINTER TO ") ||
         BeginsWith(t->Name(), t->NameLength(), "REFERENCE TO ") ||
         (t->NameLength() == 5 && std::memcmp(t->Name(), "PVOID", 5) == 0);
}

// Pointer variables: symbols with the extended flag, marked members, and leaves whose
// type names a pointer; arrays are walked dimension by dimension.
class PointerWalker : public LnkSymbolWalk<PointerWalker, LnkPointerRecord> {
 public:
  using LnkSymbolWalk::LnkSymbolWalk;
  static uint32_t SymbolFlags(const LnkSymbolEntry* s) { return s->ExtendedFlags(); }
  static constexpr uint32_t kSymbolFlag = LnkPointerFlag::Symbol;
  static constexpr uint32_t kItemFlag = LnkPointerFlag::Item;

  void Marked(const LnkDataTypeEntry* t, uint32_t group, uint64_t offset, int depth) {
    if (t == nullptr) return;  // nothing to point at
    if (t->DimensionCount() != 0) {
      Array(t, group, offset, depth);
    } else {
      Add(group, offset, t);
    }
  }
  void Leaf(const LnkDataTypeEntry* t, uint32_t group, uint64_t offset) {
    if (NamesPointer(t)) Add(group, offset, t);
  }
  bool LeafMayHold(const LnkDataTypeEntry* t) { return NamesPointer(t); }
  void Array(const LnkDataTypeEntry* t, uint32_t group, uint64_t offset, int depth) {
    CollectPointerArray(t, 0, group, offset, depth);
  }

 private:
  void CollectPointerArray(const LnkDataTypeEntry* t, uint32_t d, uint32_t group, uint64_t offset, int depth) {
    if (!Step(depth) || d >= t->DimensionCount()) return;
    // The stride of dimension d: the type's size over the element counts up to d.
    uint64_t stride = t->Size();
    for (uint32_t k = 0; k <= d; ++k)
      if (t->Dimension(k).elementCount != 0) stride /= t->Dimension(k).elementCount;
    const uint32_t n = t->Dimension(d).elementCount;
    const bool last = d + 1 == t->DimensionCount();
    const LnkDataTypeEntry* element = last ? Named(t) : nullptr;
    if (last && (element == nullptr || !MayHold(element))) return;  // no element would add a record
    for (uint32_t i = 0; i < n && m_ok; ++i) {
      if (!last) {
        CollectPointerArray(t, d + 1, group, offset + i * stride, depth + 1);
      } else {
        Type(element, group, offset + i * stride, depth + 1);
      }
    }
  }
  void Add(uint32_t group, uint64_t offset, const LnkDataTypeEntry* pointerType) {
    LnkPointerRecord* r = Take(offset);
    if (r == nullptr) return;
    std::memset(r, 0, sizeof(*r));
    r->group = group;
    r->offset = uint32_t(offset);
    r->pointeeSize = PointeeSize(m_data, pointerType);
  }
};
}  // namespace

uint32_t PointeeSize(const CLnkSymbolData* data, const LnkDataTypeEntry* t) {
  if (t->NameLength() == 5 && std::memcmp(t->Name(), "PVOID", 5) == 0) return 1;
  if (t->TypeNameLength() == 0) return 0;
  const LnkDataTypeEntry* pointee = data->FindDataType(t->TypeName(), t->TypeNameLength());
  return pointee != nullptr ? pointee->Size() : 0;
}

CLnkPointerRecords* CLnkPointerRecords::Build(const CLnkSymbolData* data) {
  return LnkBuildFromWalk<PointerWalker>(data, &CLnkPointerRecords::m_pRecords, &CLnkPointerRecords::m_nCount);
}

CLnkPointerRecords* CLnkPointerRecords::CopyOf(const CLnkPointerRecords& records) {
  CLnkPointerRecords* copy = MxNew<CLnkPointerRecords>();
  if (copy == nullptr) return nullptr;
  copy->m_pRecords = static_cast<LnkPointerRecord*>(ModuleMemAlloc(size_t(records.m_nCount) * sizeof(LnkPointerRecord)));
  if (copy->m_pRecords == nullptr) {
    MxDelete(copy);
    return nullptr;
  }
  std::memcpy(copy->m_pRecords, records.m_pRecords, size_t(records.m_nCount) * sizeof(LnkPointerRecord));
  copy->m_nCount = records.m_nCount;
  return copy;
}

CLnkPointerRecords::~CLnkPointerRecords() { ModuleMemFree(m_pRecords); }
