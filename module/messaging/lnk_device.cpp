/*
 * Builds and sends the device-link requests and responses, answers requests that no subclass
 * handles, and parses incoming request and confirmation data into typed callbacks. Each request
 * pair (with and without "From") packs a fixed head into a stack array. SendBuiltRequest joins
 * that head and any payload into one heap buffer, sends it and frees it. Small fixed responses go
 * out from stack arrays through SendSmallResponse, and read answers go through SendDataResponse.
 * DispatchIndication and DispatchConfirmation check data lengths before calling an Ind or Con
 * method. The only state here is m_nDeviceState: LnkWriteControlInd sets it and LnkReadStateInd
 * reports it.
 */
#include "module/messaging/lnk_device.h"

#include <cstring>

#include "os/mx_os.h"

namespace {
constexpr char kDefaultDeviceName[] = "NO_NAME_DEVICE";
// Returned whenever a nonzero length comes with a null data pointer, before anything is allocated
// or sent.
constexpr MxResult kNoData = MxModuleError(LnkErr::DataPointerMissing);
}  // namespace

uint8_t* CLnkDeviceR0::AllocCmdData(uint32_t size) {
  // A request for 0 bytes asks the allocator for 1 byte, so a non-null result always means a real
  // block.
  return static_cast<uint8_t*>(MxMemAllocate(size != 0 ? size : 1, nullptr, 0));
}

void CLnkDeviceR0::FreeCmdData(uint8_t* block) { MxMemFree(block); }

// ---- requests ------------------------------------------------------------------------------

MxResult CLnkDeviceR0::SendBuiltRequest(const HopAddr* source, const HopAddr& target, uint32_t invokeId,
                                        uint16_t cmdId, const uint8_t* head, uint32_t headLength,
                                        uint32_t payloadLength, const void* payload) {
  // The request is refused before the head is copied, so nothing has been allocated yet and
  // nothing leaks.
  if (payloadLength != 0 && payload == nullptr) return kNoData;
  // The sum is taken in 64 bits so that head plus payload cannot wrap. The limit leaves room for
  // kHopHeaderSize, so header plus data still fits in 32 bits. For example, a 12-byte head and a
  // payload of 0xFFFFFFF0 give 0xFFFFFFFC, which is over the limit, so the result is MX_E_SIZE.
  uint64_t total = uint64_t(headLength) + payloadLength;
  if (total > UINT32_MAX - kHopHeaderSize) return MX_E_SIZE;
  uint8_t* block = nullptr;
  // Requests without data (ReadDeviceInfo, ReadState) allocate nothing and are sent with a null
  // block and length 0.
  if (total != 0) {
    block = AllocCmdData(static_cast<uint32_t>(total));
    if (block == nullptr) return MX_E_NO_MEMORY;
    // The request data is laid out as the head followed directly by the payload, which is the
    // layout DispatchIndication parses.
    if (headLength != 0) std::memcpy(block, head, headLength);
    if (payloadLength != 0) std::memcpy(block + headLength, payload, payloadLength);
  }
  // When a source address is given, the request goes through SendRequestFrom; otherwise
  // SendRequest uses the port's own address.
  MxResult r = source != nullptr
                   ? SendRequestFrom(*source, target, invokeId, cmdId, static_cast<uint32_t>(total), block)
                   : SendRequest(target, invokeId, cmdId, static_cast<uint32_t>(total), block);
  // The buffer is freed here whatever the send returned, so it never outlives this call and is
  // never handed on.
  if (block != nullptr) FreeCmdData(block);
  return r;
}

MxResult CLnkDeviceR0::LnkReadDeviceInfoReqFrom(const HopAddr& source, const HopAddr& target, uint32_t invokeId) {
  return SendBuiltRequest(&source, target, invokeId, LnkCmd::ReadDeviceInfo, nullptr, 0, 0, nullptr);
}
MxResult CLnkDeviceR0::LnkReadDeviceInfoReq(const HopAddr& target, uint32_t invokeId) {
  return SendBuiltRequest(nullptr, target, invokeId, LnkCmd::ReadDeviceInfo, nullptr, 0, 0, nullptr);
}

