/*
 * Builds a name-sorted index over a downloaded symbol table and data-type table, then answers
 * lookups against it. Create runs Build, which copies both tables into one buffer, walks their
 * records by length, gives larger types sorted sub-item and method tables, and sorts the type and
 * symbol indexes by name; the image, interface list and pointer records are then built from the
 * loaded data. AssignHandles numbers the symbols and reuses the handle indexes of a previous table
 * by name. Name lookups bisect the sorted arrays, while address lookups scan symbols and descend
 * into members and array elements up to a depth limit.
 */
#include "watchserver/lnk_symbol_data.h"

#include "watchserver/lnk_merged_blocks.h"
#include "watchserver/lnk_persistent_image.h"
#include "watchserver/lnk_pointer_records.h"

#include <algorithm>
#include <new>

#include "module/base/mx_alloc.h"
#include "module/messaging/hop_addr.h"
#include "watchserver/lnk_method_call.h"

namespace {
constexpr int kMaxTypeDepth = 16;  // nesting of types through member and element names
// Bounds how many rename hops LookupDataTypeByName and FindDataTypeThroughAliases follow, so a
// ring of aliases still ends.
constexpr int kMaxAliasSteps = 32;

// Does nothing when no sink is given; the result of the format call is deliberately ignored.
void LogError(CLnkLogSink* log, const char* text) {
  if (log != nullptr) MxIgnore(LnkLogFmt(log, kLnkLogError, "%s", text), "nowhere else to log to");
}

// Returns zeroed memory, or null on failure. Callers rely on the zeroing: AssignHandles treats a
// null slot as a free handle index.
template <typename T>
T* AllocArray(uint64_t count) {
  // An empty table still gets one element, so a null result always means failure and never an
  // empty count.
  if (count == 0) count = 1;
  // Refuses a count before the multiplication can wrap. The extra halving also keeps the byte
  // count well below SIZE_MAX.
  if (count > SIZE_MAX / sizeof(T) / 2) return nullptr;
  void* p = ModuleMemAlloc(static_cast<size_t>(count * sizeof(T)));
  if (p != nullptr) std::memset(p, 0, static_cast<size_t>(count * sizeof(T)));
  return static_cast<T*>(p);
}

// Three-way name compare between a type entry and a plain name; a negative result means the entry
// sorts first.
int CompareEntryName(const LnkDataTypeEntry* t, const char* name, size_t length) {
  return lnkrec::CompareNames(t->Name(), t->NameLength(), name, length);
}
}  // namespace

// Returns null if allocation or Build fails. Otherwise it returns the loaded table with its helper
// objects attached.
CLnkSymbolData* CLnkSymbolData::Create(const uint8_t* header, const uint8_t* symbols, const uint8_t* types,
                                       CLnkLogSink* log) {
  CLnkSymbolData* data = MxNew<CLnkSymbolData>();
  if (data == nullptr) return nullptr;
  if (!data->Build(header, symbols, types, log)) {
    LogError(log, "CLnkWatchServerR0::AllocSymbolData, failed!");
    MxDelete(data);
    return nullptr;
  }
  // Without memory for it the table goes in without its image.
  data->m_pImage = CLnkPersistentImage::Build(data);
  // These builders run only after Build has succeeded, because they read the finished, sorted
  // indexes.
  data->m_pInterfaces = CLnkInterfaceList::Build(data);
  data->m_pPointers = CLnkPointerRecords::Build(data);
  return data;
}

// fetch_sub returns the count before the decrement, so 1 means this was the last reference.
// acq_rel makes other threads' earlier writes visible before the delete.
void CLnkSymbolData::Release() {
  if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) MxDelete(this);
}

CLnkSymbolData::~CLnkSymbolData() {
  m_pools.FreeOwnedRecords();
  // Pool 0 is not handed back; only pools from index 1 on go to the give-back callback, and only
  // when one is set.
  for (uint32_t i = 1; i < kLnkDynPools; ++i)
    if (m_pools.PoolMemory(i) != nullptr && m_giveBack != nullptr) m_giveBack(m_giveBackContext, m_pools.PoolMemory(i));
  ModuleMemFree(m_pTables);
  ModuleMemFree(m_pSymbols);
  ModuleMemFree(m_pTypes);
  ModuleMemFree(m_ppSubItemTables);
  ModuleMemFree(m_ppMethodTables);
  ModuleMemFree(m_ppHandleTable);
  MxDelete(m_pImage);
  MxDelete(m_pInterfaces);
  MxDelete(m_pPointers);
  MxDelete(m_pMoves);
  MxDelete(m_pMerged);
}

