/*
 * Merges separately added blocks of symbols and data types into the installed symbol table. A
 * block is checked (head, table bytes, each record) and copied into a CLnkMergedBlocks list keyed
 * by the caller's pointer. The base tables and every kept block are then laid end to end into new
 * symbol and type tables under a fresh download header. The resulting CLnkSymbolData has its
 * duplicate type names collapsed and is switched in. Add, remove and replace all go through
 * PerformSymbolOnlineChange, and AddSymData first installs an empty table when none is installed.
 */
#include "watchserver/lnk_merged_blocks.h"

#include <algorithm>
#include <cstring>

#include "module/base/mx_alloc.h"
#include "module/messaging/hop_addr.h"
#include "watchserver/lnk_watch_server.h"

namespace {
// Flag bit of a type entry; entries carrying it sort after the others of their name and are logged
// as incomplete.
constexpr uint32_t kIncompleteType = 0x4000000;
// Returned when a block fails its checks or the merged view cannot be created.
constexpr MxResult kCheckFailed = MxResult::FromWord(0x80004005u);

void LogError(CLnkLogSink* log, const char* text) {
  if (log != nullptr) MxIgnore(LnkLogFmt(log, kLnkLogError, "%s", text), "nowhere else to log to");
}

// Walks `count` records of a table by their length words; false (logged) when a record
// does not hold together or the lengths do not add up to the table's bytes.
template <typename Check, typename Length>
bool WalkTable(const uint8_t* table, uint32_t bytes, uint32_t count, CLnkLogSink* log, const char* past,
               const char* mismatch, Check check, Length length) {
  // A 64-bit offset cannot wrap while adding record lengths. Example: bytes 100, count 2, lengths
  // 60 and 40 give offset 100 and pass; a second length of 30 gives 90 and logs the mismatch.
  uint64_t offset = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The check gets only the bytes left, so it can reject a record that runs past the table; more
    // records than bytes stops at offset >= bytes.
    if (offset >= bytes || !check(table + offset, bytes - offset)) {
      LogError(log, past);
      return false;
    }
    offset += length(table + offset);
  }
  // After `count` records, bytes left over or overrun fail as well.
  if (offset != bytes) {
    LogError(log, mismatch);
    return false;
  }
  return true;
}

// The checks of a block to merge: head, table bytes within the block, every record.
bool CheckBlock(const uint8_t* block, uint32_t length, CLnkLogSink* log) {
  using namespace LnkMergedHead;
  // Testing length >= Size first keeps `length - Size` from underflowing; failures of the head are
  // not logged.
  if (block == nullptr || length < Size) return false;
  const uint32_t symbolBytes = HopGetU32(block + SymbolBytes);
  const uint32_t typeBytes = HopGetU32(block + TypeBytes);
  // The sum is widened so two large byte counts cannot wrap past the bound.
  if (uint64_t(symbolBytes) + typeBytes > length - Size) return false;
  const uint8_t* symbols = block + Size;
  // In a block the type table follows the symbol table; the types are walked first, and && skips
  // the symbols when they fail.
  return WalkTable(symbols + symbolBytes, typeBytes, HopGetU32(block + TypeCount), log,
                   "CLnkWatchServerR0::PerformSymbolOnlineChange, offs > m_nDataTSize!",
                   "CLnkWatchServerR0::PerformSymbolOnlineChange, offs != m_nDataTSize!",
                   [](const uint8_t* p, uint64_t n) { return LnkCheckDataTypeEntry(p, n); },
                   [](const uint8_t* p) { return reinterpret_cast<const LnkDataTypeEntry*>(p)->EntryLength(); }) &&
         WalkTable(symbols, symbolBytes, HopGetU32(block + SymbolCount), log,
                   "CLnkWatchServerR0::PerformSymbolOnlineChange, offs > m_nSymSize!",
                   "CLnkWatchServerR0::PerformSymbolOnlineChange, offs != m_nSymSize!", LnkCheckSymbolEntry,
                   [](const uint8_t* p) { return reinterpret_cast<const LnkSymbolEntry*>(p)->EntryLength(); });
}

