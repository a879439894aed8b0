// Little-endian fields of the records and messages: the one set of readers and writers
// of the module (its messaging code names them HopGetU16 ... HopPutU64), the runtime
// stand-in and the host.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace le {
inline uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t U32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t U64(const uint8_t* p) { return uint64_t(U32(p)) | uint64_t(U32(p + 4)) << 32; }

inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// The unsigned number in the first size bytes at p (at most 8 are read): fields whose
// width the record gives.
inline uint64_t Unsigned(const uint8_t* p, uint32_t size) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < size && i < 8; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}
// Its counterpart: the low size bytes of v (at most 8).
inline void PutUnsigned(uint8_t* p, uint64_t v, uint32_t size) {
  for (uint32_t i = 0; i < size && i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Any number of 1, 2, 4 or 8 bytes by its type: integers, enumerations, float and
// double (IEEE 754, as the wire carries them). A little-endian host copies the bytes;
// always inlined, so that the codec's hot paths keep the single move they had.
template <typename T>
constexpr bool kWord = [] {
  if constexpr ((std::is_arithmetic_v<T> || std::is_enum_v<T>) && !std::is_same_v<T, bool>)
    return sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8;
  else
    return false;
}();

template <typename T>
[[gnu::always_inline]] inline T Get(const uint8_t* p) {
  static_assert(kWord<T>, "a number of 1, 2, 4 or 8 bytes");
  if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
  } else if constexpr (sizeof(T) == 2) {
    return std::bit_cast<T>(U16(p));
  } else if constexpr (sizeof(T) == 4) {
    return std::bit_cast<T>(U32(p));
  } else {
    return std::bit_cast<T>(U64(p));
  }
}
template <typename T>
[[gnu::always_inline]] inline void Put(uint8_t* p, T v) {
  static_assert(kWord<T>, "a number of 1, 2, 4 or 8 bytes");
  if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
    std::memcpy(p, &v, sizeof(T));
  } else if constexpr (sizeof(T) == 2) {
    Put16(p, std::bit_cast<uint16_t>(v));
  } else if constexpr (sizeof(T) == 4) {
    Put32(p, std::bit_cast<uint32_t>(v));
  } else {
    Put64(p, std::bit_cast<uint64_t>(v));
  }
}

// count numbers in a row: one copy on a little-endian host.
template <typename T>
[[gnu::always_inline]] inline void GetArray(T* to, const uint8_t* from, size_t count) {
  static_assert(kWord<T>, "a number of 1, 2, 4 or 8 bytes");
  if constexpr (std::endian::native == std::endian::little) {
    if (count != 0) std::memcpy(static_cast<void*>(to), from, count * sizeof(T));
  } else {
    for (size_t i = 0; i < count; ++i) to[i] = Get<T>(from + i * sizeof(T));
  }
}
template <typename T>
[[gnu::always_inline]] inline void PutArray(uint8_t* to, const T* from, size_t count) {
  static_assert(kWord<T>, "a number of 1, 2, 4 or 8 bytes");
  if constexpr (std::endian::native == std::endian::little) {
    if (count != 0) std::memcpy(to, static_cast<const void*>(from), count * sizeof(T));
  } else {
    for (size_t i = 0; i < count; ++i) Put<T>(to + i * sizeof(T), from[i]);
  }
}
}  // namespace le