// Takes ownership of the move records and deletes any set earlier.
void CLnkSymbolData::SetPointerMoves(CLnkPointerRecords* moves) {
  MxDelete(m_pMoves);
  m_pMoves = moves;
}

bool CLnkSymbolData::Build(const uint8_t* header, const uint8_t* symbols, const uint8_t* types, CLnkLogSink* log) {
  namespace H = LnkDownloadHead;
  m_nSymbols = lnkrec::U32(header, H::SymbolCount);
  m_nSymbolBytes = lnkrec::U32(header, H::SymbolBytes);
  m_nTypes = lnkrec::U32(header, H::TypeCount);
  m_nTypeBytes = lnkrec::U32(header, H::TypeBytes);
  m_nDynSymbolPools = lnkrec::U32(header, H::DynamicCount);
  m_nWordA = lnkrec::U32(header, H::WordA);
  const uint32_t flags = lnkrec::U32(header, H::Flags);
  // Bit 0 of the header flags is the online-change flag, and bits 1 to 6 become m_nFlags (0 to
  // 63).
  m_bOnlineChange = (flags & 1) != 0;
  m_nFlags = (flags >> 1) & 0x3F;
  m_nNameVersion = lnkrec::U32(header, H::NameVersion);
  std::memcpy(m_identifier, header + H::Identifier, 16);
  // Compressed tables are not served; counts that no table of these bytes can hold
  // are refused before anything is sized by them.
  if (lnkrec::U32(header, H::ExpandedSymbolBytes) != 0 || lnkrec::U32(header, H::ExpandedTypeBytes) != 0) return false;
  if (m_nSymbols > kLnkMaxStaticSymbols || m_nDynSymbolPools > kLnkMaxDynamicSymbols) return false;
  // Each record needs at least its head plus 3 bytes, so a count too large for the byte size is
  // refused. The product is taken in 64 bits so it cannot wrap.
  if (uint64_t(m_nSymbols) * (kLnkSymbolEntryHead + 3) > m_nSymbolBytes) return false;
  if (uint64_t(m_nTypes) * (kLnkDataTypeEntryHead + 3) > m_nTypeBytes) return false;
  // Symbols come first and types follow directly in the same buffer.
  const uint64_t tableBytes = uint64_t(m_nSymbolBytes) + m_nTypeBytes;

  m_pTables = AllocArray<uint8_t>(tableBytes);
  m_pSymbols = AllocArray<LnkSymbolIndexEntry>(m_nSymbols);
  m_pTypes = AllocArray<LnkTypeIndexEntry>(m_nTypes);
  // On failure the object is deleted by Create, and the destructor frees whatever parts were
  // already allocated.
  if (m_pTables == nullptr || m_pSymbols == nullptr || m_pTypes == nullptr) return false;
  if (m_nSymbolBytes != 0) std::memcpy(m_pTables, symbols, m_nSymbolBytes);
  if (m_nTypeBytes != 0) std::memcpy(m_pTables + m_nSymbolBytes, types, m_nTypeBytes);
  m_pSymbolTable = m_pTables;
  m_pTypeTable = m_pTables + m_nSymbolBytes;

  // Data types, walked by their length words.
  uint64_t offset = 0;
  uint64_t sortedSubItems = 0;
  // Each record is checked against the bytes that remain before its length word is trusted for the
  // next step.
  for (uint32_t i = 0; i < m_nTypes; ++i) {
    if (offset >= m_nTypeBytes || !LnkCheckDataTypeEntry(m_pTypeTable + offset, m_nTypeBytes - offset)) {
      LogError(log, "CLnkWatchServerR0::AllocSymbolData, offs > m_nDataTSize!");
      return false;
    }
    auto type = reinterpret_cast<const LnkDataTypeEntry*>(m_pTypeTable + offset);
    m_pTypes[i].type = type;
    // Only types with four or more sub-items get a sorted table; their counts are summed to size
    // one shared array.
    if (type->SubItemCount() >= 4) sortedSubItems += type->SubItemCount();
    offset += type->EntryLength();
  }
  // Bytes left over after the counted records mean the header and the table disagree, so the load
  // is refused.
  if (offset != m_nTypeBytes) {
    LogError(log, "CLnkWatchServerR0::AllocSymbolData, offs != m_nDataTSize!");
    return false;
  }
  // Sorted sub-item tables of the larger structures; each sub-item learns its place.
  if (sortedSubItems != 0) {
    m_ppSubItemTables = AllocArray<const LnkDataTypeEntry*>(sortedSubItems);
    if (m_ppSubItemTables == nullptr) return false;
    const LnkDataTypeEntry** next = m_ppSubItemTables;
    for (uint32_t i = 0; i < m_nTypes; ++i) {
      const LnkDataTypeEntry* type = m_pTypes[i].type;
      uint32_t n = type->SubItemCount();
      if (n < 4) continue;
      // Name order with address as tie-break makes the order deterministic. The pointers stay
      // inside this object's copy of the table.
      for (uint32_t k = 0; k < n; ++k) next[k] = type->SubItem(k);
      std::sort(next, next + n, [](const LnkDataTypeEntry* a, const LnkDataTypeEntry* b) {
        int c = lnkrec::CompareNames(a->Name(), a->NameLength(), b->Name(), b->NameLength());
        return c != 0 ? c < 0 : a < b;
      });
      for (uint32_t k = 0; k < n; ++k) {
        // Writes each sub-item's sorted position into its own record (a 16-bit value at byte 8).
        // This changes the copied table, not the download.
        HopPutU16(const_cast<uint8_t*>(next[k]->Raw()) + 8, static_cast<uint16_t>(k));
      }
      // Each type keeps its own slice of the shared array, and next moves past it.
      m_pTypes[i].sortedSubItems = next;
      next += n;
    }
  }
  // Sorted method tables of the types with 4 or more methods.
  uint64_t sortedMethods = 0;
  for (uint32_t i = 0; i < m_nTypes; ++i) {
    const uint32_t n = m_pTypes[i].type->MethodCount();
    // Counts above 0xFFFF are left out because methodCount is 16 bits; such types fall back to the
    // linear search in FindMethod.
    if (n >= 4 && n <= 0xFFFF) sortedMethods += n;
  }
  if (sortedMethods != 0) {
    m_ppMethodTables = AllocArray<const uint8_t*>(sortedMethods);
    if (m_ppMethodTables == nullptr) return false;
    const uint8_t** next = m_ppMethodTables;
    for (uint32_t i = 0; i < m_nTypes; ++i) {
      const LnkDataTypeEntry* type = m_pTypes[i].type;
      const uint32_t n = type->MethodCount();
      if (n < 4 || n > 0xFFFF) continue;
      const uint8_t* p = type->Method(0);  // records checked above, each begins with its length
      // Method records lie back to back, and each starts with its 32-bit length, which gives the
      // step to the next one.
      for (uint32_t k = 0; k < n; ++k, p += lnkrec::U32(p, 0)) next[k] = p;
      std::sort(next, next + n, [](const uint8_t* a, const uint8_t* b) {
        const LnkMethodView ma{a}, mb{b};
        int c = lnkrec::CompareNames(ma.Name(), ma.NameLength(), mb.Name(), mb.NameLength());
        return c != 0 ? c < 0 : a < b;
      });
      m_pTypes[i].methodCount = static_cast<uint16_t>(n);
      m_pTypes[i].sortedMethods = next;
      next += n;
    }
  }
  // The lookups bisect, so both indexes are kept in name order whatever order the
  // download had (equal names keep their download order).
  std::sort(m_pTypes, m_pTypes + m_nTypes, [](const LnkTypeIndexEntry& a, const LnkTypeIndexEntry& b) {
    int c = lnkrec::CompareNames(a.type->Name(), a.type->NameLength(), b.type->Name(), b.type->NameLength());
    return c != 0 ? c < 0 : a.type < b.type;
  });

  offset = 0;
  for (uint32_t i = 0; i < m_nSymbols; ++i) {
    if (offset >= m_nSymbolBytes || !LnkCheckSymbolEntry(m_pSymbolTable + offset, m_nSymbolBytes - offset)) {
      LogError(log, "CLnkWatchServerR0::AllocSymbolData, offs > m_nSymSize!");
      return false;
    }
    auto symbol = reinterpret_cast<const LnkSymbolEntry*>(m_pSymbolTable + offset);
    m_pSymbols[i].symbol = symbol;
    // The types are already sorted, so this lookup can bisect. The type is null when the name is
    // not in the type table.
    m_pSymbols[i].type = LookupDataTypeByName(symbol->TypeName(), symbol->TypeNameLength(), false);
    offset += symbol->EntryLength();
  }
  if (offset != m_nSymbolBytes) {
    LogError(log, "CLnkWatchServerR0::AllocSymbolData, offs != m_nSymSize!");
    return false;
  }
  std::sort(m_pSymbols, m_pSymbols + m_nSymbols, [](const LnkSymbolIndexEntry& a, const LnkSymbolIndexEntry& b) {
    int c = lnkrec::CompareNames(a.symbol->Name(), a.symbol->NameLength(), b.symbol->Name(),
                                 b.symbol->NameLength());
    return c != 0 ? c < 0 : a.symbol < b.symbol;
  });
  // Pool 0 is sized from the header's dynamic count; m_bLoaded is set only after every step has
  // succeeded.
  if (!m_pools.InitPool0(m_nDynSymbolPools, 0)) return false;
  m_bLoaded = true;
  return true;
}

