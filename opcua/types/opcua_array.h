// Array of OPC UA value or structure objects: owns flag, element block, Int32 count.
//
// Owning (owns 1): the block was made by Resize, Append or Decode and is destroyed
// with the array; owns 2: Decode carved it from the arena of a top-level structure
// decode, the elements are destroyed with the array and the memory goes with the
// arena. Borrowing (owns 0, elements set): the block belongs to another
// array (Assign, copies of structures); it is never released here and the owner
// must outlive the borrower. A negative count only comes from the wire (-1, the
// null array) and is written again as it is.
// Element classes that report it (DataValue, the structure classes used as array
// elements) tell the decode whether any element holds something to release; when
// none does, releasing the block leaves out the destructor pass, until an element
// is handed out for change (At, Data, End, [], copies, Assign, Append, Resize).
#pragma once
#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>

#include "opcua/types/opcua_codec.h"
#include "opcua/types/opcua_builtin.h"
#include "opcua/json/json_array.h"

// Wire bytes of a class whose encoding always takes the same number (its
// kFixedWire), else 0.
template <typename T, typename = void>
struct OpcUaFixedWire {
  static constexpr uint32_t value = 0;
};
template <typename T>
struct OpcUaFixedWire<T, std::void_t<decltype(T::kFixedWire)>> {
  static constexpr uint32_t value = T::kFixedWire;
};

// Element classes with a decoder (and arena measure) for a whole run of elements
// (static DecodeArray and MeasureArenaArray): one call per array instead of one
// per element. The run decoder also tells (its trailing bool*) whether no decoded
// element holds anything its destructor would release.
template <typename T, typename = void>
struct OpcUaHasArrayRun {
  static constexpr bool value = false;
};
template <typename T>
struct OpcUaHasArrayRun<T, std::void_t<decltype(&T::DecodeArray), decltype(&T::MeasureArenaArray)>> {
  static constexpr bool value = true;
};

template <typename T>
class OpcUaArray final {
 public:
  OpcUaArray() = default;
  // A copy borrows the source's block (the elements are not copied).
  // The source's elements become reachable for change through the copy.
  OpcUaArray(const OpcUaArray& other) : m_elements(other.m_elements), m_count(other.m_count) { other.HandOut(); }
  OpcUaArray& operator=(const OpcUaArray& other) { return Assign(other); }
  ~OpcUaArray() { Clear(); }

  virtual MxResult Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const {
    // A count without elements would leave the reader short of data.
    if (m_count > 0 && m_elements == nullptr) return kOpcUaBadData;
    MxResult r = OpcUaEncodeInt32(m_count, buffer, offset, size);
    // The elements are exactly T (the block is made of T): direct calls.
    for (int32_t i = 0; MxSucceeded(r) && i < m_count; ++i) r = m_elements[i].T::Encode(buffer, offset, size);
    return r;
  }

