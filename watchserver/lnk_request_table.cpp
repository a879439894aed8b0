/*
 * Maps invoke ids to pending records with a fixed pool. The constructor threads all ten entries
 * into a free list through nextInBucket. Insert takes an entry from that list and links it into
 * its bucket chain and into a doubly linked list of all entries. Remove unlinks it from both and
 * pushes it back. Every public method takes the one spin lock, and FindLocked expects it held.
 */
#include "watchserver/lnk_request_table.h"

#include <cstring>

CLnkRequestTable::CLnkRequestTable() {
  for (uint32_t i = 0; i < kPoolSize; ++i) {
    m_pool[i] = Entry{};
    m_pool[i].nextInBucket = i + 1 < kPoolSize ? &m_pool[i + 1] : nullptr;
  }
  m_pFree = &m_pool[0];
}

CLnkRequestTable::Entry* CLnkRequestTable::FindLocked(uint32_t invokeId) {
  for (Entry* e = m_buckets[invokeId % kBuckets]; e != nullptr; e = e->nextInBucket)
    if (e->invokeId == invokeId) return e;
  return nullptr;
}

bool CLnkRequestTable::Insert(uint32_t invokeId, LnkPendingRecord* record) {
  CMxSpinLockGuard guard(m_lock);
  // A repeated id only replaces its record and takes no pool entry.
  if (Entry* e = FindLocked(invokeId)) {
    e->record = record;
    return true;
  }
  Entry* e = m_pFree;
  if (e == nullptr) return false;
  m_pFree = e->nextInBucket;
  e->invokeId = invokeId;
  e->record = record;
  Entry*& bucket = m_buckets[invokeId % kBuckets];
  e->nextInBucket = bucket;
  bucket = e;
  e->prevInAll = nullptr;
  e->nextInAll = m_pAll;
  if (m_pAll != nullptr) m_pAll->prevInAll = e;
  m_pAll = e;
  ++m_nCount;
  return true;
}

LnkPendingRecord* CLnkRequestTable::Find(uint32_t invokeId) {
  CMxSpinLockGuard guard(m_lock);
  Entry* e = FindLocked(invokeId);
  return e != nullptr ? e->record : nullptr;
}

bool CLnkRequestTable::Remove(uint32_t invokeId) {
  CMxSpinLockGuard guard(m_lock);
  Entry** link = &m_buckets[invokeId % kBuckets];
  while (*link != nullptr && (*link)->invokeId != invokeId) link = &(*link)->nextInBucket;
  Entry* e = *link;
  if (e == nullptr) return false;
  *link = e->nextInBucket;
  if (e->prevInAll != nullptr)
    e->prevInAll->nextInAll = e->nextInAll;
  else
    m_pAll = e->nextInAll;
  if (e->nextInAll != nullptr) e->nextInAll->prevInAll = e->prevInAll;
  --m_nCount;
  e->record = nullptr;
  e->nextInBucket = m_pFree;
  m_pFree = e;
  return true;
}

MxResult CLnkRequestTable::Complete(uint32_t invokeId, uint32_t result, uint32_t length, const void* data) {
  CMxSpinLockGuard guard(m_lock);
  Entry* e = FindLocked(invokeId);
  if (e == nullptr || e->record == nullptr) return MxModuleError(LnkErr::InvokeIdNotPending);
  LnkPendingRecord* rec = e->record;
  // A failed answer leaves the record's data untouched and reports no bytes.
  if (result != 0) {
    rec->result = result;
    rec->length = 0;
    return MX_OK;
  }
  // rec->length holds the room on entry: room 16 with length 20 gives MX_E_SIZE and leaves the
  // record as it was.
  if (length > rec->length || (length != 0 && (data == nullptr || rec->data == nullptr))) return MX_E_SIZE;
  rec->result = 0;
  rec->length = length;
  if (length != 0) std::memcpy(rec->data, data, length);
  return MX_OK;
}

MxResult CLnkRequestTable::CompleteNotification(uint32_t invokeId, uint32_t result, uint32_t handle) {
  CMxSpinLockGuard guard(m_lock);
  Entry* e = FindLocked(invokeId);
  if (e == nullptr || e->record == nullptr) return MxModuleError(LnkErr::InvokeIdNotPending);
  e->record->result = result;
  e->record->handle = result == 0 ? handle : 0;
  return MX_OK;
}