// A handle is the prefix in the top byte and the index below it; for example, prefix 0x03 with
// index 5 gives 0x03000005.
bool CLnkSymbolData::AssignHandles(uint8_t prefix, const CLnkSymbolData* previous, uint32_t* counter) {
  // Room for every old handle index kept plus every new one.
  uint64_t size = uint64_t(*counter) + m_nSymbols;
  // The new table must also cover every index the previous table handed out, so a reused old index
  // always fits.
  if (previous != nullptr && previous->m_nHandleTable > size) size = previous->m_nHandleTable;
  if (size > kLnkMaxStaticSymbols + 1ull) return false;
  LnkSymbolIndexEntry** table = AllocArray<LnkSymbolIndexEntry*>(size);
  if (table == nullptr) return false;
  for (uint32_t i = 0; i < m_nSymbols; ++i) {
    LnkSymbolIndexEntry& e = m_pSymbols[i];
    uint32_t index = UINT32_MAX;
    if (previous != nullptr) {
      const LnkSymbolIndexEntry* old = previous->FindSymbol(e.symbol->Name(), e.symbol->NameLength());
      // A symbol known by name in the previous table keeps its old index, taken from the low 23
      // bits of its handle.
      if (old != nullptr && old->handle != 0) index = old->handle & 0x7FFFFF;
      if (index != UINT32_MAX && table[index] != nullptr) index = UINT32_MAX;  // a duplicate name
    }
    if (index == UINT32_MAX) {
      // Once the counter is exhausted, the new table is dropped and the old m_ppHandleTable stays
      // in place.
      if (*counter > kLnkMaxStaticSymbols) {
        ModuleMemFree(table);
        return false;
      }
      index = (*counter)++;
    }
    e.handle = (uint32_t(prefix) << 24) | index;
    table[index] = &e;
  }
  // The old table is replaced only after every symbol has a handle.
  ModuleMemFree(m_ppHandleTable);
  m_nPrefix = prefix;
  m_pools.SetPrefix(prefix);
  m_ppHandleTable = table;
  m_nHandleTable = static_cast<uint32_t>(size);
  return true;
}