// Record order of two data types of one name: size, dimensions, sub-items, data type
// id, offset, name and type-name lengths, type name.
bool SameShape(const LnkDataTypeEntry* a, const LnkDataTypeEntry* b) {
  // Names are compared by length only; at the top level the caller has already matched them by
  // name.
  return a->Size() == b->Size() && a->DimensionCount() == b->DimensionCount() &&
         a->SubItemCount() == b->SubItemCount() && a->DataTypeId() == b->DataTypeId() &&
         a->ItemOffset() == b->ItemOffset() && a->NameLength() == b->NameLength() &&
         a->TypeNameLength() == b->TypeNameLength() &&
         std::memcmp(a->TypeName(), b->TypeName(), a->TypeNameLength()) == 0;
}

bool SameType(const LnkDataTypeEntry* a, const LnkDataTypeEntry* b) {
  // Sub-items are paired by index, which SameShape's equal SubItemCount allows; their own
  // sub-items are not compared.
  if (!SameShape(a, b)) return false;
  for (uint32_t k = 0; k < a->SubItemCount(); ++k)
    if (!SameShape(a->SubItem(k), b->SubItem(k))) return false;
  return true;
}

// False when either type lacks a GUID, so two GUID-less incomplete types of different shape still
// get logged.
bool SameGuid(const LnkDataTypeEntry* a, const LnkDataTypeEntry* b) {
  const uint8_t* ga = a->TypeGuid();
  const uint8_t* gb = b->TypeGuid();
  return ga != nullptr && gb != nullptr && std::memcmp(ga, gb, 16) == 0;
}
}  // namespace

// ---- the list of merged blocks -------------------------------------------------------------

CLnkMergedBlocks::~CLnkMergedBlocks() {
  // Each entry owns its copy of the block bytes.
  for (uint32_t i = 0; i < m_nCount; ++i) ModuleMemFree(m_pBlocks[i].bytes);
  ModuleMemFree(m_pBlocks);
}

// Grows the capacity 4, 8, 16 and so on, then copies the block, so the caller's buffer need not
// outlive the list. On a failed allocation it returns false with the count unchanged.
bool CLnkMergedBlocks::Append(const void* key, const uint8_t* block, uint32_t length) {
  if (m_nCount == m_nCapacity) {
    const uint32_t capacity = m_nCapacity == 0 ? 4 : m_nCapacity * 2;
    auto* grown = static_cast<LnkMergedBlock*>(ModuleMemAlloc(size_t(capacity) * sizeof(LnkMergedBlock)));
    if (grown == nullptr) return false;
    // Entries are plain key, pointer and length, so a byte copy moves them.
    if (m_nCount != 0) std::memcpy(grown, m_pBlocks, m_nCount * sizeof(LnkMergedBlock));
    ModuleMemFree(m_pBlocks);
    m_pBlocks = grown;
    m_nCapacity = capacity;
  }
  uint8_t* copy = static_cast<uint8_t*>(ModuleMemAlloc(length));
  if (copy == nullptr) return false;
  std::memcpy(copy, block, length);
  m_pBlocks[m_nCount++] = {key, copy, length};
  return true;
}

// Keys match by pointer identity; -1 when no entry has the key.
int32_t CLnkMergedBlocks::Find(const void* key) const {
  for (uint32_t i = 0; i < m_nCount; ++i)
    if (m_pBlocks[i].key == key) return static_cast<int32_t>(i);
  return -1;
}

// ---- the merged view -------------------------------------------------------------------------

void CLnkSymbolData::SetMergedBlocks(CLnkMergedBlocks* merged) {
  // The list is owned from here on; the previous one is deleted.
  MxDelete(m_pMerged);
  m_pMerged = merged;
}

