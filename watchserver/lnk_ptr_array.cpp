/*
 * Growable pointer array storage: SetSize makes every allocation and growth, SetAtGrow grows
 * through it, and GrownCapacity picks the new capacity. A new block is published under the spin
 * lock and the old one is freed after the lock is left, so a reader that holds the lock never sees
 * a freed block.
 */
#include "watchserver/lnk_ptr_array.h"

namespace lnkarray {
// With step 0 the step follows the count: count 100 gives 12, so capacity 100 asked for 101
// becomes 112, while count 8 gives 1 and is raised to the floor of 4.
uint32_t GrownCapacity(uint32_t n, uint32_t count, uint32_t capacity, uint32_t growStep) {
  uint32_t step = growStep;
  if (step == 0) {
    step = count / 8;
    if (step < 4) step = 4;
    if (step > 1024) step = 1024;
  }
  uint64_t grown = uint64_t(capacity) + step;
  uint64_t wanted = n > grown ? n : grown;
  if (wanted > kMaxElements) wanted = n;  // a fixed step may not push past the limit
  return wanted > kMaxElements ? 0 : static_cast<uint32_t>(wanted);
}
}  // namespace lnkarray

CLockedPtrArray::~CLockedPtrArray() { ModuleMemFree(m_pData); }

int CLockedPtrArray::SetAt(int32_t i, void* p) {
  if (i < 0 || i >= m_nSize) return 0;
  CMxSpinLockGuard guard(m_lock);
  m_pData[i] = p;
  return 1;
}

bool CLockedPtrArray::SetAtGrow(int32_t i, void* p) {
  if (i < 0 || i == INT32_MAX) return false;
  // i + 1 cannot overflow here because INT32_MAX was refused above.
  if (i >= m_nSize && !SetSize(i + 1)) return false;
  CMxSpinLockGuard guard(m_lock);
  m_pData[i] = p;
  return true;
}

void CLockedPtrArray::RemoveAt(int32_t i, int32_t n) {
  if (i < 0 || n <= 0 || i >= m_nSize) return;
  if (int64_t(i) + n > m_nSize) n = m_nSize - i;  // never past the count
  int32_t behind = m_nSize - (i + n);
  if (behind > 0) std::memmove(m_pData + i, m_pData + i + n, size_t(behind) * sizeof(void*));
  m_nSize -= n;
}

bool CLockedPtrArray::SetSize(int32_t n, int32_t step) {
  if (step != -1) m_nGrowBy = static_cast<uint32_t>(step);
  if (n < 0) return false;
  if (n == 0) {
    void** old = m_pData;
    {
      CMxSpinLockGuard guard(m_lock);
      m_pData = nullptr;
      m_nSize = m_nMaxSize = 0;
    }
    ModuleMemFree(old);
    return true;
  }
  if (m_pData == nullptr) {
    void** block = static_cast<void**>(ModuleMemAlloc(size_t(n) * sizeof(void*)));
    if (block == nullptr) return false;
    std::memset(block, 0, size_t(n) * sizeof(void*));
    CMxSpinLockGuard guard(m_lock);
    m_pData = block;
    m_nSize = m_nMaxSize = n;
    return true;
  }
  if (n <= m_nMaxSize) {
    // Slots between the old count and n may still hold pointers from earlier removals, so they are
    // cleared before the count grows over them.
    if (n > m_nSize) std::memset(m_pData + m_nSize, 0, size_t(n - m_nSize) * sizeof(void*));
    m_nSize = n;
    return true;
  }
  uint32_t capacity = lnkarray::GrownCapacity(static_cast<uint32_t>(n), static_cast<uint32_t>(m_nSize),
                                              static_cast<uint32_t>(m_nMaxSize), m_nGrowBy);
  if (capacity == 0) return false;
  void** block = static_cast<void**>(ModuleMemAlloc(size_t(capacity) * sizeof(void*)));
  if (block == nullptr) return false;
  // Only the first m_nSize pointers are copied; the rest of the new capacity starts null.
  std::memcpy(block, m_pData, size_t(m_nSize) * sizeof(void*));
  std::memset(block + m_nSize, 0, size_t(capacity - static_cast<uint32_t>(m_nSize)) * sizeof(void*));
  void** old = m_pData;
  {
    CMxSpinLockGuard guard(m_lock);
    m_pData = block;
    m_nSize = n;
    m_nMaxSize = static_cast<int32_t>(capacity);
  }
  ModuleMemFree(old);
  return true;
}