MxResult CLnkDeviceR0::LnkReadStateReqFrom(const HopAddr& source, const HopAddr& target, uint32_t invokeId) {
  return SendBuiltRequest(&source, target, invokeId, LnkCmd::ReadState, nullptr, 0, 0, nullptr);
}
MxResult CLnkDeviceR0::LnkReadStateReq(const HopAddr& target, uint32_t invokeId) {
  return SendBuiltRequest(nullptr, target, invokeId, LnkCmd::ReadState, nullptr, 0, 0, nullptr);
}

namespace {
// The WriteControl head is 8 bytes: the link state at offset 0, the device state at 2 and the data
// length at 4. DispatchIndication reads it back at the same offsets.
void WriteControlHead(uint8_t* h, uint16_t lnkState, uint16_t deviceState, uint32_t length) {
  HopPutU16(h, lnkState);
  HopPutU16(h + 2, deviceState);
  HopPutU32(h + 4, length);
}
// This 12-byte head (group, offset, length) is shared by Read, Write and, as its first part,
// ReadWrite.
void GroupOffsetHead(uint8_t* h, uint32_t group, uint32_t offset, uint32_t length) {
  HopPutU32(h, group);
  HopPutU32(h + 4, offset);
  HopPutU32(h + 8, length);
}
}  // namespace

MxResult CLnkDeviceR0::LnkWriteControlReqFrom(const HopAddr& source, const HopAddr& target, uint32_t invokeId,
                                              uint16_t lnkState, uint16_t deviceState, uint32_t length,
                                              const void* data) {
  uint8_t h[8];
  WriteControlHead(h, lnkState, deviceState, length);
  // The length goes both into the head and in as the payload length, so the announced length
  // always matches the bytes that follow. The receiver checks for 8 + length bytes.
  return SendBuiltRequest(&source, target, invokeId, LnkCmd::WriteControl, h, 8, length, data);
}
MxResult CLnkDeviceR0::LnkWriteControlReq(const HopAddr& target, uint32_t invokeId, uint16_t lnkState,
                                          uint16_t deviceState, uint32_t length, const void* data) {
  uint8_t h[8];
  WriteControlHead(h, lnkState, deviceState, length);
  return SendBuiltRequest(nullptr, target, invokeId, LnkCmd::WriteControl, h, 8, length, data);
}

MxResult CLnkDeviceR0::LnkWriteReqFrom(const HopAddr& source, const HopAddr& target, uint32_t invokeId,
                                       uint32_t group, uint32_t offset, uint32_t length, const void* data) {
  uint8_t h[12];
  GroupOffsetHead(h, group, offset, length);
  return SendBuiltRequest(&source, target, invokeId, LnkCmd::Write, h, 12, length, data);
}
MxResult CLnkDeviceR0::LnkWriteReq(const HopAddr& target, uint32_t invokeId, uint32_t group, uint32_t offset,
                                   uint32_t length, const void* data) {
  uint8_t h[12];
  GroupOffsetHead(h, group, offset, length);
  return SendBuiltRequest(nullptr, target, invokeId, LnkCmd::Write, h, 12, length, data);
}

MxResult CLnkDeviceR0::LnkReadReqFrom(const HopAddr& source, const HopAddr& target, uint32_t invokeId,
                                      uint32_t group, uint32_t offset, uint32_t length) {
  uint8_t h[12];
  GroupOffsetHead(h, group, offset, length);
  // For Read, the length in the head is the number of bytes wanted; no payload follows.
  return SendBuiltRequest(&source, target, invokeId, LnkCmd::Read, h, 12, 0, nullptr);
}
MxResult CLnkDeviceR0::LnkReadReq(const HopAddr& target, uint32_t invokeId, uint32_t group, uint32_t offset,
                                  uint32_t length) {
  uint8_t h[12];
  GroupOffsetHead(h, group, offset, length);
  return SendBuiltRequest(nullptr, target, invokeId, LnkCmd::Read, h, 12, 0, nullptr);
}

namespace {
// The head is 16 bytes. The read length sits at offset 8 and the write length at 12; only
// writeLength bytes of data follow the head.
void ReadWriteHead(uint8_t* h, uint32_t group, uint32_t offset, uint32_t readLength, uint32_t writeLength) {
  GroupOffsetHead(h, group, offset, readLength);
  HopPutU32(h + 12, writeLength);
}
}  // namespace