// ---- lookups ------------------------------------------------------------------------------

LnkSymbolIndexEntry* CLnkSymbolData::FindSymbol(const char* name, size_t length) const {
  LnkSymbolIndexEntry* first = m_pSymbols;
  LnkSymbolIndexEntry* last = m_pSymbols + m_nSymbols;
  // The comparator ignores the dummy value 0 and finds the first entry whose name is not less than
  // name. Among equal names it returns the earliest one.
  auto it = std::lower_bound(first, last, 0, [&](const LnkSymbolIndexEntry& e, int) {
    return lnkrec::CompareNames(e.symbol->Name(), e.symbol->NameLength(), name, length) < 0;
  });
  if (it == last || lnkrec::CompareNames(it->symbol->Name(), it->symbol->NameLength(), name, length) != 0)
    return nullptr;
  return it;
}

const LnkSymbolEntry* CLnkSymbolData::FindSymbolByName(const char* name, size_t length, bool partial) const {
  if (const LnkSymbolIndexEntry* e = FindSymbol(name, length)) return e->symbol;
  if (!partial) return nullptr;
  // Tries each prefix that ends just before a separator, shortest first. For example, "MAIN.x[2]"
  // tries "MAIN", then "MAIN.x", and returns the first symbol found.
  for (size_t cut = 0; cut < length; ++cut) {
    char c = name[cut];
    if (c != '.' && c != '[' && c != '^' && c != '#' && c != '<') continue;
    if (const LnkSymbolIndexEntry* e = FindSymbol(name, cut)) return e->symbol;
  }
  return nullptr;
}

