/*
 * Keeps a table of fixed-size dynamic symbol entries spread over pool 0, which this object
 * allocates and frees, and further pools whose memory callers hand in. Every entry carries a
 * handle made of a prefix byte, the 0x800000 marker and its index over all pools, and that handle
 * survives each clearing of the entry. Free entries sit on one list doubly linked through link1
 * toward the tail and link2 toward the head; allocation takes from the head or by index, and
 * freeing appends at the tail. Pool 0 can only be rebuilt while the use count is zero and no other
 * pool is granted.
 */
#include "watchserver/lnk_dyn_symbols.h"

#include <cstring>

#include "module/base/mx_alloc.h"
#include "watchserver/lnk_notify_methods.h"

namespace {
// Entry j of a pool lies j entry sizes past the pool's start.
LnkDynSymbolArrayEntry* EntryIn(uint8_t* memory, uint32_t j) {
  return reinterpret_cast<LnkDynSymbolArrayEntry*>(memory + size_t(j) * kLnkDynEntrySize);
}
}  // namespace

CLnkDynSymbolPools::~CLnkDynSymbolPools() {
  // The runtime's pools may have gone back already (their owner frees their records
  // first); pool 0 is ours.
  FreeOwnedRecords(m_count[0]);
  ModuleMemFree(m_memory[0]);
}

// Frees the notify methods held by in-use entries among the first count indices, clamped to the
// table size, and clears their pointers.
void CLnkDynSymbolPools::FreeOwnedRecords(uint32_t count) {
  if (count > m_total) count = m_total;
  for (uint32_t i = 0; i < count; ++i) {
    LnkDynSymbolArrayEntry* e = EntryAt(i);
    if (e == nullptr || e->refCnt == 0 || (e->flags & LnkDynFlag::NotifyMethods) == 0) continue;
    LnkFreeNotifyMethods(e->notify);
    e->notify = nullptr;
  }
}

// Appending at the tail means a freed entry is reused only after all entries freed before it.
void CLnkDynSymbolPools::Append(LnkDynSymbolArrayEntry* e) {
  e->link1 = nullptr;
  e->link2 = m_tail;
  if (m_tail != nullptr) {
    m_tail->link1 = e;
  } else {
    m_head = e;
  }
  m_tail = e;
  ++m_free;
}

bool CLnkDynSymbolPools::InitPool0(uint32_t count, uint8_t prefix) {
  // Pool 0 is capped at kLnkDynPool0Max entries here, while GrowPool0 allows more.
  if (count > kLnkDynPool0Max) count = kLnkDynPool0Max;
  return FillPool0(count, prefix);
}

bool CLnkDynSymbolPools::GrowPool0(uint32_t count, uint8_t prefix) {
  if (count <= m_count[0]) return true;
  // 0x800000 is the most entries whose index fits below the marker bit of a handle. Rebuilding
  // moves every entry, so it needs no entry in use and no granted pool, whose indices follow pool
  // 0's.
  if (count > 0x800000u || m_used != 0) return false;
  for (uint32_t i = 1; i < kLnkDynPools; ++i)
    if (m_memory[i] != nullptr) return false;
  uint8_t* previous = m_memory[0];
  const uint32_t previousCount = m_count[0];
  m_memory[0] = nullptr;
  m_count[0] = 0;
  m_total = 0;
  ClearFreeList();
  if (!FillPool0(count, prefix)) {
    // Back to the pool it had: its entries are all free.
    m_memory[0] = previous;
    m_count[0] = previousCount;
    m_total = previousCount;
    for (uint32_t j = 0; j < previousCount; ++j) Append(EntryIn(previous, j));
    return false;
  }
  ModuleMemFree(previous);
  return true;
}

LnkDynSymbolArrayEntry* CLnkDynSymbolPools::AllocAt(uint32_t index) {
  LnkDynSymbolArrayEntry* e = EntryAt(index);
  // Only a free entry, with refCnt 0, can be taken; an index past every pool gives nullptr.
  if (e == nullptr || e->refCnt != 0) return nullptr;
  // Free entries are exactly those on the list: unlink it where it stands.
  if (e->link2 != nullptr) {
    e->link2->link1 = e->link1;
  } else {
    m_head = e->link1;
  }
  if (e->link1 != nullptr) {
    e->link1->link2 = e->link2;
  } else {
    m_tail = e->link2;
  }
  --m_free;
  ++m_changes;
  const uint32_t handle = e->handle;
  // The entry is cleared but keeps its handle, which encodes its place in the table.
  std::memset(e, 0, sizeof(*e));
  e->handle = handle;
  e->refCnt = 1;
  ++m_used;
  return e;
}

