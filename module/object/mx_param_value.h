// Values of object parameters as SetObjPara takes them and GetObjPara gives them: a
// number (or a run of numbers of one type) as its little-endian bytes, as the
// parameter records of a project carry it; texts, byte blocks and flags as their bytes.
#pragma once
#include <cstdint>
#include <cstring>

#include "os/le_bytes.h"
#include "os/mx_result.h"

namespace mxparam {
// The size bytes of a value of the parameter from `from`, a run of numbers of T
// little-endian.
template <typename T>
void Write(uint8_t* to, const T* from, uint32_t size) {
  if constexpr (le::kWord<T>) {
    if (size % sizeof(T) == 0) return le::PutArray(to, from, size / sizeof(T));
  }
  if (size != 0) std::memcpy(to, from, size);
}
// Its reverse: size bytes of a parameter into the value at `to`.
template <typename T>
void Read(T* to, const void* from, uint32_t size) {
  if constexpr (le::kWord<T>) {
    if (size % sizeof(T) == 0) return le::GetArray(to, static_cast<const uint8_t*>(from), size / sizeof(T));
  }
  if (size != 0) std::memcpy(to, from, size);
}
}  // namespace mxparam

// SetObjPara of a fixed-size field: the length must match exactly.
template <typename T>
MxResult SetScalar(T* field, uint32_t length, const void* data) {
  if (length != sizeof(T)) return MX_E_SIZE;
  if (data == nullptr) return MX_E_POINTER;
  mxparam::Read(field, data, sizeof(T));
  return MX_OK;
}

// GetObjPara of a value of size bytes: copied into the caller's buffer (the needed
// length and MX_E_SIZE when it is short).
template <typename T>
MxResult GetCopy(uint32_t* length, void** data, const T* source, uint32_t size) {
  if (length == nullptr || data == nullptr) return MX_E_POINTER;
  if (*length < size) {
    *length = size;
    return MX_E_SIZE;
  }
  if (*data == nullptr) return MX_E_POINTER;
  mxparam::Write(static_cast<uint8_t*>(*data), source, size);
  *length = size;
  return MX_OK;
}

// The same, except that a caller that gives no buffer is handed a pointer to the
// object's own value (its bytes as the host holds them).
template <typename T>
MxResult GetParamValue(const T* src, uint32_t size, uint32_t* length, void** data) {
  if (length == nullptr || data == nullptr) return MX_E_POINTER;
  if (*data == nullptr) {
    *data = const_cast<T*>(src);
    *length = size;
    return MX_OK;
  }
  return GetCopy(length, data, src, size);
}
