// Bounded little-endian cursors over UADP bytes. A writer never writes past its
// capacity and a reader never reads past its size: the first access that does not
// fit sets the cursor's failed flag, and every later access is refused too, so a
// sequence of writes or reads needs one check at its end.
#pragma once
#include <cstdint>
#include <cstring>

#include "module/messaging/hop_addr.h"

// The typed little-endian writes of a byte writer: Writer gives Bytes(source, count).
template <typename Writer>
struct UadpTypedWrites {
  void U8(uint8_t v) { Out().Bytes(&v, 1); }
  void U16(uint16_t v) {
    uint8_t b[2];
    HopPutU16(b, v);
    Out().Bytes(b, 2);
  }
  void U32(uint32_t v) {
    uint8_t b[4];
    HopPutU32(b, v);
    Out().Bytes(b, 4);
  }
  void U64(uint64_t v) {
    uint8_t b[8];
    HopPutU64(b, v);
    Out().Bytes(b, 8);
  }
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }

 private:
  Writer& Out() { return static_cast<Writer&>(*this); }
};

struct UadpWriteCursor : UadpTypedWrites<UadpWriteCursor> {
  uint8_t* data = nullptr;
  uint32_t capacity = 0;
  uint32_t pos = 0;
  bool failed = false;

  UadpWriteCursor() = default;
  UadpWriteCursor(uint8_t* buffer, uint32_t size, uint32_t start = 0) : data(buffer), capacity(size), pos(start) {
    if (start > size) failed = true;
  }
  bool Fits(uint64_t n) const { return !failed && uint64_t{pos} + n <= capacity; }
  // n bytes at the current position (null when they do not fit); the position moves on.
  uint8_t* Reserve(uint64_t n) {
    if (!Fits(n)) {
      failed = true;
      return nullptr;
    }
    uint8_t* p = data + pos;
    pos += static_cast<uint32_t>(n);
    return p;
  }
  void Bytes(const void* src, uint32_t n) {
    if (uint8_t* p = Reserve(n); p != nullptr && n != 0) std::memcpy(p, src, n);
  }
  void Zero(uint32_t n) {
    if (uint8_t* p = Reserve(n); p != nullptr && n != 0) std::memset(p, 0, n);
  }
};

struct UadpReadCursor {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  uint32_t pos = 0;
  bool failed = false;

  UadpReadCursor() = default;
  UadpReadCursor(const uint8_t* bytes, uint32_t length, uint32_t start = 0) : data(bytes), size(length), pos(start) {
    if (start > length) failed = true;
  }
  uint32_t Left() const { return failed ? 0 : size - pos; }
  bool Has(uint64_t n) const { return !failed && uint64_t{pos} + n <= size; }
  // n bytes at the current position (null when the data is shorter); the position moves on.
  const uint8_t* Take(uint64_t n) {
    if (!Has(n)) {
      failed = true;
      return nullptr;
    }
    const uint8_t* p = data + pos;
    pos += static_cast<uint32_t>(n);
    return p;
  }
  bool Skip(uint64_t n) { return Take(n) != nullptr; }
  uint8_t U8() {
    const uint8_t* p = Take(1);
    return p != nullptr ? p[0] : 0;
  }
  uint16_t U16() {
    const uint8_t* p = Take(2);
    return p != nullptr ? HopGetU16(p) : 0;
  }
  uint32_t U32() {
    const uint8_t* p = Take(4);
    return p != nullptr ? HopGetU32(p) : 0;
  }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  uint64_t U64() {
    const uint8_t* p = Take(8);
    return p != nullptr ? HopGetU64(p) : 0;
  }
};