const uint8_t* CLnkSymbolData::FindMethod(const LnkDataTypeEntry* type, const char* name, size_t length) const {
  if (type == nullptr) return nullptr;
  // Types with fewer than four methods have no sorted table, so no index lookup is done for them.
  const LnkTypeIndexEntry* e =
      type->MethodCount() >= 4 ? LookupDataTypeByName(type->Name(), type->NameLength(), false) : nullptr;
  // Another type with the same name may come first in the index, so the entry must point at this
  // very type; otherwise the linear search is used.
  if (e == nullptr || e->type != type || e->sortedMethods == nullptr) return LnkFindMethod(type, name, length);
  const uint8_t* const* first = e->sortedMethods;
  const uint8_t* const* last = first + e->methodCount;
  auto it = std::lower_bound(first, last, 0, [&](const uint8_t* m, int) {
    const LnkMethodView v{m};
    return lnkrec::CompareNames(v.Name(), v.NameLength(), name, length) < 0;
  });
  if (it == last) return nullptr;
  const LnkMethodView v{*it};
  return lnkrec::CompareNames(v.Name(), v.NameLength(), name, length) == 0 ? *it : nullptr;
}

const LnkDataTypeEntry* CLnkSymbolData::FindSubItem(const LnkDataTypeEntry* type, const char* name,
                                                    size_t length) const {
  if (type == nullptr) return nullptr;
  const uint32_t n = type->SubItemCount();
  const LnkTypeIndexEntry* e = n >= 4 ? LookupDataTypeByName(type->Name(), type->NameLength(), false) : nullptr;
  // With fewer than four items, or without this type's sorted table, the items are compared one by
  // one in declaration order.
  if (e == nullptr || e->type != type || e->sortedSubItems == nullptr) {
    for (uint32_t k = 0; k < n; ++k) {
      const LnkDataTypeEntry* item = type->SubItem(k);
      if (lnkrec::CompareNames(item->Name(), item->NameLength(), name, length) == 0) return item;
    }
    return nullptr;
  }
  const LnkDataTypeEntry* const* first = e->sortedSubItems;
  const LnkDataTypeEntry* const* last = first + n;
  auto it = std::lower_bound(first, last, 0, [&](const LnkDataTypeEntry* item, int) {
    return lnkrec::CompareNames(item->Name(), item->NameLength(), name, length) < 0;
  });
  return it != last && lnkrec::CompareNames((*it)->Name(), (*it)->NameLength(), name, length) == 0 ? *it : nullptr;
}

const LnkTypeIndexEntry* CLnkSymbolData::LookupDataTypeByName(const char* name, size_t length, bool aliases) const {
  const LnkTypeIndexEntry* first = m_pTypes;
  const LnkTypeIndexEntry* last = m_pTypes + m_nTypes;
  auto find = [&](const char* n, size_t l) -> const LnkTypeIndexEntry* {
    auto it = std::lower_bound(first, last, 0, [&](const LnkTypeIndexEntry& e, int) {
      return CompareEntryName(e.type, n, l) < 0;
    });
    return it != last && CompareEntryName(it->type, n, l) == 0 ? it : nullptr;
  };
  const LnkTypeIndexEntry* found = find(name, length);
  if (!aliases) return found;
  // A type with no dimensions, no sub-items and a type name is treated as a rename. It is followed
  // only while the target has the same size, and stops at a self-reference.
  for (int step = 0; found != nullptr && step < kMaxAliasSteps; ++step) {
    const LnkDataTypeEntry* t = found->type;
    if (t->DimensionCount() != 0 || t->SubItemCount() != 0 || t->TypeNameLength() == 0) break;
    const LnkTypeIndexEntry* next = find(t->TypeName(), t->TypeNameLength());
    if (next == nullptr || next == found || next->type->Size() != t->Size()) break;
    found = next;
  }
  return found;
}