MxResult CLnkDeviceR0::LnkReadWriteReqFrom(const HopAddr& source, const HopAddr& target, uint32_t invokeId,
                                           uint32_t group, uint32_t offset, uint32_t readLength,
                                           uint32_t writeLength, const void* data) {
  uint8_t h[16];
  ReadWriteHead(h, group, offset, readLength, writeLength);
  return SendBuiltRequest(&source, target, invokeId, LnkCmd::ReadWrite, h, 16, writeLength, data);
}
MxResult CLnkDeviceR0::LnkReadWriteReq(const HopAddr& target, uint32_t invokeId, uint32_t group, uint32_t offset,
                                       uint32_t readLength, uint32_t writeLength, const void* data) {
  uint8_t h[16];
  ReadWriteHead(h, group, offset, readLength, writeLength);
  return SendBuiltRequest(nullptr, target, invokeId, LnkCmd::ReadWrite, h, 16, writeLength, data);
}

namespace {
// h must hold 8 + kLnkNotificationAttribSize bytes; the callers pass 40-byte arrays.
void AddNotificationHead(uint8_t* h, uint32_t group, uint32_t offset, const uint8_t* attrib) {
  HopPutU32(h, group);
  HopPutU32(h + 4, offset);
  // A null attribute pointer sends an all-zero attribute block rather than failing.
  if (attrib != nullptr)
    std::memcpy(h + 8, attrib, kLnkNotificationAttribSize);
  else
    std::memset(h + 8, 0, kLnkNotificationAttribSize);
}
}  // namespace

MxResult CLnkDeviceR0::LnkAddDeviceNotificationReqFrom(const HopAddr& source, const HopAddr& target,
                                                       uint32_t invokeId, uint32_t group, uint32_t offset,
                                                       const uint8_t* attrib) {
  uint8_t h[40];
  AddNotificationHead(h, group, offset, attrib);
  return SendBuiltRequest(&source, target, invokeId, LnkCmd::AddDeviceNotification, h, 40, 0, nullptr);
}
MxResult CLnkDeviceR0::LnkAddDeviceNotificationReq(const HopAddr& target, uint32_t invokeId, uint32_t group,
                                                   uint32_t offset, const uint8_t* attrib) {
  uint8_t h[40];
  AddNotificationHead(h, group, offset, attrib);
  return SendBuiltRequest(nullptr, target, invokeId, LnkCmd::AddDeviceNotification, h, 40, 0, nullptr);
}

MxResult CLnkDeviceR0::LnkDelDeviceNotificationReqFrom(const HopAddr& source, const HopAddr& target,
                                                       uint32_t invokeId, uint32_t handle) {
  // DelDeviceNotification carries only the 4-byte handle.
  uint8_t h[4];
  HopPutU32(h, handle);
  return SendBuiltRequest(&source, target, invokeId, LnkCmd::DelDeviceNotification, h, 4, 0, nullptr);
}
MxResult CLnkDeviceR0::LnkDelDeviceNotificationReq(const HopAddr& target, uint32_t invokeId, uint32_t handle) {
  uint8_t h[4];
  HopPutU32(h, handle);
  return SendBuiltRequest(nullptr, target, invokeId, LnkCmd::DelDeviceNotification, h, 4, 0, nullptr);
}

MxResult CLnkDeviceR0::LnkDeviceNotificationReqFrom(const HopAddr& source, const HopAddr& target,
                                                    uint32_t invokeId, uint32_t length, const void* data) {
  uint8_t h[4];
  // A DeviceNotification is its length word followed by that many bytes. It gets no response:
  // RefuseIndication and the default indication both leave it unanswered.
  HopPutU32(h, length);
  return SendBuiltRequest(&source, target, invokeId, LnkCmd::DeviceNotification, h, 4, length, data);
}
MxResult CLnkDeviceR0::LnkDeviceNotificationReq(const HopAddr& target, uint32_t invokeId, uint32_t length,
                                                const void* data) {
  uint8_t h[4];
  HopPutU32(h, length);
  return SendBuiltRequest(nullptr, target, invokeId, LnkCmd::DeviceNotification, h, 4, length, data);
}

// ---- responses -----------------------------------------------------------------------------

