/*
 * A spin-locked FIFO of caller-owned pointers: Push writes at m_tail, Pop reads at m_head, and
 * m_count tells full from empty when the two indices meet.
 */
#include "module/base/ptr_ring_queue.h"

#include <cstring>

#include "module/base/mx_alloc.h"

PtrRingQueue::PtrRingQueue(int32_t capacity) {
  if (capacity <= 0) return;
  size_t bytes = static_cast<size_t>(capacity) * sizeof(void*);
  m_items = static_cast<void**>(ModuleMemAlloc(bytes));
  // On allocation failure m_capacity stays 0, so Push's full test (0 >= 0) refuses every item.
  if (m_items == nullptr) return;
  std::memset(m_items, 0, bytes);
  m_capacity = static_cast<uint32_t>(capacity);
}

PtrRingQueue::~PtrRingQueue() { ModuleMemFree(m_items); }

uint32_t PtrRingQueue::Count() const {
  CMxSpinLockGuard guard(m_lock);
  return m_count;
}

bool PtrRingQueue::Push(void* item) {
  CMxSpinLockGuard guard(m_lock);
  if (m_count >= m_capacity) return false;
  m_items[m_tail] = item;
  // The index wraps without a modulo: with capacity 3, a tail of 2 becomes 0.
  m_tail = m_tail + 1 == m_capacity ? 0 : m_tail + 1;
  ++m_count;
  return true;
}

bool PtrRingQueue::Pop(void** item) {
  CMxSpinLockGuard guard(m_lock);
  if (m_count == 0) return false;
  if (item != nullptr) *item = m_items[m_head];
  m_items[m_head] = nullptr;
  m_head = m_head + 1 == m_capacity ? 0 : m_head + 1;
  --m_count;
  return true;
}