const LnkDataTypeEntry* CLnkSymbolData::FindDataType(const char* name, size_t length) const {
  const LnkTypeIndexEntry* e = LookupDataTypeByName(name, length, false);
  return e != nullptr ? e->type : nullptr;
}

const LnkDataTypeEntry* CLnkSymbolData::FindDataTypeThroughAliases(const char* name, size_t length) const {
  const LnkDataTypeEntry* t = FindDataType(name, length);
  // Unlike the aliased lookup above, this also stops at enum types and does not compare sizes. A
  // missing rename target yields null.
  for (int step = 0; t != nullptr; ++step) {
    if (t->TypeNameLength() == 0 || t->DimensionCount() != 0 || t->SubItemCount() != 0 ||
        (t->Flags() & LnkTypeFlag::EnumValues) != 0)
      return t;
    if (step == kMaxAliasSteps) return nullptr;  // a ring of renames names no type
    t = FindDataType(t->TypeName(), t->TypeNameLength());
  }
  return nullptr;
}

const LnkDataTypeEntry* CLnkSymbolData::FindDataTypeByAddress(uint32_t group, uint32_t offset, uint32_t value,
                                                              bool itemOffset) const {
  // Scans in name order and considers only the first symbol whose byte range [IndexOffset,
  // IndexOffset+Size) holds offset; a group of 0 matches any group.
  for (uint32_t i = 0; i < m_nSymbols; ++i) {
    const LnkSymbolEntry* s = m_pSymbols[i].symbol;
    if (group != 0 && s->IndexGroup() != group) continue;
    if (offset < s->IndexOffset() || uint64_t(offset) >= uint64_t(s->IndexOffset()) + s->Size()) continue;
    const LnkDataTypeEntry* type = FindDataType(s->TypeName(), s->TypeNameLength());
    if (type == nullptr) return nullptr;
    if (!itemOffset && s->Size() == value) return type;
    if (itemOffset && type->ItemOffset() == value) return type;
    // Descends only when the symbol is larger than the wanted value. For example, a symbol at 100
    // of size 40 queried at 108 for value 4 searches its type at offset 8.
    if (s->Size() > value) return FindSubItemTypeByOffset(type, offset - s->IndexOffset(), value, itemOffset);
    return nullptr;
  }
  return nullptr;
}

const LnkDataTypeEntry* CLnkSymbolData::FindSubItemTypeByOffset(const LnkDataTypeEntry* type, uint32_t offset,
                                                                uint32_t value, bool itemOffset, int depth) const {
  if (type == nullptr || depth > kMaxTypeDepth || type->Size() == 0) return nullptr;
  // An element whose size (or item offset) is below value cannot contain it; a larger one is
  // searched again from its start.
  auto candidate = [&](const LnkDataTypeEntry* t) -> const LnkDataTypeEntry* {
    uint32_t word = itemOffset ? t->ItemOffset() : t->Size();
    if (word == value) return t;
    if (word < value) return nullptr;
    return FindSubItemTypeByOffset(t, 0, value, itemOffset, depth + 1);
  };
  if (type->DimensionCount() == 0) {
    for (uint32_t k = 0; k < type->SubItemCount(); ++k) {
      const LnkDataTypeEntry* item = type->SubItem(k);
      // Items flagged NoRoom are skipped, so they can never match an offset.
      if ((item->Flags() & LnkTypeFlag::NoRoom) != 0) continue;
      const LnkDataTypeEntry* itemType = FindDataType(item->TypeName(), item->TypeNameLength());
      const LnkDataTypeEntry* view = itemType != nullptr ? itemType : item;
      // An item starting exactly at offset matches directly. Otherwise only its named type is
      // searched, and an item whose type is unknown gives null.
      if (item->ItemOffset() == offset) {
        if ((itemOffset ? item->ItemOffset() : item->Size()) == value) return item;
        return itemType != nullptr ? candidate(view) : nullptr;
      }
      if (offset > item->ItemOffset() && uint64_t(offset) < uint64_t(item->ItemOffset()) + item->Size())
        return FindSubItemTypeByOffset(view, offset - item->ItemOffset(), value, itemOffset, depth + 1);
    }
    return nullptr;
  }
  const uint64_t product = type->ElementCountProduct();
  if (product == 0) return nullptr;
  // The element size is the total size divided by the product of the counts; for example, size 40
  // with 10 elements gives 4.
  const uint64_t elementSize = type->Size() / product;
  if (elementSize == 0) return nullptr;
  const LnkDataTypeEntry* element = FindDataType(type->TypeName(), type->TypeNameLength());
  if (element == nullptr) return nullptr;
  const uint32_t rest = static_cast<uint32_t>(offset % elementSize);
  // Continuing that example, offset 9 leaves 1 and is searched inside the element, while offset 8
  // falls on an element start and tests the element itself.
  if (rest != 0) return FindSubItemTypeByOffset(element, rest, value, itemOffset, depth + 1);
  return candidate(element);
}