MxResult CLnkDeviceR0::SendSmallResponse(const HopAddr& target, uint32_t invokeId, uint16_t cmdId,
                                         const uint8_t* data, uint32_t length) {
  // A plain pass-through used for responses small enough to be built on the stack; the data is not
  // copied here.
  return SendResponse(target, invokeId, cmdId, length, data);
}

MxResult CLnkDeviceR0::LnkReadDeviceInfoRes(const HopAddr& target, uint32_t invokeId, uint32_t result,
                                            uint32_t version, const char* name) {
  // The array is zeroed, so the name is padded with zeros. At most kLnkDeviceNameSize - 1
  // characters are copied, so at least one zero byte always ends the name field.
  uint8_t d[8 + kLnkDeviceNameSize] = {};
  HopPutU32(d, result);
  HopPutU32(d + 4, version);
  if (name != nullptr) {
    uint32_t n = 0;
    while (n < kLnkDeviceNameSize - 1 && name[n] != '\0') ++n;
    std::memcpy(d + 8, name, n);
  }
  // The full fixed size, 8 + kLnkDeviceNameSize, is always sent, which is exactly what
  // DispatchConfirmation needs for ReadDeviceInfo.
  return SendSmallResponse(target, invokeId, LnkCmd::ReadDeviceInfo, d, sizeof(d));
}

MxResult CLnkDeviceR0::LnkWriteControlRes(const HopAddr& target, uint32_t invokeId, uint32_t result) {
  uint8_t d[4];
  HopPutU32(d, result);
  return SendSmallResponse(target, invokeId, LnkCmd::WriteControl, d, 4);
}

MxResult CLnkDeviceR0::LnkReadStateRes(const HopAddr& target, uint32_t invokeId, uint32_t result,
                                       uint16_t lnkState, uint16_t deviceState) {
  // ReadState answer layout: the result at offset 0, the link state at 4 and the device state at
  // 6.
  uint8_t d[8];
  HopPutU32(d, result);
  HopPutU16(d + 4, lnkState);
  HopPutU16(d + 6, deviceState);
  return SendSmallResponse(target, invokeId, LnkCmd::ReadState, d, 8);
}

MxResult CLnkDeviceR0::LnkWriteRes(const HopAddr& target, uint32_t invokeId, uint32_t result) {
  uint8_t d[4];
  HopPutU32(d, result);
  return SendSmallResponse(target, invokeId, LnkCmd::Write, d, 4);
}

namespace {
// Read and read-write answers: {result, length, data}; out of memory (in building
// or in sending) sends {0x70A, 0} instead.
MxResult SendDataResponse(CLnkDeviceR0* device, const HopAddr& target, uint32_t invokeId,
                          uint16_t cmdId, uint32_t result, uint32_t length, const void* data) {
  // The data pointer is checked before allocating, as in SendBuiltRequest.
  if (length != 0 && data == nullptr) return kNoData;
  // The answer is an 8-byte {result, length} prefix plus the data. A total too large for a block
  // leaves block null, so the request takes the out-of-memory path below.
  uint64_t total = 8ull + length;
  uint8_t* block = total <= UINT32_MAX - kHopHeaderSize ? device->AllocCmdData(static_cast<uint32_t>(total)) : nullptr;
  MxResult r = MX_E_NO_MEMORY;
  if (block != nullptr) {
    HopPutU32(block, result);
    HopPutU32(block + 4, length);
    if (length != 0) std::memcpy(block + 8, data, length);
    r = device->SendResponse(target, invokeId, cmdId, static_cast<uint32_t>(total), block);
    device->FreeCmdData(block);
  }
  // Any result other than MX_E_NO_MEMORY, success included, is returned as it is. A failed
  // allocation and a send that reports no memory both fall through to the fallback answer.
  if (r != MX_E_NO_MEMORY) return r;
  // The fallback is built on the stack so it needs no allocation. The caller still gets
  // MX_E_NO_MEMORY even when this shorter answer was sent.
  uint8_t d[8];
  HopPutU32(d, LnkErr::NoMemory.Number());
  HopPutU32(d + 4, 0);
  MxIgnore(device->SendResponse(target, invokeId, cmdId, 8, d), "the requester times out");
  return MX_E_NO_MEMORY;
}
}  // namespace

