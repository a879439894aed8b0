#include "watchserver/lnk_pointer_records.h"

#include <cstring>

#include "module/base/mx_alloc.h"
#include "watchserver/lnk_persistent_image.h"
#include "watchserver/lnk_symbol_data.h"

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

// Counts (out == null) or writes the records; walks are bounded like the image's.
class PointerWalker {
 public:
  PointerWalker(const CLnkSymbolData* data, LnkPointerRecord* out) : m_data(data), m_out(out) {}

  void Symbols() {
    for (uint32_t i = 0; i < m_data->SymbolCount() && m_ok; ++i) {
      const LnkSymbolEntry* s = m_data->SymbolAt(i)->symbol;
      const LnkDataTypeEntry* t = m_data->FindDataType(s->TypeName(), s->TypeNameLength());
      if ((s->ExtendedFlags() & LnkPointerFlag::Symbol) != 0 && t != nullptr) {
        if (t->DimensionCount() != 0) {
          Array(t, 0, s->IndexGroup(), s->IndexOffset(), 0);
        } else {
          Add(s->IndexGroup(), s->IndexOffset(), LnkPointeeSize(m_data, t));
        }
      } else if (t != nullptr && (t->Flags() & LnkPointerFlag::Item) != 0) {
        Type(t, s->IndexGroup(), s->IndexOffset(), 0);
      }
    }
  }
  bool ok() const { return m_ok; }
  uint64_t count() const { return m_count; }

 private:
  const LnkDataTypeEntry* Named(const LnkDataTypeEntry* t) const {
    return t->TypeNameLength() != 0 ? m_data->FindDataType(t->TypeName(), t->TypeNameLength()) : nullptr;
  }
  void Type(const LnkDataTypeEntry* t, uint32_t group, uint64_t offset, int depth) {
    if (!Step(depth)) return;
    if (t->DimensionCount() != 0) {
      Array(t, 0, group, offset, depth + 1);
      return;
    }
    if (t->SubItemCount() == 0) {
      if (NamesPointer(t)) Add(group, offset, LnkPointeeSize(m_data, t));
      return;
    }
    for (uint32_t i = 0; i < t->SubItemCount() && Step(depth); ++i) {
      const LnkDataTypeEntry* m = t->SubItem(i);
      if (m == nullptr || (m->Flags() & LnkPersistFlag::Skipped) != 0) continue;
      const LnkDataTypeEntry* mt = Named(m);
      const uint64_t at = offset + m->ItemOffset();
      if ((m->Flags() & LnkPointerFlag::Item) != 0) {
        if (mt == nullptr) continue;
        if (mt->DimensionCount() != 0) {
          Array(mt, 0, group, at, depth + 1);
        } else {
          Add(group, at, LnkPointeeSize(m_data, mt));
        }
      } else if (mt != nullptr && (mt->Flags() & LnkPointerFlag::Item) != 0) {
        Type(mt, group, at, depth + 1);
      }
    }
  }
  void Array(const LnkDataTypeEntry* t, uint32_t d, uint32_t group, uint64_t offset, int depth) {
    if (!Step(depth) || d >= t->DimensionCount()) return;
    // The stride of dimension d: the type's size over the element counts up to d.
    uint64_t stride = t->Size();
    for (uint32_t k = 0; k <= d; ++k)
      if (t->Dimension(k).elementCount != 0) stride /= t->Dimension(k).elementCount;
    const uint32_t n = t->Dimension(d).elementCount;
    const bool last = d + 1 == t->DimensionCount();
    const LnkDataTypeEntry* element = last ? Named(t) : nullptr;
    if (last && (element == nullptr || !MayHoldPointers(element))) return;  // no element would add a record
    for (uint32_t i = 0; i < n && m_ok; ++i) {
      if (!last) {
        Array(t, d + 1, group, offset + i * stride, depth + 1);
      } else {
        Type(element, group, offset + i * stride, depth + 1);
      }
    }
  }
  // Whether the walk of a type can find a pointer variable: a pointer type itself, a
  // member marked as one, a member of a type that holds some, or an array.
  bool MayHoldPointers(const LnkDataTypeEntry* t) {
    if (t->DimensionCount() != 0) return true;
    if (t->SubItemCount() == 0) return NamesPointer(t);
    for (uint32_t i = 0; i < t->SubItemCount() && Step(0); ++i) {  // counted like the walk
      const LnkDataTypeEntry* m = t->SubItem(i);
      if (m == nullptr || (m->Flags() & LnkPersistFlag::Skipped) != 0) continue;
      if ((m->Flags() & LnkPointerFlag::Item) != 0) return true;
      const LnkDataTypeEntry* mt = Named(m);
      if (mt != nullptr && (mt->Flags() & LnkPointerFlag::Item) != 0) return true;
    }
    return false;
  }
  bool Step(int depth) {
    if (depth > kLnkImageMaxDepth) return false;
    if (++m_steps > kLnkImageMaxSteps) m_ok = false;
    return m_ok;
  }
  void Add(uint32_t group, uint64_t offset, uint32_t pointeeSize) {
    if (offset > UINT32_MAX || m_count + 1 > kLnkImageMaxRecords) {
      m_ok = false;
      return;
    }
    if (m_out != nullptr) {
      LnkPointerRecord& r = m_out[m_count];
      std::memset(&r, 0, sizeof(r));
      r.group = group;
      r.offset = uint32_t(offset);
      r.pointeeSize = pointeeSize;
    }
    ++m_count;
  }

  const CLnkSymbolData* m_data;
  LnkPointerRecord* m_out;
  uint64_t m_count = 0;
  uint64_t m_steps = 0;
  bool m_ok = true;
};
}  // namespace

uint32_t LnkPointeeSize(const CLnkSymbolData* data, const LnkDataTypeEntry* t) {
  if (t->NameLength() == 5 && std::memcmp(t->Name(), "PVOID", 5) == 0) return 1;
  if (t->TypeNameLength() == 0) return 0;
  const LnkDataTypeEntry* pointee = data->FindDataType(t->TypeName(), t->TypeNameLength());
  return pointee != nullptr ? pointee->Size() : 0;
}

CLnkPointerRecords* CLnkPointerRecords::Build(const CLnkSymbolData* data) {
  PointerWalker count(data, nullptr);
  count.Symbols();
  if (!count.ok() || count.count() == 0) return nullptr;
  CLnkPointerRecords* records = MxNew<CLnkPointerRecords>();
  if (records == nullptr) return nullptr;
  records->m_pRecords = static_cast<LnkPointerRecord*>(ModuleMemAlloc(count.count() * sizeof(LnkPointerRecord)));
  if (records->m_pRecords == nullptr) {
    MxDelete(records);
    return nullptr;
  }
  PointerWalker fill(data, records->m_pRecords);
  fill.Symbols();
  records->m_nCount = uint32_t(fill.count());
  return records;
}

CLnkPointerRecords::~CLnkPointerRecords() { ModuleMemFree(m_pRecords); }