uint32_t CLnkSymbolData::GetTypeSizeByName(const char* name) const {
  const LnkDataTypeEntry* t = FindDataType(name, std::strlen(name));
  // Names that are not in the table fall back to the plain-type size; name must be NUL-terminated.
  return t != nullptr ? t->Size() : LnkPlainType_SizeOf(name);
}

uint64_t CLnkSymbolData::CountTypeItems(const LnkDataTypeEntry* type, int depth) const {
  // A null type counts as one leaf, and passing the depth limit counts as nothing.
  if (type == nullptr) return 1;
  if (depth > kMaxTypeDepth) return 0;
  uint64_t count;
  if (type->DimensionCount() != 0) {
    const LnkDataTypeEntry* element = FindDataType(type->TypeName(), type->TypeNameLength());
    uint64_t each = element == nullptr ? 1
                    : (element->Flags() & LnkTypeFlag::ItemsNotCounted) != 0 ? 0
                                                                               : CountTypeItems(element, depth + 1);
    // The per-element count is multiplied by the elements. For example, 3 elements of a struct
    // with two plain members gives 6.
    count = each * type->ElementCountProduct();
  } else if (type->SubItemCount() != 0) {
    count = 0;
    for (uint32_t k = 0; k < type->SubItemCount(); ++k) {
      const LnkDataTypeEntry* item = type->SubItem(k);
      // Items flagged SkipInCopy add nothing, and an item with an unknown type counts as one leaf.
      if ((item->Flags() & LnkTypeFlag::SkipInCopy) != 0) continue;
      const LnkDataTypeEntry* itemType = FindDataType(item->TypeName(), item->TypeNameLength());
      if (itemType == nullptr) {
        count += 1;
      } else if ((itemType->Flags() & LnkTypeFlag::ItemsNotCounted) == 0) {
        count += CountTypeItems(itemType, depth + 1);
      }
      if (count > UINT32_MAX) break;
    }
  } else {
    count = 1;
  }
  // The result is clamped to UINT32_MAX; the loop above also stops early once the sum passes it.
  return count > UINT32_MAX ? UINT32_MAX : count;
}

uint64_t CLnkSymbolData::GetArrayTypeSize(const char* name, uint32_t* openDims) const {
  const LnkDataTypeEntry* type = FindDataType(name, std::strlen(name));
  if (type == nullptr) return 0;
  const LnkDataTypeEntry* element = FindDataType(type->TypeName(), type->TypeNameLength());
  if (element == nullptr) return 0;
  // The element size is multiplied by each nonzero dimension count; for example, size 4 with
  // dimensions 10 and 0 gives 40.
  uint64_t size = element->Size();
  for (uint32_t d = 0; d < type->DimensionCount(); ++d) {
    uint32_t n = type->Dimension(d).elementCount;
    if (n == 0) {
      // Zero-count dimensions are open: they are counted into *openDims, which is incremented and
      // never reset, and they do not change size.
      if (openDims != nullptr) ++*openDims;
      continue;
    }
    size *= n;
    // A size beyond 32 bits is reported as 0, the same as an unknown type.
    if (size > UINT32_MAX) return 0;
  }
  return size;
}