// Keeps the first index entry of each name and drops the later ones. Example: B, A(incomplete),
// A(complete) sort to A(complete), A(incomplete), B; kept becomes 2, holding A(complete) and B.
void CLnkSymbolData::CollapseMergedTypes(CLnkLogSink* log) {
  // The early return guards the read of m_pTypes[0] below.
  if (m_nTypes == 0) return;
  // By name; among equal names a type marked incomplete after a complete one.
  std::stable_sort(m_pTypes, m_pTypes + m_nTypes, [](const LnkTypeIndexEntry& a, const LnkTypeIndexEntry& b) {
    const int c = lnkrec::CompareNames(a.type->Name(), a.type->NameLength(), b.type->Name(), b.type->NameLength());
    if (c != 0) return c < 0;
    return (a.type->Flags() & kIncompleteType) < (b.type->Flags() & kIncompleteType);
  });
  // Complete types sort first within a name, so an incomplete first entry means that name has no
  // complete type.
  if ((m_pTypes[0].type->Flags() & kIncompleteType) != 0 && log != nullptr)
    MxIgnore(LnkLogFmt(log, kLnkLogError, "CLnkWatchServerR0::PerformSymbolOnlineChange, incomplete1 data type '%s'",
                       m_pTypes[0].type->Name()),
             "nowhere else to log to");
  uint32_t kept = 1;
  for (uint32_t i = 1; i < m_nTypes; ++i) {
    const LnkDataTypeEntry* first = m_pTypes[kept - 1].type;
    const LnkDataTypeEntry* t = m_pTypes[i].type;
    if (lnkrec::CompareNames(first->Name(), first->NameLength(), t->Name(), t->NameLength()) == 0) {
      const bool bothIncomplete = (first->Flags() & kIncompleteType) != 0 && (t->Flags() & kIncompleteType) != 0;
      if (!SameType(first, t) && !(bothIncomplete && SameGuid(first, t)) && log != nullptr)
        MxIgnore(LnkLogFmt(log, kLnkLogError,
                           "CLnkWatchServerR0::PerformSymbolOnlineChange, different data type with same name '%s'",
                           t->Name()),
                 "nowhere else to log to");
      continue;  // the first of a name stands for all of them
    }
    if ((t->Flags() & kIncompleteType) != 0 && log != nullptr)
      MxIgnore(LnkLogFmt(log, kLnkLogError, "CLnkWatchServerR0::PerformSymbolOnlineChange, incomplete data type '%s'",
                         t->Name()),
               "nowhere else to log to");
    // Compacts in place; kept never passes i.
    m_pTypes[kept++] = m_pTypes[i];
  }
  m_nTypes = kept;
  // The index moved: every symbol looks its type up again.
  for (uint32_t i = 0; i < m_nSymbols; ++i)
    m_pSymbols[i].type = LookupDataTypeByName(m_pSymbols[i].symbol->TypeName(), m_pSymbols[i].symbol->TypeNameLength(),
                                              false);
}

// The lock spans the whole install, so two changes cannot both build on the same merged list.
MxResult CLnkWatchServerR0::PerformSymbolOnlineChange(const void* addKey, const uint8_t* add, uint32_t addLength,
                                                      const void* removeKey) {
  // From the look at the merged blocks to the switch: a second change builds on this one.
  CMxSpinLockGuard table(m_tableLock);
  return InstallMergedView(addKey, add, addLength, removeKey);
}

