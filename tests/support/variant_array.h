// Variant arrays for tests and benchmarks, made the way the module gets them: decoded
// from their encoding. A decoded array keeps its elements in those bytes, so the
// bytes live as long as the Variant that points into them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "opcua/types/opcua_types.h"
#include "os/le_bytes.h"
#include "tests/support/must.h"

namespace dztest {

// The elements of an array in their encoding, one after the other, and their count
// (-1 and no bytes: the null array).
struct EncodedElements {
  int32_t count = 0;
  std::vector<uint8_t> bytes;
};

// Numbers and DateTime, each little-endian in the size of T (the wire size of its
// type: Boolean as the byte given, DateTime as Int64).
template <typename T>
EncodedElements Numbers(const T* values, size_t n) {
  static_assert(std::is_arithmetic_v<T> && (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8));
  EncodedElements e;
  e.count = static_cast<int32_t>(n);
  e.bytes.resize(n * sizeof(T));
  for (size_t i = 0; i < n; ++i) {
    uint8_t* p = e.bytes.data() + i * sizeof(T);
    if constexpr (sizeof(T) == 1) {
      std::memcpy(p, &values[i], 1);
    } else if constexpr (sizeof(T) == 2) {
      uint16_t bits;
      std::memcpy(&bits, &values[i], 2);
      le::Put16(p, bits);
    } else if constexpr (sizeof(T) == 4) {
      uint32_t bits;
      std::memcpy(&bits, &values[i], 4);
      le::Put32(p, bits);
    } else {
      uint64_t bits;
      std::memcpy(&bits, &values[i], 8);
      le::Put64(p, bits);
    }
  }
  return e;
}

template <typename T, size_t N>
EncodedElements Numbers(const T (&values)[N]) {
  return Numbers(values, N);
}

inline EncodedElements Guids(const MxGuid* guids, size_t n) {
  EncodedElements e;
  e.count = static_cast<int32_t>(n);
  e.bytes.resize(16 * n);
  uint32_t offset = 0;
  for (size_t i = 0; i < n; ++i)
    DZ_MUST(OpcUaEncodeGuid(guids[i], e.bytes.data(), &offset, static_cast<uint32_t>(e.bytes.size())));
  return e;
}

template <size_t N>
EncodedElements Guids(const MxGuid (&guids)[N]) {
  return Guids(guids, N);
}

// Value objects (String, NodeId, LocalizedText, ...), each through its own Encode.
template <typename T>
EncodedElements Objects(const T* objects, size_t n) {
  EncodedElements e;
  e.count = static_cast<int32_t>(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t size = 0;
    DZ_MUST(objects[i].Encode(nullptr, &size, kOpcUaMeasureUnbounded));
    uint32_t offset = static_cast<uint32_t>(e.bytes.size());
    e.bytes.resize(offset + size);
    DZ_MUST(objects[i].Encode(e.bytes.data(), &offset, static_cast<uint32_t>(e.bytes.size())));
  }
  return e;
}

template <typename T, size_t N>
EncodedElements Objects(const T (&objects)[N]) {
  return Objects(objects, N);
}

inline EncodedElements NullArray() { return {-1, {}}; }

// A Variant array of the given built-in type decoded from its encoding: the encoding
// byte (with the dimensions flag when dimensions are given), the Int32 length, the
// elements, then the dimensions. Not copied or moved: the Variant points into the
// bytes, and its dimensions go with it.
class VariantArray {
 public:
  VariantArray(uint8_t type, const EncodedElements& elements, const std::vector<uint32_t>& dims = {}) {
    const int flags = OpcUaVariant::kIsArray | (dims.empty() ? 0 : OpcUaVariant::kHasDimensions);
    m_bytes.push_back(static_cast<uint8_t>(type | flags));
    PutInt32(elements.count);
    m_bytes.insert(m_bytes.end(), elements.bytes.begin(), elements.bytes.end());
    if (!dims.empty()) {
      PutInt32(static_cast<int32_t>(dims.size()));
      for (uint32_t d : dims) PutInt32(static_cast<int32_t>(d));
    }
    DecodeInto(&m_variant);
  }
  VariantArray(const VariantArray&) = delete;
  VariantArray& operator=(const VariantArray&) = delete;

  const OpcUaVariant& operator*() const { return m_variant; }
  const OpcUaVariant* operator->() const { return &m_variant; }
  OpcUaVariant& Get() { return m_variant; }
  const std::vector<uint8_t>& Bytes() const { return m_bytes; }

  // Decodes the same bytes into a Variant held elsewhere (the value of a DataValue in
  // a message), which then points into them as well.
  void DecodeInto(OpcUaVariant* v) const {
    uint32_t offset = 0;
    DZ_MUST(v->Decode(m_bytes.data(), &offset, static_cast<uint32_t>(m_bytes.size())));
    DZ_MUST(offset == m_bytes.size() ? MX_OK : MX_E_FAIL);  // every byte belongs to the array
  }

 private:
  void PutInt32(int32_t v) {
    const size_t at = m_bytes.size();
    m_bytes.resize(at + 4);
    le::Put32(m_bytes.data() + at, static_cast<uint32_t>(v));
  }

  std::vector<uint8_t> m_bytes;
  OpcUaVariant m_variant;
};

}  // namespace dztest
