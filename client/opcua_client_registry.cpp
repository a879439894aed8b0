/*
 * Maps names to item interface pointers in a chained hash table guarded by a spin lock. Create
 * must run before any entry is added. Destroy, which the destructor also runs, frees every entry
 * and the bucket array. Each entry is a single allocation holding the name's bytes and a NUL, and
 * lookups match hash, length and bytes. Next walks the entries in bucket order by a running
 * position.
 */
#include "client/opcua_client_registry.h"

#include <cstddef>
#include <cstring>

#include "module/base/hash_map.h"
#include "os/mx_os.h"

MxResult COpcUaNameTable::Create(uint32_t bucketCount) {
  // A zero bucket count is refused because the bucket index is the hash modulo the count. A second
  // Create without Destroy reports AlreadyPresent.
  if (bucketCount == 0) return MX_E_INVALID_PARAM;
  CMxSpinLockGuard guard(m_lock);
  if (m_buckets != nullptr) return MxModuleError(LnkErr::AlreadyPresent);
  auto** b = static_cast<Entry**>(MxMemAllocate(sizeof(Entry*) * static_cast<size_t>(bucketCount), nullptr, 0));
  if (b == nullptr) return MX_E_NO_MEMORY;
  std::memset(b, 0, sizeof(Entry*) * static_cast<size_t>(bucketCount));
  m_buckets = b;
  m_bucketCount = bucketCount;
  return MX_OK;
}

// The table is detached under the lock and freed outside it. Afterwards Register reports
// NOT_INITIALISED and lookups report NOT_FOUND.
void COpcUaNameTable::Destroy() {
  Entry** b;
  uint32_t n;
  {
    CMxSpinLockGuard guard(m_lock);
    b = m_buckets;
    n = m_bucketCount;
    m_buckets = nullptr;
    m_bucketCount = 0;
  }
  if (b == nullptr) return;
  for (uint32_t i = 0; i < n; ++i) {
    for (Entry* e = b[i]; e != nullptr;) {
      Entry* next = e->next;
      MxMemFree(e);
      e = next;
    }
  }
  MxMemFree(b);
}

// Callers hold the lock and have checked m_buckets. *prev receives the predecessor, or null when
// the match heads its bucket.
COpcUaNameTable::Entry* COpcUaNameTable::FindLocked(const char* name, uint32_t length, uint32_t hash,
                                                    Entry** prev) const {
  Entry* p = nullptr;
  for (Entry* e = m_buckets[hash % m_bucketCount]; e != nullptr; p = e, e = e->next) {
    if (e->hash == hash && e->length == length && std::memcmp(e->name, name, length) == 0) {
      if (prev != nullptr) *prev = p;
      return e;
    }
  }
  return nullptr;
}

MxResult COpcUaNameTable::Register(const char* name, IOpcUaClientItem* item) {
  if (name == nullptr || item == nullptr) return MX_E_POINTER;
  const uint32_t length = static_cast<uint32_t>(std::strlen(name));
  const uint32_t hash = HashMapKey::Hash(name, length);
  // The entry is allocated before the lock is taken, so the allocator is not called under the spin
  // lock; each refusal frees it again.
  auto* e = static_cast<Entry*>(MxMemAllocate(offsetof(Entry, name) + static_cast<size_t>(length) + 1, nullptr, 0));
  CMxSpinLockGuard guard(m_lock);
  if (m_buckets == nullptr) {
    MxMemFree(e);
    return MX_E_NOT_INITIALISED;
  }
  if (FindLocked(name, length, hash, nullptr) != nullptr) {
    MxMemFree(e);
    return MxModuleError(LnkErr::AlreadyPresent);
  }
  if (e == nullptr) return MX_E_OUTOFMEMORY;
  e->item = item;
  e->hash = hash;
  e->length = length;
  std::memcpy(e->name, name, length + 1);
  // New entries go to the head of their bucket.
  Entry*& head = m_buckets[hash % m_bucketCount];
  e->next = head;
  head = e;
  return MX_OK;
}

MxResult COpcUaNameTable::Unregister(const char* name) {
  if (name == nullptr) return MX_E_POINTER;
  const uint32_t length = static_cast<uint32_t>(std::strlen(name));
  const uint32_t hash = HashMapKey::Hash(name, length);
  Entry* e;
  {
    CMxSpinLockGuard guard(m_lock);
    if (m_buckets == nullptr) return MX_E_NOT_FOUND;
    Entry* prev = nullptr;
    e = FindLocked(name, length, hash, &prev);
    if (e == nullptr) return MX_E_NOT_FOUND;
    if (prev != nullptr)
      prev->next = e->next;
    else
      m_buckets[hash % m_bucketCount] = e->next;
  }
  MxMemFree(e);
  return MX_OK;
}

// A null name with length 0 is allowed. *item is cleared first, so any failure leaves it null.
MxResult COpcUaNameTable::LookupBytes(const char* name, uint32_t length, IOpcUaClientItem** item) {
  if (item == nullptr) return MX_E_POINTER;
  *item = nullptr;
  if (name == nullptr && length != 0) return MX_E_POINTER;
  const uint32_t hash = HashMapKey::Hash(name, length);
  CMxSpinLockGuard guard(m_lock);
  if (m_buckets == nullptr) return MX_E_NOT_FOUND;
  Entry* e = FindLocked(name, length, hash, nullptr);
  if (e == nullptr) return MX_E_NOT_FOUND;
  *item = e->item;
  return MX_OK;
}

MxResult COpcUaNameTable::Lookup(const char* name, IOpcUaClientItem** item) {
  if (name == nullptr) return MX_E_POINTER;
  return LookupBytes(name, static_cast<uint32_t>(std::strlen(name)), item);
}

MxResult COpcUaNameTable::Next(uint32_t* position, const char** name, IOpcUaClientItem** item) {
  if (position == nullptr) return MX_E_POINTER;
  CMxSpinLockGuard guard(m_lock);
  if (m_buckets == nullptr) return MX_E_NOT_FOUND;
  // The position counts entries in bucket order.
  uint32_t skip = *position;
  // Each call walks from the first bucket again. Position 2 skips two entries, returns the third
  // and becomes 3. Adding or removing entries between calls shifts the positions.
  for (uint32_t b = 0; b < m_bucketCount; ++b) {
    for (Entry* e = m_buckets[b]; e != nullptr; e = e->next) {
      if (skip-- != 0) continue;
      if (name != nullptr) *name = e->name;
      if (item != nullptr) *item = e->item;
      ++*position;
      return MX_OK;
    }
  }
  return MX_E_NOT_FOUND;
}
