// Small growable arrays of the notification lists: CLockedPtrArray (pointers),
// CLnkOwnedPtrArray (pointers whose elements it deletes) and CLnkInPlaceArray (entries
// stored contiguously, constructed and destroyed in place; the watch array).
//
// Growth: a fixed grow step, or with step 0 count / 8 limited to 4..1024, and never
// less than the size asked for. The spin lock guards the block swap and the stores of
// SetAt / SetAtGrow; adding and removing from several threads is serialised by the
// callers (the device's indications).
#pragma once
#include <cstdint>
#include <cstring>
#include <new>

#include "module/base/mx_alloc.h"
#include "module/base/mx_spin_lock.h"

namespace lnkarray {
// Next capacity for a wanted size n: max(n, capacity + step); 0 when it cannot be held.
uint32_t GrownCapacity(uint32_t n, uint32_t count, uint32_t capacity, uint32_t growStep);
constexpr uint32_t kMaxElements = 0x7FFFFFFF;
}  // namespace lnkarray

class CLockedPtrArray {
 public:
  CLockedPtrArray() = default;
  ~CLockedPtrArray();
  CLockedPtrArray(const CLockedPtrArray&) = delete;
  CLockedPtrArray& operator=(const CLockedPtrArray&) = delete;

  int32_t GetSize() const { return m_nSize; }
  int32_t GetCapacity() const { return m_nMaxSize; }
  // Element i, null for an index outside 0..count-1.
  void* GetAt(int32_t i) const { return i >= 0 && i < m_nSize ? m_pData[i] : nullptr; }
  // 0 for an index outside the count, else stores under the lock and gives 1.
  // Kept because the locked array's interface names it; nothing in the module calls it.
  int SetAt(int32_t i, void* p);
  // Grows to i + 1 elements when needed (new slots null); false when memory runs out.
  bool SetAtGrow(int32_t i, void* p);
  // Moves the elements behind i + n down by n; the elements are not deleted.
  void RemoveAt(int32_t i, int32_t n = 1);
  // New element count n; step -1 keeps the grow step. False when growth failed (the
  // array is then unchanged).
  bool SetSize(int32_t n, int32_t step = -1);

 protected:
  void** m_pData = nullptr;
  int32_t m_nSize = 0;
  int32_t m_nMaxSize = 0;
  uint32_t m_nGrowBy = 0;
  CMxSpinLock m_lock;
};

// Deletes every non-null element once (index order) when destroyed. T is destroyed
// with MxDelete, so it must come from MxNew.
template <typename T>
class CLnkOwnedPtrArray : public CLockedPtrArray {
 public:
  virtual ~CLnkOwnedPtrArray() {
    for (int32_t i = 0; i < m_nSize; ++i) MxDelete(static_cast<T*>(m_pData[i]));
  }
  T* Get(int32_t i) const { return static_cast<T*>(GetAt(i)); }
};

// Entries of type T stored contiguously (the watch entries of a notification client).
template <typename T>
class CLnkInPlaceArray {
 public:
  CLnkInPlaceArray() = default;
  virtual ~CLnkInPlaceArray() { Resize(0); }
  CLnkInPlaceArray(const CLnkInPlaceArray&) = delete;
  CLnkInPlaceArray& operator=(const CLnkInPlaceArray&) = delete;

  int32_t GetSize() const { return m_nSize; }
  int32_t GetCapacity() const { return m_nMaxSize; }
  T* GetAt(int32_t i) { return i >= 0 && i < m_nSize ? &m_pData[i] : nullptr; }

  // Destroys entry i and moves the later ones down by one.
  void RemoveAt(int32_t i) {
    if (i < 0 || i >= m_nSize) return;
    m_pData[i].~T();
    for (int32_t k = i; k + 1 < m_nSize; ++k) {
      new (&m_pData[k]) T(static_cast<T&&>(m_pData[k + 1]));
      m_pData[k + 1].~T();
    }
    --m_nSize;
  }

  // New entry count n (new entries constructed, surplus ones destroyed); step -1
  // keeps the grow step. False when growth failed (the array is then unchanged).
  bool Resize(int32_t n, int32_t step = -1) {
    if (step != -1) m_nGrowBy = static_cast<uint32_t>(step);
    if (n < 0) return false;
    if (n == 0) {
      for (int32_t i = 0; i < m_nSize; ++i) m_pData[i].~T();
      T* old = m_pData;
      {
        CMxSpinLockGuard guard(m_lock);
        m_pData = nullptr;
        m_nSize = m_nMaxSize = 0;
      }
      ModuleMemFree(old);
      return true;
    }
    if (n <= m_nMaxSize) {
      for (int32_t i = m_nSize; i < n; ++i) new (&m_pData[i]) T();
      for (int32_t i = n; i < m_nSize; ++i) m_pData[i].~T();
      m_nSize = n;
      return true;
    }
    uint32_t capacity = m_pData == nullptr
                            ? static_cast<uint32_t>(n)
                            : lnkarray::GrownCapacity(static_cast<uint32_t>(n), static_cast<uint32_t>(m_nSize),
                                                      static_cast<uint32_t>(m_nMaxSize), m_nGrowBy);
    if (capacity == 0 || uint64_t(capacity) * sizeof(T) > SIZE_MAX / 2) return false;
    T* block = static_cast<T*>(ModuleMemAlloc(size_t(capacity) * sizeof(T)));
    if (block == nullptr) block = static_cast<T*>(ModuleMemAlloc(size_t(capacity) * sizeof(T)));  // once more
    if (block == nullptr) return false;
    for (int32_t i = 0; i < m_nSize; ++i) {
      new (&block[i]) T(static_cast<T&&>(m_pData[i]));
      m_pData[i].~T();
    }
    for (int32_t i = m_nSize; i < n; ++i) new (&block[i]) T();
    T* old = m_pData;
    {
      CMxSpinLockGuard guard(m_lock);
      m_pData = block;
      m_nSize = n;
      m_nMaxSize = static_cast<int32_t>(capacity);
    }
    ModuleMemFree(old);
    return true;
  }

 private:
  T* m_pData = nullptr;
  int32_t m_nSize = 0;
  int32_t m_nMaxSize = 0;
  uint32_t m_nGrowBy = 0;
  CMxSpinLock m_lock;
};