MxResult CLnkDeviceR0::LnkReadRes(const HopAddr& target, uint32_t invokeId, uint32_t result, uint32_t length,
                                  const void* data) {
  return SendDataResponse(this, target, invokeId, LnkCmd::Read, result, length, data);
}

MxResult CLnkDeviceR0::LnkReadWriteRes(const HopAddr& target, uint32_t invokeId, uint32_t result, uint32_t length,
                                       const void* data) {
  return SendDataResponse(this, target, invokeId, LnkCmd::ReadWrite, result, length, data);
}

MxResult CLnkDeviceR0::LnkAddDeviceNotificationRes(const HopAddr& target, uint32_t invokeId, uint32_t result,
                                                   uint32_t handle) {
  uint8_t d[8];
  HopPutU32(d, result);
  HopPutU32(d + 4, handle);
  return SendSmallResponse(target, invokeId, LnkCmd::AddDeviceNotification, d, 8);
}

MxResult CLnkDeviceR0::LnkDelDeviceNotificationRes(const HopAddr& target, uint32_t invokeId, uint32_t result) {
  uint8_t d[4];
  HopPutU32(d, result);
  return SendSmallResponse(target, invokeId, LnkCmd::DelDeviceNotification, d, 4);
}

// ---- default indications -------------------------------------------------------------------

void CLnkDeviceR0::LnkReadDeviceInfoInd(const HopAddr& source, uint32_t invokeId) {
  // By default the answer is NotSupported, version 0 and the name kDefaultDeviceName.
  MxIgnore(LnkReadDeviceInfoRes(source, invokeId, LnkErr::NotSupported.Number(), 0, kDefaultDeviceName),
           "the requester times out");
}

void CLnkDeviceR0::LnkWriteControlInd(const HopAddr& source, uint32_t invokeId, uint16_t lnkState, uint16_t,
                                      uint32_t, const uint8_t*) {
  // Only the run, stop and config states are accepted. Each of them is stored in m_nDeviceState,
  // which LnkReadStateInd then reports. Any other state leaves the stored state unchanged and is
  // answered NotSupported; the device-state word and the data are ignored.
  if (lnkState == kLnkStateRun || lnkState == kLnkStateStop || lnkState == kLnkStateConfig) {
    m_nDeviceState = lnkState;
    MxIgnore(LnkWriteControlRes(source, invokeId, 0), "the requester times out");
  } else {
    MxIgnore(LnkWriteControlRes(source, invokeId, LnkErr::NotSupported.Number()), "the requester times out");
  }
}

void CLnkDeviceR0::LnkReadStateInd(const HopAddr& source, uint32_t invokeId) {
  // The stored state is sent as the link state, cut to 16 bits, and the device-state word is
  // always 0.
  MxIgnore(LnkReadStateRes(source, invokeId, 0, static_cast<uint16_t>(m_nDeviceState), 0), "the requester times out");
}

void CLnkDeviceR0::LnkWriteInd(const HopAddr& source, uint32_t invokeId, uint32_t, uint32_t, uint32_t,
                               const uint8_t*) {
  MxIgnore(LnkWriteRes(source, invokeId, LnkErr::NotSupported.Number()), "the requester times out");
}

void CLnkDeviceR0::LnkReadInd(const HopAddr& source, uint32_t invokeId, uint32_t, uint32_t, uint32_t) {
  MxIgnore(LnkReadRes(source, invokeId, LnkErr::NotSupported.Number(), 0, nullptr), "the requester times out");
}

void CLnkDeviceR0::LnkReadWriteInd(const HopAddr& source, uint32_t invokeId, uint32_t, uint32_t, uint32_t,
                                   uint32_t, const uint8_t*) {
  MxIgnore(LnkReadWriteRes(source, invokeId, LnkErr::NotSupported.Number(), 0, nullptr), "the requester times out");
}

void CLnkDeviceR0::LnkAddDeviceNotificationInd(const HopAddr& source, uint32_t invokeId, uint32_t, uint32_t,
                                               const uint8_t*) {
  MxIgnore(LnkAddDeviceNotificationRes(source, invokeId, LnkErr::NotSupported.Number(), 0), "the requester times out");
}

