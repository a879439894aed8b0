/*
 * Keeps the queued field requests, each a single allocation holding its name with a separate
 * zeroed data block. It turns them into a read block and a write block in queue order. Push and
 * Remove change the queue under the spin lock and set the rebuild flag. Rebuild then lays out both
 * blocks and records each written field's data offset. FillWriteBlock copies the fields' current
 * data to those offsets, and ApplyReadAnswer spreads a read answer over the read fields' data
 * blocks. FillWriteBlock refuses to run while a rebuild is pending, because the recorded offsets
 * would be stale.
 */
#include "pubsub/lnk_field_requests.h"

#include <cstddef>
#include <cstring>

#include "module/base/mx_alloc.h"
#include "module/messaging/hop_addr.h"

CLnkFieldRequestQueue::~CLnkFieldRequestQueue() {
  Clear();
  ModuleMemFree(m_pItems);
}

uint32_t CLnkFieldRequestQueue::Count() const {
  CMxSpinLockGuard guard(m_lock);
  return m_count;
}

MxResult CLnkFieldRequestQueue::Push(uint32_t handle, uint32_t fieldIndex, const char* name, uint32_t nameLength,
                                     uint8_t flags, uint32_t dataLength, uint32_t readSize) {
  if (name == nullptr && nameLength != 0) return MX_E_POINTER;
  if (nameLength > 0xFFFF) return MX_E_DATA_INVALID;
  if (m_pItems == nullptr) {
    // A capacity of 0 gets the same result as a full queue, and the pointer table is allocated on
    // first use.
    if (m_capacity == 0) return MX_E_CRYPTO;
    m_pItems = static_cast<LnkFieldRequest**>(ModuleMemAlloc(sizeof(LnkFieldRequest*) * m_capacity));
    if (m_pItems == nullptr) return MX_E_NO_MEMORY;
  }
  // The record ends in its name, so the allocation is the header plus nameLength bytes plus the
  // NUL.
  auto* request = static_cast<LnkFieldRequest*>(ModuleMemAlloc(offsetof(LnkFieldRequest, name) + nameLength + 1));
  if (request == nullptr) return MX_E_NO_MEMORY;
  std::memset(request, 0, offsetof(LnkFieldRequest, name));
  // At least one byte is allocated, so a field of size 0 still gets a non-null data block.
  request->data = static_cast<uint8_t*>(ModuleMemAlloc(dataLength != 0 ? dataLength : 1));
  if (request->data == nullptr) {
    ModuleMemFree(request);
    return MX_E_NO_MEMORY;
  }
  std::memset(request->data, 0, dataLength);
  request->handle = handle;
  request->fieldIndex = fieldIndex;
  request->dataLength = dataLength;
  request->readSize = readSize;
  request->flags = flags;
  request->nameLength = nameLength;
  if (nameLength != 0) std::memcpy(request->name, name, nameLength);
  request->name[nameLength] = '\0';
  CMxSpinLockGuard guard(m_lock);
  // Allocation happens outside the lock; a queue found full here frees the new record again.
  if (m_count >= m_capacity) {
    ModuleMemFree(request->data);
    ModuleMemFree(request);
    return MX_E_CRYPTO;
  }
  m_pItems[m_count++] = request;
  if ((flags & kLnkFieldWritten) != 0)
    ++m_nWritten;
  else
    ++m_nRead;
  m_bRebuild = 1;
  return MX_OK;
}

bool CLnkFieldRequestQueue::Remove(uint32_t handle) {
  LnkFieldRequest* found = nullptr;
  {
    CMxSpinLockGuard guard(m_lock);
    // Only the first request with the handle is removed, because the loop stops once found is set;
    // Push does not refuse duplicate handles.
    for (uint32_t i = 0; i < m_count && found == nullptr; ++i) {
      if (m_pItems[i]->handle != handle) continue;
      found = m_pItems[i];
      // Queue order is kept: the answer's values follow it.
      std::memmove(m_pItems + i, m_pItems + i + 1, sizeof(LnkFieldRequest*) * (m_count - i - 1));
      --m_count;
      if ((found->flags & kLnkFieldWritten) != 0)
        --m_nWritten;
      else
        --m_nRead;
      m_bRebuild = 1;
    }
  }
  // The record is freed after the lock is released, once it is no longer in the table.
  if (found == nullptr) return false;
  ModuleMemFree(found->data);
  ModuleMemFree(found);
  return true;
}

void CLnkFieldRequestQueue::Clear() {
  m_lock.Lock();
  // The table is emptied under the lock, and the records are freed afterwards from the saved
  // pointer and count.
  LnkFieldRequest** items = m_pItems;
  const uint32_t count = m_count;
  m_count = m_nRead = m_nWritten = 0;
  m_bRebuild = 0;
  m_lock.Unlock();
  for (uint32_t i = 0; i < count; ++i) {
    ModuleMemFree(items[i]->data);
    ModuleMemFree(items[i]);
  }
  FreeBlocks();
}

void CLnkFieldRequestQueue::FreeBlocks() {
  ModuleMemFree(m_pReadBlock);
  ModuleMemFree(m_pWriteBlock);
  m_pReadBlock = m_pWriteBlock = nullptr;
  m_nReadBlock = m_nWriteBlock = m_nReadAnswer = 0;
}

