// Shared helpers of the client device's source files (not part of its interface).
#pragma once

#include <cstdint>
#include <cstring>

#include "client/endpoint_url.h"
#include "client/opcua_client.h"
#include "client/opcua_node_common.h"
#include "module/base/mx_result_text.h"
#include "module/messaging/hop_addr.h"
#include "module/messaging/lnk_log.h"

namespace opcua_client_detail {

constexpr MxResult kErrGeneral = MxModuleError(LnkErr::General);
constexpr MxResult kErrGroup = MxModuleError(LnkErr::GroupNotServed);
constexpr MxResult kErrBusy = MxModuleError(LnkErr::Busy);
constexpr MxResult kErrNoHandles = MxModuleError(LnkErr::NoMoreHandles);
constexpr MxResult kErrPending = MxModuleError(LnkErr::Pending);
constexpr MxResult kErrAborted = MxModuleError(LnkErr::Aborted);
constexpr MxResult kErrAccess = MxModuleError(LnkErr::AccessRefused);
constexpr uint32_t kUnresolved = 0xFFFFFFFFu;
constexpr uint32_t kQueueHead = 28;  // queued record: target 8, invoke, group, offset, read, write
constexpr uint32_t kBrowseReadLength = 186808;
constexpr uint32_t kMaxLists = 4096;  // each list has 4096 invoke ids

// Service results that close the connection.
constexpr uint32_t kSvcNotRunning = 6;
constexpr uint32_t kSvcCertificates = 0xE4DD0102u;
constexpr uint32_t kSvcClosed = 0xE4DD0110u;
constexpr uint32_t kSvcTimeout = 0xE4DD0111u;
constexpr uint32_t kSvcInvalidHandle = 0xE4DD0112u;
constexpr uint32_t kSvcInvalidNodeHandle = 0xE4DD0116u;
constexpr uint32_t kSvcSubscriptionInvalid = 0xE4DD0129u;

template <typename T>
T* AllocZeroed(uint64_t count) {
  const uint64_t bytes = count * sizeof(T);
  if (count != 0 && bytes / count != sizeof(T)) return nullptr;
  if (bytes > 0x7FFFFFFFull) return nullptr;
  void* p = MxMemAllocate(bytes != 0 ? static_cast<size_t>(bytes) : 1, nullptr, 0);
  if (p != nullptr) std::memset(p, 0, bytes != 0 ? static_cast<size_t>(bytes) : 1);
  return static_cast<T*>(p);
}

// Milliseconds for a product of two u32 factors, kept within u32.
inline uint32_t ClampMs(uint64_t ms) { return ms > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(ms); }

// Length of a node-id block that lies within size bytes; 0 when it does not.
inline uint32_t NodeIdBlockLength(const uint8_t* block, uint64_t size) {
  if (block == nullptr || size < kNodeIdBlockHead) return 0;
  const uint64_t n = kNodeIdBlockHead + static_cast<uint64_t>(HopGetU32(block + 8));
  return n <= size ? static_cast<uint32_t>(n) : 0;
}

// An endpoint URL as the device's lines show it: without a user name or password and
// whole; a URL longer than a line holds is cut by the log block, at a whole character
// and with its mark, beside the rest of the line.
struct LoggedUrl {
  explicit LoggedUrl(const char* url) {
    EndpointUrlForLog(url, url != nullptr ? static_cast<uint32_t>(std::strlen(url)) : 0, text, sizeof text);
  }
  char text[kLnkLogBlockSize];
};

inline uint16_t ReadWord(const uint8_t* p, uint32_t size) {
  if (p == nullptr || size == 0) return 0;
  return size >= 2 ? HopGetU16(p) : p[0];
}
inline void WriteWord(uint8_t* p, uint32_t size, uint16_t v) {
  if (p == nullptr || size == 0) return;
  if (size >= 2)
    HopPutU16(p, v);
  else
    p[0] = static_cast<uint8_t>(v);
}

}  // namespace opcua_client_detail

// Sets or clears bits of the status word in the input image.
#define STATUS_SET(mask, on)                                                                              \
  WriteWord(m_pInput, m_nInputSize,                                                                      \
            static_cast<uint16_t>((on) ? (ReadWord(m_pInput, m_nInputSize) | (mask))                     \
                                       : (ReadWord(m_pInput, m_nInputSize) & ~(mask))))