MxResult CLnkWatchServerR0::InstallMergedView(const void* addKey, const uint8_t* add, uint32_t addLength,
                                              const void* removeKey) {
  using namespace LnkMergedHead;
  // The reference taken here is released on every path: each error return, or after the header is
  // built.
  CLnkSymbolData* current = AcquireSymbolData();
  if (current == nullptr) return MxModuleError(LnkErr::NotInitialised);
  const CLnkMergedBlocks* merged = current->MergedBlocks();
  // removed stays -1 when nothing is to be removed or no blocks are merged.
  const int32_t removed = removeKey != nullptr && merged != nullptr ? merged->Find(removeKey) : -1;
  MxResult result = MX_OK;
  if (removeKey != nullptr && removed < 0) {
    result = MxModuleError(LnkErr::NotFound);
  } else if (add != nullptr && merged != nullptr && merged->Find(addKey) >= 0 && merged->Find(addKey) != removed) {
    result = MxModuleError(LnkErr::AlreadyPresent);
  } else if (add != nullptr && !CheckBlock(add, addLength, GetLogSink())) {
    result = kCheckFailed;
  }
  if (result != MX_OK) {
    current->Release();
    return result;
  }

  // The parts of the view: the base table, the blocks that stay, the added one.
  CLnkMergedBlocks* list = MxNew<CLnkMergedBlocks>();
  if (list == nullptr) {
    current->Release();
    return MxModuleError(LnkErr::NoMemory);
  }
  // Base counts carry over from the previous list, so the base stays the same leading part of the
  // table; on the first merge the whole current table becomes the base.
  list->baseSymbolCount = merged != nullptr ? merged->baseSymbolCount : current->SymbolCount();
  list->baseSymbolBytes = merged != nullptr ? merged->baseSymbolBytes : current->SymbolBytes();
  list->baseTypeCount = merged != nullptr ? merged->baseTypeCount : current->TypeCount();
  list->baseTypeBytes = merged != nullptr ? merged->baseTypeBytes : current->TypeBytes();
  bool ok = true;
  for (uint32_t i = 0; merged != nullptr && i < merged->Count() && ok; ++i)
    if (static_cast<int32_t>(i) != removed) ok = list->Append(merged->At(i).key, merged->At(i).bytes, merged->At(i).length);
  if (ok && add != nullptr) ok = list->Append(addKey != nullptr ? addKey : add, add, addLength);
  uint64_t symbolCount = list->baseSymbolCount, symbolBytes = list->baseSymbolBytes;
  uint64_t typeCount = list->baseTypeCount, typeBytes = list->baseTypeBytes;
  // The sums are 64-bit and are skipped when an Append failed.
  for (uint32_t i = 0; ok && i < list->Count(); ++i) {
    const uint8_t* head = list->At(i).bytes;
    symbolCount += HopGetU32(head + SymbolCount);
    symbolBytes += HopGetU32(head + SymbolBytes);
    typeCount += HopGetU32(head + TypeCount);
    typeBytes += HopGetU32(head + TypeBytes);
  }
  uint8_t* tables = nullptr;
  // The limits keep every count within the 32-bit header fields; the extra byte keeps the
  // allocation size at least 1 even with both tables empty.
  if (ok && symbolBytes + typeBytes <= UINT32_MAX && symbolCount <= UINT32_MAX && typeCount <= UINT32_MAX)
    tables = static_cast<uint8_t*>(ModuleMemAlloc(size_t(symbolBytes + typeBytes) + 1));
  if (tables == nullptr) {
    MxDelete(list);
    current->Release();
    return MxModuleError(LnkErr::NoMemory);
  }
  // Both tables laid out part by part: the base table first, then each block.
  uint8_t* symbols = tables;
  // One allocation holds both tables, the type table right after the symbol bytes.
  uint8_t* types = tables + symbolBytes;
  std::memcpy(symbols, current->SymbolTable(), list->baseSymbolBytes);
  std::memcpy(types, current->TypeTable(), list->baseTypeBytes);
  uint64_t symbolAt = list->baseSymbolBytes, typeAt = list->baseTypeBytes;
  for (uint32_t i = 0; i < list->Count(); ++i) {
    const uint8_t* head = list->At(i).bytes;
    const uint32_t sb = HopGetU32(head + SymbolBytes);
    const uint32_t tb = HopGetU32(head + TypeBytes);
    // Block layout: a head of Size bytes, then sb symbol bytes, then tb type bytes.
    std::memcpy(symbols + symbolAt, head + Size, sb);
    std::memcpy(types + typeAt, head + Size + sb, tb);
    symbolAt += sb;
    typeAt += tb;
  }
  namespace H = LnkDownloadHead;
  uint8_t header[H::Size] = {};
  header[H::Format] = 3;
  HopPutU16(header + H::HeaderLength, H::Size);
  HopPutU32(header + H::SymbolCount, uint32_t(symbolCount));
  HopPutU32(header + H::SymbolBytes, uint32_t(symbolBytes));
  HopPutU32(header + H::TypeCount, uint32_t(typeCount));
  HopPutU32(header + H::TypeBytes, uint32_t(typeBytes));
  // The dynamic count is read from pool 0 under the pools' lock.
  current->Pools().Lock();
  HopPutU32(header + H::DynamicCount, current->Pools().PoolCount(0));
  current->Pools().Unlock();
  HopPutU32(header + H::WordA, current->WordA());
  // Bit 0 is set and the current flags word is shifted up one bit.
  HopPutU32(header + H::Flags, 1u | (current->FlagsWord() << 1));
  HopPutU32(header + H::NameVersion, current->NameVersion());
  std::memcpy(header + H::Identifier, current->Identifier(), 16);
  // Released only after its tables and header fields have been read.
  current->Release();

  CLnkSymbolData* view = CLnkSymbolData::Create(header, symbols, types, GetLogSink());
  ModuleMemFree(tables);
  if (view == nullptr) {
    MxDelete(list);
    return kCheckFailed;
  }
  // Names are collapsed and the list is attached only while some block remains.
  if (list->Count() != 0) {
    view->CollapseMergedTypes(GetLogSink());
    view->SetMergedBlocks(list);
  } else {
    MxDelete(list);  // every block taken out: the base table alone
  }
  const LnkError error = SwitchSymbolData(view);  // the switch itself under LockSymbolData
  return error == LnkErr::None ? MX_OK : MxModuleError(error);
}