void CLnkDeviceR0::LnkDelDeviceNotificationInd(const HopAddr& source, uint32_t invokeId, uint32_t) {
  MxIgnore(LnkDelDeviceNotificationRes(source, invokeId, LnkErr::NotSupported.Number()), "the requester times out");
}

// Device notifications are dropped and never answered.
void CLnkDeviceR0::LnkDeviceNotificationInd(const HopAddr&, uint32_t, uint32_t, const uint8_t*) {}

// ---- dispatch -----------------------------------------------------------------------------

void CLnkDeviceR0::RefuseIndication(const HopAddr& source, uint32_t invokeId, uint16_t cmdId, uint32_t error) {
  // Each refused request gets its own command's response, carrying the error and zeroed fields, so
  // the requester sees an answer of the shape it expects.
  switch (cmdId) {
    case LnkCmd::ReadDeviceInfo:
      MxIgnore(LnkReadDeviceInfoRes(source, invokeId, error, 0, nullptr), "the requester times out");
      break;
    case LnkCmd::Read:
      MxIgnore(LnkReadRes(source, invokeId, error, 0, nullptr), "the requester times out");
      break;
    case LnkCmd::Write:
      MxIgnore(LnkWriteRes(source, invokeId, error), "the requester times out");
      break;
    case LnkCmd::ReadState:
      MxIgnore(LnkReadStateRes(source, invokeId, error, 0, 0), "the requester times out");
      break;
    case LnkCmd::WriteControl:
      MxIgnore(LnkWriteControlRes(source, invokeId, error), "the requester times out");
      break;
    case LnkCmd::AddDeviceNotification:
      MxIgnore(LnkAddDeviceNotificationRes(source, invokeId, error, 0), "the requester times out");
      break;
    case LnkCmd::DelDeviceNotification:
      MxIgnore(LnkDelDeviceNotificationRes(source, invokeId, error), "the requester times out");
      break;
    case LnkCmd::ReadWrite:
      MxIgnore(LnkReadWriteRes(source, invokeId, error, 0, nullptr), "the requester times out");
      break;
    default: break;  // device notifications are never answered
  }
}

void CLnkDeviceR0::DispatchIndication(const HopAddr& source, uint32_t invokeId, uint16_t cmdId, uint32_t n,
                                      const uint8_t* d) {
  // A null pointer with a nonzero length is treated as empty data, so every length check below
  // fails instead of reading through null.
  if (n != 0 && d == nullptr) n = 0;
  // Fixed part of each command's request data; inner lengths are checked below.
  auto fits = [n](uint64_t need) { return need <= n; };
  switch (cmdId) {
    case LnkCmd::ReadDeviceInfo:
      LnkReadDeviceInfoInd(source, invokeId);
      return;
    case LnkCmd::ReadState:
      LnkReadStateInd(source, invokeId);
      return;
    case LnkCmd::Read:
      // Read carries no data after its 12-byte head, so only the head is checked.
      if (!fits(12)) break;
      LnkReadInd(source, invokeId, HopGetU32(d), HopGetU32(d + 4), HopGetU32(d + 8));
      return;
    case LnkCmd::Write: {
      // The fixed part is checked first, because the second check reads the length field at d + 8.
      if (!fits(12) || !fits(12ull + HopGetU32(d + 8))) break;
      LnkWriteInd(source, invokeId, HopGetU32(d), HopGetU32(d + 4), HopGetU32(d + 8), d + 12);
      return;
    }
    case LnkCmd::WriteControl: {
      // The length field at d + 4 is read only after the first check has shown that 8 bytes are
      // there.
      if (!fits(8) || !fits(8ull + HopGetU32(d + 4))) break;
      LnkWriteControlInd(source, invokeId, HopGetU16(d), HopGetU16(d + 2), HopGetU32(d + 4), d + 8);
      return;
    }
    case LnkCmd::AddDeviceNotification:
      // The attribute block is passed on as a pointer into d, so the whole block must be present.
      if (!fits(8 + kLnkNotificationAttribSize)) break;
      LnkAddDeviceNotificationInd(source, invokeId, HopGetU32(d), HopGetU32(d + 4), d + 8);
      return;
    case LnkCmd::DelDeviceNotification:
      if (!fits(4)) break;
      LnkDelDeviceNotificationInd(source, invokeId, HopGetU32(d));
      return;
    case LnkCmd::DeviceNotification:
      // A short notification returns without RefuseIndication, because notifications get no
      // response.
      if (!fits(4) || !fits(4ull + HopGetU32(d))) return;  // never answered
      LnkDeviceNotificationInd(source, invokeId, HopGetU32(d), d + 4);
      return;
    case LnkCmd::ReadWrite: {
      if (!fits(16) || !fits(16ull + HopGetU32(d + 12))) break;
      LnkReadWriteInd(source, invokeId, HopGetU32(d), HopGetU32(d + 4), HopGetU32(d + 8), HopGetU32(d + 12),
                      d + 16);
      return;
    }
    // Unknown command ids are ignored and get no refusal.
    default:
      return;
  }
  // This line is reached only through a break, that is, only when request data was too short. The
  // request is then refused with DataInvalid.
  RefuseIndication(source, invokeId, cmdId, LnkErr::DataInvalid.Number());
}

