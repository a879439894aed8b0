// Spin-locked ring of pointers with a fixed capacity. The items belong to the
// caller; the ring only stores them. A ring whose buffer could not be allocated
// (or that was built with a capacity of 0 or below) refuses every push.
#pragma once
#include <cstdint>

#include "module/base/mx_spin_lock.h"

class PtrRingQueue {
 public:
  explicit PtrRingQueue(int32_t capacity);
  ~PtrRingQueue();
  PtrRingQueue(const PtrRingQueue&) = delete;
  PtrRingQueue& operator=(const PtrRingQueue&) = delete;

  bool IsValid() const { return m_items != nullptr; }
  uint32_t Count() const;

  // False when the ring is full.
  bool Push(void* item);
  // The oldest item (its slot is cleared), or false when empty.
  bool Pop(void** item);

 private:
  mutable CMxSpinLock m_lock;
  void** m_items = nullptr;
  uint32_t m_capacity = 0;
  uint32_t m_head = 0;
  uint32_t m_tail = 0;
  uint32_t m_count = 0;
};