bool CLnkDynSymbolPools::FillPool0(uint32_t count, uint8_t prefix) {
  if (count == 0) return true;
  const size_t bytes = size_t(count) * kLnkDynPoolBytesPerEntry;
  m_memory[0] = static_cast<uint8_t*>(ModuleMemAlloc(bytes));
  if (m_memory[0] == nullptr) return false;
  std::memset(m_memory[0], 0, bytes);
  m_count[0] = count;
  // The pointer slots lie right behind the count entries in the same block, and slot j points at
  // entry j.
  auto** slots = reinterpret_cast<LnkDynSymbolArrayEntry**>(m_memory[0] + size_t(count) * kLnkDynEntrySize);
  for (uint32_t j = 0; j < count; ++j) {
    LnkDynSymbolArrayEntry* e = EntryIn(m_memory[0], j);
    // E.g. prefix 0x12 and j 5 give handle 0x12800005.
    e->handle = (uint32_t(prefix) << 24) | 0x800000u | j;
    slots[j] = e;
    Append(e);
  }
  m_total = count;
  return true;
}

bool CLnkDynSymbolPools::HasFreePoolSlot() const {
  for (uint32_t i = 1; i < kLnkDynPools; ++i)
    if (m_memory[i] == nullptr) return true;
  return false;
}

bool CLnkDynSymbolPools::AddPool(uint8_t* memory, uint32_t bytes, uint8_t prefix) {
  uint32_t slot = 0;
  for (uint32_t i = 1; i < kLnkDynPools && slot == 0; ++i)
    if (m_memory[i] == nullptr) slot = i;
  // The byte count covers entries plus their pointer slots; the count is then cut so the total
  // over all pools stays within 0x800000.
  uint32_t count = bytes / kLnkDynPoolBytesPerEntry;
  if (slot == 0 || memory == nullptr || count == 0) return false;
  if (count > 0x800000u - m_total) count = 0x800000u - m_total;
  if (count == 0) return false;
  std::memset(memory, 0, size_t(count) * kLnkDynPoolBytesPerEntry);
  m_memory[slot] = memory;
  m_count[slot] = count;
  auto** slots = reinterpret_cast<LnkDynSymbolArrayEntry**>(memory + size_t(count) * kLnkDynEntrySize);
  for (uint32_t j = 0; j < count; ++j) {
    LnkDynSymbolArrayEntry* e = EntryIn(memory, j);
    // Indices go on from the entries of earlier pools, so the low bits of each handle stay
    // distinct.
    e->handle = (uint32_t(prefix) << 24) | 0x800000u | (m_total + j);
    slots[j] = e;
    Append(e);
  }
  m_total += count;
  return true;
}

void CLnkDynSymbolPools::SetPrefix(uint8_t prefix) {
  for (uint32_t i = 0; i < kLnkDynPools; ++i)
    for (uint32_t j = 0; j < m_count[i]; ++j) {
      LnkDynSymbolArrayEntry* e = EntryIn(m_memory[i], j);
      // Only the top byte changes; the marker and index stay.
      e->handle = (uint32_t(prefix) << 24) | (e->handle & 0xFFFFFF);
    }
}

// Maps an index over all pools in slot order; e.g. with 100 entries in pool 0 and 50 in pool 1,
// index 120 is entry 20 of pool 1. The first empty granted slot ends the walk.
LnkDynSymbolArrayEntry* CLnkDynSymbolPools::EntryAt(uint32_t index) const {
  for (uint32_t i = 0; i < kLnkDynPools; ++i) {
    if (m_memory[i] == nullptr) {
      if (i == 0) continue;  // a table without pool 0 still reaches the granted pools
      return nullptr;
    }
    if (index < m_count[i]) return EntryIn(m_memory[i], index);
    index -= m_count[i];
  }
  return nullptr;
}

// Pops the head of the free list, the entry that has been free the longest; nullptr when none is
// free.
LnkDynSymbolArrayEntry* CLnkDynSymbolPools::AllocDynSymbol() {
  LnkDynSymbolArrayEntry* e = m_head;
  if (e == nullptr) return nullptr;
  m_head = e->link1;
  if (m_head != nullptr) {
    m_head->link2 = nullptr;
  } else {
    m_tail = nullptr;
  }
  --m_free;
  ++m_changes;
  const uint32_t handle = e->handle;
  std::memset(e, 0, sizeof(*e));
  e->handle = handle;
  e->refCnt = 1;
  return e;
}

// Releases any notify methods, then clears the entry so its refCnt reads 0 again before it goes to
// the tail of the free list.
void CLnkDynSymbolPools::Free(LnkDynSymbolArrayEntry* e) {
  if ((e->flags & LnkDynFlag::NotifyMethods) != 0) LnkFreeNotifyMethods(e->notify);
  const uint32_t handle = e->handle;
  std::memset(e, 0, sizeof(*e));
  e->handle = handle;
  Append(e);
  ++m_changes;
  if (m_used > 0) --m_used;
}