  // The null and the empty array (nothing held to release) inline; the rest, and
  // every failure, in DecodeElements.
  OPCUA_HOT_INLINE virtual MxResult Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                                           OpcUaDecodeContext* ctx = nullptr) {
    const uint32_t at = *offset;
    if (ctx != nullptr && buffer != nullptr && (m_owns == 0 || m_elements == nullptr) && OpcUaFits(at, 4, size)) {
      const int32_t n = le::Get<int32_t>(buffer + at);
      if (n == 0 || n == -1) {
        m_count = n;
        *offset = at + 4;
        return MX_OK;
      }
    }
    return DecodeElements(buffer, offset, size, ctx);
  }
  MxResult DecodeElements(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                          OpcUaDecodeContext* ctx) {
    OPCUA_ENSURE_DECODE_CONTEXT(ctx, size);
    Clear();
    int32_t n = 0;
    constexpr uint32_t kMin = OpcUaMinEncoded<T>::value > 0 ? OpcUaMinEncoded<T>::value : 1;
    MxResult r = OpcUaDecodeLength(&n, kMin, buffer, offset, size);
    if (MxFailed(r)) return r;
    m_count = n;
    if (n < 1) return MX_OK;
    uint8_t where = 0;
    void* block = OpcUaDecodeNew(ctx, uint64_t(n) * sizeof(T), &r, &where);
    if (block == nullptr) {
      m_count = 0;
      return r;
    }
    // Each element is made right before it is decoded (still in cache); after a
    // failure the rest are made empty, so that the array always holds n elements.
    T* elements = static_cast<T*>(block);
    m_elements = elements;
    m_owns = where;
    if constexpr (OpcUaHasArrayRun<T>::value) {
      bool bare = false;
      r = T::DecodeArray(elements, n, buffer, offset, size, ctx, &bare);
      m_bare = MxSucceeded(r) && bare ? 1 : 0;
      return r;
    }
    // Default-initialised, not value-initialised: every member has an initialiser,
    // and zeroing the whole element first would only be overwritten.
    for (int32_t i = 0; i < n; ++i) {
      new (&elements[i]) T;
      r = elements[i].T::Decode(buffer, offset, size, ctx);
      if (MxFailed(r)) {
        for (int32_t j = i + 1; j < n; ++j) new (&elements[j]) T;
        break;
      }
    }
    return r;
  }

  // JSON array of the elements' own forms (structure elements get the flag pointer).
  virtual MxResult WriteJson(IJsonSaxWriter* writer, uint8_t* nested) const {
    return Json_WriteArray(writer, m_elements, m_count, nested);
  }
  virtual bool IsEmpty() const { return m_elements == nullptr || m_count == 0; }

  virtual void Clear() {
    if (m_owns != 0) {
      if (m_elements != nullptr) ReleaseOwnBlock();
      m_elements = nullptr;
    }
    m_count = 0;
  }

  virtual int32_t Count() const { return m_count; }

  // n elements in their initial state; the old ones are never kept.
  virtual MxResult Resize(int32_t n) {
    if (m_owns != 0 && m_elements != nullptr) ReleaseOwnBlock();
    m_elements = nullptr;
    m_count = 0;
    if (n < 0) return kOpcUaNoMemory;
    void* block = MxMemAllocate(n == 0 ? 1 : size_t(n) * sizeof(T), nullptr, 0);
    if (block == nullptr) return kOpcUaNoMemory;
    m_elements = ConstructBlock(block, n);
    m_count = n;
    m_owns = 1;
    return MX_OK;
  }

  // Adds a copy of value as the last element (the block grows by exactly one).
  virtual MxResult Append(T value) {
    int32_t old = m_count > 0 && m_elements != nullptr ? m_count : 0;
    void* block = MxMemAllocate(size_t(old + 1) * sizeof(T), nullptr, 0);
    if (block == nullptr) return kOpcUaNoMemory;
    T* fresh = static_cast<T*>(block);
    m_bare = 0;
    if (m_owns != 0) {
      // Our own elements move with their contents; the old storage is freed bare.
      if (old > 0) std::memcpy(static_cast<void*>(fresh), static_cast<const void*>(m_elements), size_t(old) * sizeof(T));
      if (m_elements != nullptr && m_owns == kOpcUaOwnAllocation) MxMemFree(m_elements);
    } else {
      // Borrowed elements stay with their owner: the new block gets copies.
      for (int32_t i = 0; i < old; ++i) new (&fresh[i]) T(m_elements[i]);
    }
    new (&fresh[old]) T();
    fresh[old] = value;
    m_elements = fresh;
    m_count = old + 1;
    m_owns = 1;
    return MX_OK;
  }

  // Address of element index; no check against the count.
  virtual T* At(uint32_t index) const {
    HandOut();
    return m_elements + index;
  }

  // Borrows other's block and count (releases nothing of its own: only applied to
  // arrays that own nothing, or the own block is released first).
  virtual OpcUaArray& Assign(const OpcUaArray& other) {
    if (this == &other) return *this;
    if (m_owns != 0 && m_elements != nullptr) ReleaseOwnBlock();
    m_owns = 0;
    m_elements = other.m_elements;
    m_count = other.m_count;
    other.HandOut();
    return *this;
  }

  // Borrows the first n elements of a block that someone else keeps (the own block
  // is released first).
  void Borrow(T* elements, int32_t n) {
    if (m_owns != 0 && m_elements != nullptr) ReleaseOwnBlock();
    m_owns = 0;
    m_elements = elements;
    m_count = n;
  }

  virtual T* Data() const {
    HandOut();
    return m_elements;
  }
  // Past the last element; equal to Data for an empty or null array.
  virtual T* End() const {
    HandOut();
    return m_count > 0 && m_elements != nullptr ? m_elements + m_count : m_elements;
  }

  bool Owns() const { return m_owns != 0; }
  // Nothing to release: no elements, borrowed ones, or arena elements that hold
  // nothing themselves (the destructor pass is left out).
  bool HoldsNothingToRelease() const {
    return m_elements == nullptr || m_count <= 0 || m_owns == 0 || (m_owns != kOpcUaOwnAllocation && m_bare != 0);
  }
  // A count as Decode checks it, the element block and what each element needs.
  OPCUA_HOT_INLINE static bool MeasureArena(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                                            OpcUaArenaMeasure* m) {
    if (buffer != nullptr && OpcUaFits(*offset, 4, size)) {
      const int32_t n = le::Get<int32_t>(buffer + *offset);
      if (n == 0 || n == -1) {
        *offset += 4;
        return true;
      }
    }
    return MeasureElements(buffer, offset, size, m);
  }
  static bool MeasureElements(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaArenaMeasure* m) {
    int32_t n = 0;
    constexpr uint32_t kMin = OpcUaMinEncoded<T>::value > 0 ? OpcUaMinEncoded<T>::value : 1;
    if (MxFailed(OpcUaDecodeLength(&n, kMin, buffer, offset, size))) return false;
    if (n < 1) return true;
    m->Object(uint64_t(n) * sizeof(T));
    if constexpr (OpcUaFixedWire<T>::value > 0) return OpcUaArenaStep(offset, uint64_t(n) * OpcUaFixedWire<T>::value, size);
    if constexpr (OpcUaHasArrayRun<T>::value) return T::MeasureArenaArray(buffer, offset, size, m, n);
    for (int32_t i = 0; i < n; ++i)
      if (!T::MeasureArena(buffer, offset, size, m)) return false;
    return true;
  }
  T& operator[](uint32_t index) const {
    HandOut();
    return m_elements[index];
  }

 private:
  // An element may be changed from here on: the destructor pass is needed again.
  // Callable on a const array that several threads read: it writes only when the
  // flag is still set, and then atomically.
  void HandOut() const {
    std::atomic_ref<uint8_t> bare(m_bare);
    if (bare.load(std::memory_order_relaxed) != 0) bare.store(0, std::memory_order_relaxed);
  }
  static T* ConstructBlock(void* block, int32_t n) {
    T* elements = static_cast<T*>(block);
    for (int32_t i = 0; i < n; ++i) new (&elements[i]) T();
    return elements;
  }
  // The own block: the destructor pass is left out while the elements are as a
  // decode left them holding nothing (no element handed out for change since).
  void ReleaseOwnBlock() {
    if (m_bare == 0)
      for (int32_t i = m_count; i > 0; --i) m_elements[i - 1].T::~T();  // made as T (ConstructBlock): no dispatch
    m_bare = 0;
    if (m_owns == kOpcUaOwnAllocation) MxMemFree(m_elements);
  }

  T* m_elements = nullptr;
  int32_t m_count = 0;
  uint8_t m_owns = 0;
  // Set by a decode whose elements hold nothing to release; cleared by every path
  // that hands out a changeable element or replaces the block.
  mutable uint8_t m_bare = 0;
};