// The inner scope ends the guard before PerformSymbolOnlineChange takes the same lock again.
MxResult CLnkWatchServerR0::AddSymData(const void* key, const uint8_t* block, uint32_t length) {
  if (block == nullptr) return MxModuleError(LnkErr::InvalidParam);
  {
    CMxSpinLockGuard table(m_tableLock);
    CLnkSymbolData* installed = AcquireSymbolData();
    if (installed != nullptr) {
      // The reference only proves a table is installed and is dropped at once.
      installed->Release();
    } else if (!InstallEmptyTable()) {
      return MxModuleError(LnkErr::NotInitialised);
    }
  }
  return PerformSymbolOnlineChange(key != nullptr ? key : block, block, length, nullptr);
}

// Nothing installed: an empty table with 2048 dynamic entries takes the place without
// a new prefix (the table lock held); a block then merges into it.
bool CLnkWatchServerR0::InstallEmptyTable() {
  // A format-3 header with zero symbols and types; only the dynamic count is set.
  uint8_t header[LnkDownloadHead::Size] = {};
  header[LnkDownloadHead::Format] = 3;
  HopPutU16(header + LnkDownloadHead::HeaderLength, LnkDownloadHead::Size);
  HopPutU32(header + LnkDownloadHead::DynamicCount, 2048);
  CLnkSymbolData* empty = CLnkSymbolData::Create(header, nullptr, nullptr, GetLogSink());
  if (empty == nullptr) return false;
  empty->SetPoolGiveBack(&CLnkWatchServerR0::GiveBackPoolMemory, this);
  uint32_t counter = 0;
  // Handles are assigned under the current version with a local counter.
  empty->AssignHandles(m_nSymVersion, nullptr, &counter);
  {
    CMxSpinLockGuard guard(m_lock);
    // Nothing was installed, so there is no previous table to release.
    m_pSymData = empty;  // nothing was installed
    // Under prefix 0 a first static index 0 would make handle 0, which names no symbol.
    if (m_nSymVersion == 0 && m_nStaticHandleCounter == 0) m_nStaticHandleCounter = 1;
  }
  // Counted like any other table switch.
  ++m_nSwitches;
  return true;
}

MxResult CLnkWatchServerR0::RemoveSymData(const void* key) {
  // A null key is refused here because PerformSymbolOnlineChange treats a null removeKey as
  // nothing to remove.
  if (key == nullptr) return MxModuleError(LnkErr::InvalidParam);
  return PerformSymbolOnlineChange(nullptr, nullptr, 0, key);
}

// Removal and addition happen in one change under one lock, so no installed view lacks both
// blocks.
MxResult CLnkWatchServerR0::ReplaceSymData(const void* oldKey, const void* newKey, const uint8_t* block,
                                           uint32_t length) {
  if (oldKey == nullptr || block == nullptr) return MxModuleError(LnkErr::InvalidParam);
  // Without a new key the block pointer serves as the key, as in AddSymData.
  return PerformSymbolOnlineChange(newKey != nullptr ? newKey : block, block, length, oldKey);
}

