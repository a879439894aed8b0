// The walk over an installed table that finds variables marked by a flag: marked
// symbols, marked members, and the members and array elements of types that hold some.
// A walker derives from LnkSymbolWalk<Walker, Record> (the base calls it back) and says
//   static uint32_t SymbolFlags(const LnkSymbolEntry*);  // the word the symbol flag is in
//   static constexpr uint32_t kSymbolFlag, kItemFlag;  // symbol: marked; member: marked, type: holds some
//   void Marked(const LnkDataTypeEntry* t, uint32_t group, uint64_t offset, int depth);
//       // a marked symbol or member of type t (null when the table lacks it)
//   void Leaf(const LnkDataTypeEntry* t, uint32_t group, uint64_t offset);  // a type without members
//   bool LeafMayHold(const LnkDataTypeEntry* t);  // whether Leaf of t could add a record
//   void Array(const LnkDataTypeEntry* t, uint32_t group, uint64_t offset, int depth);
// and writes its records through Take. The same walker counts (no output) and fills, so
// the count and the records always agree. Steps and depth are bounded by the image's
// limits: a hostile table must not make the walk run away.
#pragma once
#include <cstdint>

#include "module/base/mx_alloc.h"
#include "watchserver/lnk_persistent_image.h"
#include "watchserver/lnk_symbol_data.h"

template <class Walker, class Record>
class LnkSymbolWalk {
 public:
  using RecordType = Record;
  LnkSymbolWalk(const CLnkSymbolData* data, Record* out) : m_data(data), m_out(out) {}

  void Symbols() {
    for (uint32_t i = 0; i < m_data->SymbolCount() && m_ok; ++i) {
      const LnkSymbolEntry* s = m_data->SymbolAt(i)->symbol;
      const LnkDataTypeEntry* t = m_data->FindDataType(s->TypeName(), s->TypeNameLength());
      if ((Walker::SymbolFlags(s) & Walker::kSymbolFlag) != 0) {
        self().Marked(t, s->IndexGroup(), s->IndexOffset(), 0);
      } else if (t != nullptr && (t->Flags() & Walker::kItemFlag) != 0) {
        Type(t, s->IndexGroup(), s->IndexOffset(), 0);
      }
    }
  }
  bool ok() const { return m_ok; }
  uint64_t count() const { return m_count; }

 protected:
  Walker& self() { return *static_cast<Walker*>(this); }

  // The table's type named by t's type name, null when none.
  const LnkDataTypeEntry* Named(const LnkDataTypeEntry* t) const {
    return t->TypeNameLength() != 0 ? m_data->FindDataType(t->TypeName(), t->TypeNameLength()) : nullptr;
  }

  void Type(const LnkDataTypeEntry* t, uint32_t group, uint64_t offset, int depth) {
    if (!Step(depth)) return;
    if (t->DimensionCount() != 0) {
      self().Array(t, group, offset, depth + 1);
      return;
    }
    if (t->SubItemCount() == 0) {
      self().Leaf(t, group, offset);
      return;
    }
    for (uint32_t i = 0; i < t->SubItemCount() && Step(depth); ++i) {
      const LnkDataTypeEntry* m = t->SubItem(i);
      if (m == nullptr || (m->Flags() & LnkPersistFlag::Skipped) != 0) continue;
      const LnkDataTypeEntry* mt = Named(m);
      const uint64_t at = offset + m->ItemOffset();
      if ((m->Flags() & Walker::kItemFlag) != 0) {
        self().Marked(mt, group, at, depth + 1);
      } else if (mt != nullptr && (mt->Flags() & Walker::kItemFlag) != 0) {
        Type(mt, group, at, depth + 1);
      }
    }
  }

  // Whether the walk of t can add a record: an array (decided per element by its own
  // walk), a leaf the walker would record, a marked member or a member of a type that
  // holds some. Lets an array skip elements that would add nothing.
  bool MayHold(const LnkDataTypeEntry* t) {
    if (t->DimensionCount() != 0) return true;
    if (t->SubItemCount() == 0) return self().LeafMayHold(t);
    for (uint32_t i = 0; i < t->SubItemCount() && Step(0); ++i) {  // counted like the walk
      const LnkDataTypeEntry* m = t->SubItem(i);
      if (m == nullptr || (m->Flags() & LnkPersistFlag::Skipped) != 0) continue;
      if ((m->Flags() & Walker::kItemFlag) != 0) return true;
      const LnkDataTypeEntry* mt = Named(m);
      if (mt != nullptr && (mt->Flags() & Walker::kItemFlag) != 0) return true;
    }
    return false;
  }

  // Every type and element visited counts: elements that add no record would not be
  // bounded by the record limit alone.
  bool Step(int depth) {
    if (!m_ok || depth > kLnkImageMaxDepth) return false;
    if (++m_steps > kLnkImageMaxSteps) m_ok = false;
    return m_ok;
  }

  // Room for one more record at {group, offset}: the record to write in the fill pass,
  // null in the count pass and when the record would pass the limits (the walk stops).
  Record* Take(uint64_t offset) {
    if (offset > UINT32_MAX || m_count + 1 > kLnkImageMaxRecords) {
      m_ok = false;
      return nullptr;
    }
    Record* r = m_out != nullptr ? &m_out[m_count] : nullptr;
    ++m_count;
    return r;
  }

  const CLnkSymbolData* m_data;
  bool m_ok = true;

 private:
  Record* m_out;
  uint64_t m_count = 0;
  uint64_t m_steps = 0;
};

// Counts the records with one walk, then creates the owner with an array of that many
// and fills it with a second walk. Null when there is no record, the walk passed the
// limits, or memory runs out.
template <class Walker, class Owner>
Owner* LnkBuildFromWalk(const CLnkSymbolData* data, typename Walker::RecordType* Owner::*records,
                        uint32_t Owner::*count) {
  using Record = typename Walker::RecordType;
  Walker counting(data, nullptr);
  counting.Symbols();
  if (!counting.ok() || counting.count() == 0) return nullptr;
  Owner* owner = MxNew<Owner>();
  if (owner == nullptr) return nullptr;
  owner->*records = static_cast<Record*>(ModuleMemAlloc(counting.count() * sizeof(Record)));
  if (owner->*records == nullptr) {
    MxDelete(owner);
    return nullptr;
  }
  Walker filling(data, owner->*records);
  filling.Symbols();
  owner->*count = uint32_t(filling.count());
  return owner;
}
