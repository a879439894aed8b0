// The 56-byte record with which the stand-in's own ports and the host's open a port on
// the router, and the header of a request from one local port to another: one builder
// of each for all of them.
#pragma once
#include <cstdint>
#include <cstring>

#include "os/le_bytes.h"

namespace mxrt {

constexpr uint32_t kPortRecordSize = 56;

// Fills record: kind 1, the port number, the fixed words 80, 4 and 3 (request and
// answer), the name (at most 31 characters, zero-filled in its 32 bytes) and the
// address of the receive record as its 8-byte machine value.
inline void FillPortRecord(uint8_t (&record)[kPortRecordSize], uint16_t port, const char* name,
                           const void* receive) {
  std::memset(record, 0, sizeof record);
  le::Put32(record, 1);
  le::Put16(record + 4, port);
  le::Put16(record + 6, 80);
  le::Put32(record + 8, 4);
  le::Put32(record + 12, 1 | 2);
  std::memcpy(record + 16, name, strnlen(name, 31));
  le::Put64(record + 48, reinterpret_cast<uintptr_t>(receive));
}

constexpr uint32_t kCmdHeaderSize = 32;

// Fills the 32-byte header of a device-messaging request (flags 4) from port source to
// port target, both on the local net id.
inline void FillLocalRequestHeader(uint8_t* header, const uint8_t netId[6], uint16_t target, uint16_t source,
                                   uint16_t cmd, uint32_t length, uint32_t invokeId) {
  std::memset(header, 0, kCmdHeaderSize);
  std::memcpy(header, netId, 6);
  le::Put16(header + 6, target);
  std::memcpy(header + 8, netId, 6);
  le::Put16(header + 14, source);
  le::Put16(header + 16, cmd);
  le::Put16(header + 18, 4);
  le::Put32(header + 20, length);
  le::Put32(header + 28, invokeId);
}

}  // namespace mxrt