MxResult CLnkFieldRequestQueue::Rebuild() {
  CMxSpinLockGuard guard(m_lock);
  m_bRebuild = 0;
  FreeBlocks();
  // First pass: the sizes, in 64 bits.
  uint64_t readBlock = 4, readAnswer = 0, writeBlock = 4;
  for (uint32_t i = 0; i < m_count; ++i) {
    const LnkFieldRequest* r = m_pItems[i];
    if ((r->flags & kLnkFieldWritten) != 0) {
      // For example, a written field with a 4-byte name and 2 data bytes adds 8+4+2, so the write
      // block is 18 bytes.
      writeBlock += 8ull + r->nameLength + r->dataLength;
    } else {
      readBlock += 8ull + r->nameLength;
      readAnswer += r->readSize;
    }
  }
  if (readBlock > kLnkFieldBlockMax || readAnswer > kLnkFieldBlockMax || writeBlock > kLnkFieldBlockMax)
    return MX_E_SIZE;
  // A block is allocated only when fields of its kind are queued, and its length stays 0
  // otherwise.
  uint8_t* read = m_nRead != 0 ? static_cast<uint8_t*>(ModuleMemAlloc(readBlock)) : nullptr;
  uint8_t* write = m_nWritten != 0 ? static_cast<uint8_t*>(ModuleMemAlloc(writeBlock)) : nullptr;
  if ((m_nRead != 0 && read == nullptr) || (m_nWritten != 0 && write == nullptr)) {
    ModuleMemFree(read);
    ModuleMemFree(write);
    return MX_E_NO_MEMORY;
  }
  // Second pass: the blocks.
  uint8_t* r8 = read;
  uint8_t* w8 = write;
  if (r8 != nullptr) {
    HopPutU32(r8, m_nRead);
    r8 += 4;
  }
  if (w8 != nullptr) {
    HopPutU32(w8, m_nWritten);
    w8 += 4;
  }
  for (uint32_t i = 0; i < m_count; ++i) {
    LnkFieldRequest* r = m_pItems[i];
    if ((r->flags & kLnkFieldWritten) != 0) {
      HopPutU32(w8, r->nameLength);
      std::memcpy(w8 + 4, r->name, r->nameLength);
      w8 += 4 + r->nameLength;
      HopPutU32(w8, r->dataLength);
      // writeOffset is where the data starts: in the 18-byte example it is 4 (count) + 4 (length)
      // + 4 (name) + 4 (data length) = 16.
      r->writeOffset = static_cast<uint32_t>(w8 + 4 - write);
      std::memcpy(w8 + 4, r->data, r->dataLength);
      w8 += 4 + r->dataLength;
    } else {
      HopPutU32(r8, r->readSize);
      HopPutU32(r8 + 4, r->nameLength);
      std::memcpy(r8 + 8, r->name, r->nameLength);
      r8 += 8 + r->nameLength;
    }
  }
  m_pReadBlock = read;
  m_nReadBlock = read != nullptr ? static_cast<uint32_t>(readBlock) : 0;
  m_nReadAnswer = read != nullptr ? static_cast<uint32_t>(readAnswer) : 0;
  m_pWriteBlock = write;
  m_nWriteBlock = write != nullptr ? static_cast<uint32_t>(writeBlock) : 0;
  return MX_OK;
}

MxResult CLnkFieldRequestQueue::ApplyReadAnswer(const uint8_t* data, uint32_t length) {
  if (data == nullptr && length != 0) return MX_E_POINTER;
  uint64_t offset = 0;
  for (uint32_t i = 0;; ++i) {
    // The guard lives in the loop body, so the lock is taken again for each field, and m_count is
    // read afresh at each step.
    CMxSpinLockGuard guard(m_lock);  // one step at a time: the queue may change between
    if (i >= m_count) return MX_OK;
    LnkFieldRequest* r = m_pItems[i];
    if ((r->flags & kLnkFieldWritten) != 0) continue;
    // A value takes its read size in the answer; the data block gets no more than
    // that, so that a field never takes bytes of the next one.
    const uint32_t take = r->dataLength < r->readSize ? r->dataLength : r->readSize;
    // The check uses readSize, not take, so a field must find its whole value in the answer before
    // any of it is copied.
    if (offset + r->readSize > length) return MX_E_SIZE;
    if (take != 0) std::memcpy(r->data, data + offset, take);
    offset += r->readSize;
  }
}

MxResult CLnkFieldRequestQueue::FillWriteBlock() {
  CMxSpinLockGuard guard(m_lock);
  if (m_pWriteBlock == nullptr || m_bRebuild) return MX_E_NOT_INITIALISED;
  for (uint32_t i = 0; i < m_count; ++i) {
    const LnkFieldRequest* r = m_pItems[i];
    if ((r->flags & kLnkFieldWritten) == 0) continue;
    // The check against the block length keeps the copy inside the block.
    if (uint64_t(r->writeOffset) + r->dataLength > m_nWriteBlock) return MX_E_SIZE;
    std::memcpy(m_pWriteBlock + r->writeOffset, r->data, r->dataLength);
  }
  return MX_OK;
}