void CLnkDeviceR0::DispatchConfirmation(const HopAddr& source, uint32_t invokeId, uint16_t cmdId, uint32_t error,
                                        uint32_t n, const uint8_t* d) {
  // As in DispatchIndication, a null pointer with a nonzero length counts as no data.
  if (n != 0 && d == nullptr) n = 0;
  // On the error path every field is read from these 8 zero bytes, which cover the reads at
  // offsets 0, 4 and 6.
  static const uint8_t kZero[8] = {};
  // Least data each confirmation needs; short data reaches it as 0x706.
  uint64_t need = 4;
  switch (cmdId) {
    case LnkCmd::ReadDeviceInfo: need = 8 + kLnkDeviceNameSize; break;
    case LnkCmd::Read:
    // The length field is used only when it can be read. For example, n = 8 with a length field of
    // 100 needs 108 bytes and fails, while n below 8 needs 8 and fails too.
    case LnkCmd::ReadWrite: need = n >= 8 ? 8ull + HopGetU32(d + 4) : 8; break;
    case LnkCmd::ReadState:
    case LnkCmd::AddDeviceNotification: need = 8; break;
    default: break;
  }
  // An error already in the response takes precedence. Data that is too short with no error
  // becomes DataInvalid.
  if (error == 0 && n < need) error = LnkErr::DataInvalid.Number();
  if (error != 0) d = kZero;
  // On success the result is the first data word, which may itself carry a nonzero error from the
  // device.
  uint32_t result = error != 0 ? error : HopGetU32(d);
  switch (cmdId) {
    case LnkCmd::ReadDeviceInfo: {
      // The buffer is one byte longer than the field, so the name stays terminated even when all
      // kLnkDeviceNameSize bytes are non-zero.
      char name[kLnkDeviceNameSize + 1] = {};
      if (error == 0) std::memcpy(name, d + 8, kLnkDeviceNameSize);
      LnkReadDeviceInfoCon(source, invokeId, result, error == 0 ? HopGetU32(d + 4) : 0, name);
      break;
    }
    case LnkCmd::Read:
      // On error the callback gets length 0 and a null data pointer, never a pointer into kZero.
      LnkReadCon(source, invokeId, result, error == 0 ? HopGetU32(d + 4) : 0, error == 0 ? d + 8 : nullptr);
      break;
    case LnkCmd::ReadWrite:
      LnkReadWriteCon(source, invokeId, result, error == 0 ? HopGetU32(d + 4) : 0, error == 0 ? d + 8 : nullptr);
      break;
    case LnkCmd::Write: LnkWriteCon(source, invokeId, result); break;
    case LnkCmd::ReadState:
      // On error the two state words come from kZero and are both 0.
      LnkReadStateCon(source, invokeId, result, HopGetU16(d + 4), HopGetU16(d + 6));
      break;
    case LnkCmd::WriteControl: LnkWriteControlCon(source, invokeId, result); break;
    case LnkCmd::AddDeviceNotification:
      LnkAddDeviceNotificationCon(source, invokeId, result, HopGetU32(d + 4));
      break;
    case LnkCmd::DelDeviceNotification: LnkDelDeviceNotificationCon(source, invokeId, result); break;
    case LnkCmd::DeviceNotification: LnkDeviceNotificationCon(source, invokeId, result); break;
    default: break;
  }
}
