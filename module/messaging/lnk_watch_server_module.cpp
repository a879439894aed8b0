/*
 * Connects the watch server's protocol operations to a routing port. Incoming command blocks
 * arrive through the port's receive operation and are sorted into indications and confirmations.
 * Outgoing requests and answers are built in port-allocated blocks and handed to the port. Answers
 * addressed to the internal sum-up address are kept in a pending record instead of being routed,
 * so OnSumUpRequest can run each sub-request through the ordinary indication handlers and pack
 * their results into one answer. MessagingOpen must run before anything is sent. MessagingClose
 * and the destructor close the fast path and drop the held method caller.
 */
#include "module/messaging/lnk_watch_server_module.h"

#include <cstring>

#include "module/messaging/lnk_host.h"

namespace {
// Requests carry only the command flag. Responses add the response flag, which OnHopCommand uses
// to tell confirmations from new requests.
constexpr uint16_t kRequestFlags = kHopFlagLnkCommand;
constexpr uint16_t kResponseFlags = kHopFlagLnkCommand | kHopFlagResponse;
// Returned by SendResponse for any target at the sum-up address: such a response is never built or
// routed.
constexpr MxResult kNotPending = MxModuleError(LnkErr::InvokeIdNotPending);
}  // namespace

CLnkWatchServerModule::CLnkWatchServerModule() : m_port(this), m_logSink(this) {}

CLnkWatchServerModule::~CLnkWatchServerModule() {
  MxIgnore(DropAllClients(), "teardown: nothing left to undo");  // their buffers come from the port's blocks
  ReleaseSymbolData();  // gives granted pool memory back while the port can still send
  m_port.CloseFastPath();
  // The exchange in DropMethodCaller clears the pointer, so a caller already dropped by
  // MessagingClose is not released a second time here.
  DropMethodCaller();
}

namespace {
// Asks the object server for the router and probes it for the fast-path interface. Both references
// are released before returning, so only the yes/no answer is kept. A null server, a failed lookup
// or a null router all count as "no fast path".
bool RouterOffersFastPath(IMxObjectServer* server) {
  void* router = nullptr;
  if (server == nullptr || MxFailed(server->GetObject(kMxRouterOid, MxIids::Router, &router)) || router == nullptr)
    return false;
  void* fast = nullptr;
  const bool offered =
      MxSucceeded(static_cast<IMxBase*>(router)->QueryInterface(MxIids::RouterFastPath, &fast)) && fast != nullptr;
  // Released whenever a pointer came back, whatever QueryInterface returned.
  if (fast != nullptr) static_cast<IMxBase*>(fast)->Release();
  static_cast<IMxBase*>(router)->Release();
  return offered;
}
}  // namespace

MxResult CLnkWatchServerModule::MessagingOpen(IMxObjectServer* server) {
  // Stored without taking a reference. AcquireMethodCaller, QueryLevelInterface and
  // RuntimeObjectInterface use it later.
  m_pObjectServer = server;
  if (!RouterOffersFastPath(server)) return m_port.OpenByServer(server, -1, -1, false);
  // A channel that cannot be opened leaves the port on the router's route.
  const MxResult r = m_port.OpenFastPath(server, -1, false);
  // A failed fast-path open still reports success while the port is open. The error is passed on
  // only when the port stayed closed.
  return m_port.IsOpen() ? MX_OK : r;
}

// Queries the method caller once and caches it. If two threads race, both query; the one that
// loses the compare-exchange releases its own interface and uses the winner's, so only one
// reference is ever cached. Returns null when there is no object server or the query fails.
IMxMethodCaller* CLnkWatchServerModule::AcquireMethodCaller() {
  IMxMethodCaller* held = m_pMethodCaller.load(std::memory_order_acquire);
  if (held == nullptr) {
    void* itf = nullptr;
    if (m_pObjectServer == nullptr || MxFailed(m_pObjectServer->QueryInterface(MxIids::MethodCaller, &itf)) ||
        itf == nullptr)
      return nullptr;
    held = static_cast<IMxMethodCaller*>(itf);
    IMxMethodCaller* expected = nullptr;
    if (!m_pMethodCaller.compare_exchange_strong(expected, held, std::memory_order_acq_rel)) {
      held->Release();  // another caller was quicker
      held = expected;
    }
  }
  // Each pointer handed out carries its own reference for the caller to release. The cached
  // reference stays until DropMethodCaller.
  held->AddRef();
  return held;
}

void CLnkWatchServerModule::DropMethodCaller() {
  IMxMethodCaller* held = m_pMethodCaller.exchange(nullptr, std::memory_order_acq_rel);
  if (held != nullptr) held->Release();
}

// The returned interface keeps the reference the query gave, so the caller must release it.
// Returns null without a server or when the query fails.
IMxBase* CLnkWatchServerModule::QueryLevelInterface() {
  void* itf = nullptr;
  if (m_pObjectServer == nullptr || MxFailed(m_pObjectServer->QueryInterface(MxIids::TimeLevels, &itf))) return nullptr;
  return static_cast<IMxBase*>(itf);
}

void* CLnkWatchServerModule::RuntimeObjectInterface(uint32_t objectId, const MxGuid& iid) {
  void* itf = nullptr;
  if (m_pObjectServer == nullptr || MxFailed(m_pObjectServer->GetObject(objectId, iid, &itf)) || itf == nullptr)
    return nullptr;
  // GetObject's reference is released before returning, so the pointer is only borrowed. It stays
  // valid only as long as the object server keeps that object.
  static_cast<IMxBase*>(itf)->Release();
  return itf;
}

void CLnkWatchServerModule::MessagingClose() {
  // Runs before the fast path closes so its log blocks can still leave through the port.
  ReportAllPathFaultCounts();  // while the log still reaches the logger
  m_port.CloseFastPath();
  DropMethodCaller();
}

// ---- receiving -----------------------------------------------------------------------

void CLnkWatchServerModule::OnHopCommand(uint8_t* block) {
  if (block == nullptr) return;
  const uint16_t flags = HopCmd_Flags(block);
  const HopAddr source = HopCmd_Source(block);
  // Blocks without the command flag are rejected instead of dispatched.
  if ((flags & kHopFlagLnkCommand) == 0) {
    m_port.RejectCmd(block);
  } else if (LnkIsSumUpAddress(source)) {
    // Only the device itself speaks for the internal address: a routed command that
    // claims it could complete a pending sum-up with foreign data.
  } else if ((flags & kHopFlagResponse) == 0) {
    // A command without the response flag is a new request from source. With the flag it confirms
    // one of our own requests and also carries an error field.
    DispatchIndication(source, HopCmd_InvokeId(block), HopCmd_CmdId(block), HopCmd_Length(block),
                       block + kHopHeaderSize);
  } else {
    DispatchConfirmation(source, HopCmd_InvokeId(block), HopCmd_CmdId(block), HopCmd_Error(block),
                         HopCmd_Length(block), block + kHopHeaderSize);
  }
  // Freed here on every branch, including the sum-up branch that drops the command unanswered. The
  // data pointers passed to the handlers point into this block, so handlers must copy anything
  // they keep.
  m_port.FreeCmd(block);
}

void CLnkWatchServerModule::LogRefusedDelivery(uint32_t length, uint64_t announced) {
  // n counts deliveries including this one. n & (n - 1) is zero only for powers of two: counts 1,
  // 2, 4, 8, 16 are logged, while counts 3, 5, 6 and 7 are silent.
  const uint64_t n = m_nRefusedDeliveries.fetch_add(1) + 1;
  if ((n & (n - 1)) != 0) return;
  MxIgnore(
      LnkLogFmt(&m_logSink, kLnkLogError, "Fast-path delivery of %u bytes refused: a command needs %u (%llu refused)",
                length, static_cast<uint32_t>(announced < kHopHeaderSize ? kHopHeaderSize : announced),
                static_cast<unsigned long long>(n)),
      "nowhere else to log to");
}

// ---- sending ----------------------------------------------------------------------------

uint8_t* CLnkWatchServerModule::AllocCmdData(uint32_t size) { return m_port.AllocCmd(size != 0 ? size : 1); }

void CLnkWatchServerModule::FreeCmdData(uint8_t* block) { m_port.FreeCmd(block); }

// Copies the header and data into one fresh port block and hands it to the port. The size check
// uses 64 bits, so a length near UINT32_MAX yields MX_E_SIZE instead of wrapping into a small
// allocation. Any SendCmd outcome other than HandedOn becomes MX_E_NOT_INITIALISED.
MxResult CLnkWatchServerModule::SendBlock(const HopAddr* source, const HopAddr& target, uint32_t invokeId,
                                          uint16_t cmdId, uint16_t flags, uint32_t length, const uint8_t* data) {
  if (length != 0 && data == nullptr) return MxModuleError(LnkErr::DataPointerMissing);
  if (uint64_t(length) + kHopHeaderSize > UINT32_MAX) return MX_E_SIZE;
  uint8_t* block = m_port.AllocCmd(kHopHeaderSize + length);
  if (block == nullptr) return MX_E_NO_MEMORY;
  m_port.InitHeader(block, cmdId, length, target, invokeId, 0, flags);
  // Only SendRequestFrom passes a source. All other sends keep the header exactly as InitHeader
  // filled it.
  if (source != nullptr) HopCmd_SetSource(block, *source);
  if (length != 0) std::memcpy(block + kHopHeaderSize, data, length);
  return m_port.SendCmd(block) == HopSent::HandedOn ? MX_OK : MX_E_NOT_INITIALISED;
}

MxResult CLnkWatchServerModule::SendRequest(const HopAddr& target, uint32_t invokeId, uint16_t cmdId,
                                            uint32_t length, const uint8_t* data) {
  return SendBlock(nullptr, target, invokeId, cmdId, kRequestFlags, length, data);
}

MxResult CLnkWatchServerModule::SendRequestFrom(const HopAddr& source, const HopAddr& target, uint32_t invokeId,
                                                uint16_t cmdId, uint32_t length, const uint8_t* data) {
  return SendBlock(&source, target, invokeId, cmdId, kRequestFlags, length, data);
}

MxResult CLnkWatchServerModule::SendResponse(const HopAddr& target, uint32_t invokeId, uint16_t cmdId,
                                             uint32_t length, const uint8_t* data) {
  if (LnkIsSumUpAddress(target)) return kNotPending;
  return SendBlock(nullptr, target, invokeId, cmdId, kResponseFlags, length, data);
}

// The answer data is an 8-byte head (result, then data length) followed by the data. For length
// 100 the block holds the header plus 108 bytes, and 108 is the data length written into the
// header. A target at the sum-up address completes the pending record instead.
MxResult CLnkWatchServerModule::SendDataAnswer(uint16_t cmdId, const HopAddr& target, uint32_t invokeId,
                                               uint32_t result, uint32_t length, const void* data) {
  if (length != 0 && data == nullptr) return MxModuleError(LnkErr::DataPointerMissing);
  if (LnkIsSumUpAddress(target)) return CompletePendingRequest(invokeId, result, length, data);
  // Computed in 64 bits; a size above UINT32_MAX is treated like a failed allocation.
  uint64_t size = uint64_t(kHopHeaderSize) + 8 + length;
  uint8_t* block = size <= UINT32_MAX ? m_port.AllocCmd(static_cast<uint32_t>(size)) : nullptr;
  if (block == nullptr) {
    // On allocation failure a bare 8-byte answer (NoMemory, length 0) is tried, so the requester
    // learns why. The result is MX_E_NO_MEMORY either way.
    uint8_t d[8];
    HopPutU32(d, LnkErr::NoMemory.Number());
    HopPutU32(d + 4, 0);
    MxIgnore(SendResponse(target, invokeId, cmdId, 8, d), "the requester times out");
    return MX_E_NO_MEMORY;
  }
  m_port.InitHeader(block, cmdId, 8 + length, target, invokeId, 0, kResponseFlags);
  HopPutU32(block + kHopHeaderSize, result);
  HopPutU32(block + kHopHeaderSize + 4, length);
  if (length != 0) std::memcpy(block + kHopHeaderSize + 8, data, length);
  return m_port.SendCmd(block) == HopSent::HandedOn ? MX_OK : MX_E_NOT_INITIALISED;
}

MxResult CLnkWatchServerModule::LnkReadRes(const HopAddr& target, uint32_t invokeId, uint32_t result,
                                           uint32_t length, const void* data) {
  return SendDataAnswer(LnkCmd::Read, target, invokeId, result, length, data);
}

MxResult CLnkWatchServerModule::LnkReadWriteRes(const HopAddr& target, uint32_t invokeId, uint32_t result,
                                                uint32_t length, const void* data) {
  return SendDataAnswer(LnkCmd::ReadWrite, target, invokeId, result, length, data);
}

MxResult CLnkWatchServerModule::LnkAddDeviceNotificationRes(const HopAddr& target, uint32_t invokeId,
                                                            uint32_t result, uint32_t handle) {
  // At the sum-up address the handle goes into the pending record, where OnSumUpRequest reads it
  // for the answer.
  if (LnkIsSumUpAddress(target)) return m_requests.CompleteNotification(invokeId, result, handle);
  return CLnkWatchServerR0::LnkAddDeviceNotificationRes(target, invokeId, result, handle);
}

MxResult CLnkWatchServerModule::LnkDelDeviceNotificationRes(const HopAddr& target, uint32_t invokeId,
                                                            uint32_t result) {
  // A delete answer carries no data, so the captured record gets length 0.
  if (LnkIsSumUpAddress(target)) return CompletePendingRequest(invokeId, result, 0, nullptr);
  return CLnkWatchServerR0::LnkDelDeviceNotificationRes(target, invokeId, result);
}

uint8_t* CLnkWatchServerModule::AllocResponseBuffer(uint32_t length, uint32_t result) {
  // The limit is checked before the 64-bit size is narrowed to 32 bits for AllocCmd.
  if (length > kLnkMaxResponseLength) return nullptr;
  const uint64_t size = uint64_t(length) + kLnkResBufData;
  uint8_t* buffer = m_port.AllocCmd(static_cast<uint32_t>(size));
  if (buffer == nullptr) return nullptr;
  // The header area is zeroed here because SendResponseBuffer fills it in only at send time.
  // Result and length sit in front of the data at kLnkResBufData.
  std::memset(buffer, 0, kHopHeaderSize);
  HopPutU32(buffer + kLnkResBufResult, result);
  HopPutU32(buffer + kLnkResBufLength, length);
  return buffer;
}

// Takes the buffer on every path except a null one: at the sum-up address it is freed after the
// capture, otherwise it is sent.
MxResult CLnkWatchServerModule::SendResponseBuffer(bool readWrite, const HopAddr& target, uint32_t invokeId,
                                                   uint8_t* buffer) {
  if (buffer == nullptr) return MX_E_POINTER;
  const uint32_t result = HopGetU32(buffer + kLnkResBufResult);
  // A failed result always goes out with length 0, whatever the handler wrote behind it.
  if (result != 0) HopPutU32(buffer + kLnkResBufLength, 0);
  const uint32_t length = HopGetU32(buffer + kLnkResBufLength);
  if (LnkIsSumUpAddress(target)) {
    // Read answers are captured as well: nothing addressed there may reach the router.
    MxResult r = CompletePendingRequest(invokeId, result, length, length != 0 ? buffer + kLnkResBufData : nullptr);
    m_port.FreeCmd(buffer);
    return r;
  }
  // The header's data length counts the 8 bytes of result and length as well as the data.
  m_port.InitHeader(buffer, readWrite ? LnkCmd::ReadWrite : LnkCmd::Read, length + 8, target, invokeId, 0,
                    kResponseFlags);
  return m_port.SendCmd(buffer) == HopSent::HandedOn ? MX_OK : MX_E_NOT_INITIALISED;
}

uint8_t* CLnkWatchServerModule::AllocMessage(uint32_t size) { return m_port.AllocCmd(size); }

MxResult CLnkWatchServerModule::SendCommand(uint8_t* buffer, uint32_t length) {
  if (buffer == nullptr) return MX_E_POINTER;
  // Takes the buffer: it is freed when it is shorter than a header, or when the size its header
  // declares is larger than length.
  if (length < kHopHeaderSize || HopCmd_Size(buffer) > length) {
    m_port.FreeCmd(buffer);
    return MX_E_DATA_INVALID;
  }
  return m_port.SendCmd(buffer) == HopSent::HandedOn ? MX_OK : MX_E_NOT_INITIALISED;
}

uint8_t* CLnkWatchServerModule::GetOwnAddress(uint8_t* buffer) const {
  HopAddr_Store(m_port.GetAddress(), buffer);
  return buffer;
}

int64_t CLnkWatchServerModule::GetCurrentTime(int64_t* ticks) { return CLnkWatchServerR0::GetCurrentTime(ticks); }

MxResult CLnkWatchServerModule::SendLogMessage(uint8_t* block) {
  // The timestamp below and the route both need the port, so nothing is written into the block
  // while the port is closed.
  if (!m_port.IsOpen()) return MX_E_INVALID_STATE;
  if (block == nullptr) return MX_E_POINTER;
  const HopAddr target = HopAddr_Make(m_port.GetAddress().netId, kLnkLoggerPort);
  const char* name = LogSourceName();
  // The strnlen bound of 17 detects names longer than 16 characters. Such names, and a null name,
  // leave the block's source field as it was built. A name such as "abc" zeroes all 16 bytes and
  // then copies 3.
  if (name != nullptr && strnlen(name, kLnkLogSourceNameMax + 1) <= kLnkLogSourceNameMax) {
    std::memset(block + LnkLogBlk::Source, 0, kLnkLogSourceNameMax);
    std::memcpy(block + LnkLogBlk::Source, name, strnlen(name, kLnkLogSourceNameMax));
  }
  HopPutU64(block + LnkLogBlk::Time, static_cast<uint64_t>(GetCurrentTime(nullptr)));
  // Sent as a device notification with invoke id 0, sized by the block's used length rather than
  // the full 304 bytes.
  return LnkDeviceNotificationReq(target, 0, LnkLogBlockLength(block), block);
}

// ---- sum-up requests ---------------------------------------------------------------------

void CLnkWatchServerModule::LnkReadWriteInd(const HopAddr& source, uint32_t invokeId, uint32_t group,
                                            uint32_t offset, uint32_t readLength, uint32_t writeLength,
                                            const uint8_t* data) {
  // Sum-up groups are answered completely here. Every other group goes to the base handler.
  if (OnSumUpRequest(source, invokeId, group, offset, readLength, writeLength, data)) return;
  CLnkWatchServerR0::LnkReadWriteInd(source, invokeId, group, offset, readLength, writeLength, data);
}

// The offset field carries the sub-request count n. The write data is n records followed by the
// write payloads in record order. The answer is n heads followed by the read data, packed. Example
// for ReadWrite with two records asking to read 4 and 8 bytes and write 2 and 0: recordsLength is
// 32, writeSum is 2, so writeLength must be exactly 34. needed is 16 + 12 = 28, which must fit in
// readLength.
bool CLnkWatchServerModule::OnSumUpRequest(const HopAddr& source, uint32_t invokeId, uint32_t group,
                                           uint32_t offset, uint32_t readLength, uint32_t writeLength,
                                           const uint8_t* data) {
  // Record size, answer size per sub-request, and whether records carry data behind
  // them (write lengths) or read room.
  uint32_t recordSize = 0;
  uint32_t answerPerSub = 0;
  switch (group) {
    case LnkGroup::SumUpWrite: recordSize = 12; answerPerSub = 4; break;
    case LnkGroup::SumUpReadWrite: recordSize = 16; answerPerSub = 8; break;
    case LnkGroup::SumUpReadEx2: recordSize = 12; answerPerSub = 8; break;
    // An AddNotification record is the group, the offset and 32 bytes of attributes, passed on as
    // rec + 8. A DelNotification record is just the handle.
    case LnkGroup::SumUpAddNotification: recordSize = 40; answerPerSub = 8; break;
    case LnkGroup::SumUpDelNotification: recordSize = 4; answerPerSub = 4; break;
    default: return false;
  }
  auto refuse = [&](LnkError error) {
    MxIgnore(LnkReadWriteRes(source, invokeId, error.Number(), 0, nullptr), "the requester times out");
  };
  const uint32_t n = offset;
  const uint64_t recordsLength = uint64_t(recordSize) * n;
  // Checked before the loop, so reading the records never runs past writeLength.
  if (recordsLength > writeLength) {
    refuse(LnkErr::SizeWrong);
    return true;
  }
  // Sums of the inner lengths, in 64 bits.
  uint64_t writeSum = 0;
  uint64_t readSum = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* rec = data + uint64_t(recordSize) * i;
    if (group == LnkGroup::SumUpWrite) writeSum += HopGetU32(rec + 8);
    if (group == LnkGroup::SumUpReadWrite) {
      readSum += HopGetU32(rec + 8);
      writeSum += HopGetU32(rec + 12);
    }
    if (group == LnkGroup::SumUpReadEx2) readSum += HopGetU32(rec + 8);
  }
  const uint64_t headLength = uint64_t(answerPerSub) * n;
  const uint64_t needed = headLength + readSum;
  // The write side must match exactly. The read side only needs room, and needed is capped at
  // kLnkMaxSumUpAnswerLength.
  bool sizesOk = recordsLength + writeSum == writeLength && needed <= readLength && needed <= kLnkMaxSumUpAnswerLength;
  // A ReadEx2 with no records is refused.
  if (group == LnkGroup::SumUpReadEx2 && n == 0) sizesOk = false;
  if (!sizesOk) {
    refuse(LnkErr::SizeWrong);
    return true;
  }

  const uint32_t subId = m_nSubInvokeId.fetch_add(1) + 1;
  // The pending record lives in this stack frame. While each handler runs, the Res overrides find
  // it in m_requests by subId and write the result, length and handle into it, so only answers
  // given during the handler call are captured.
  LnkPendingRecord record{};
  HopAddr_Store(source, record.requester);
  if (!m_requests.Insert(subId, &record)) {
    // The sub invoke id could not be registered, so the whole request is refused as busy.
    refuse(LnkErr::Busy);
    return true;
  }
  uint8_t* buffer = AllocResponseBuffer(static_cast<uint32_t>(needed), 0);
  if (buffer == nullptr) {
    m_requests.Remove(subId);
    refuse(LnkErr::NoMemory);
    return true;
  }
  uint8_t* answer = buffer + kLnkResBufData;
  uint8_t* value = answer + headLength;
  const uint8_t* payload = data + recordsLength;
  const HopAddr self = LnkSumUpAddress();
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* rec = data + uint64_t(recordSize) * i;
    // Reset before each sub-request. A handler that never answers leaves AccessRefused as its
    // result.
    record = LnkPendingRecord{LnkErr::AccessRefused.Number(), 0, nullptr, 0, {}};
    HopAddr_Store(source, record.requester);
    switch (group) {
      case LnkGroup::SumUpWrite: {
        const uint32_t length = HopGetU32(rec + 8);
        LnkWriteInd(self, subId, HopGetU32(rec), HopGetU32(rec + 4), length, payload);
        payload += length;
        HopPutU32(answer + 4 * i, record.result);
        break;
      }
      case LnkGroup::SumUpReadWrite:
      case LnkGroup::SumUpReadEx2: {
        const uint32_t room = HopGetU32(rec + 8);
        record.length = room;
        // A read handler's answer is copied straight into value, the next free byte after the
        // heads. The completion lowers record.length to what was actually read.
        record.data = value;
        if (group == LnkGroup::SumUpReadWrite) {
          const uint32_t writeLen = HopGetU32(rec + 12);
          LnkReadWriteInd(self, subId, HopGetU32(rec), HopGetU32(rec + 4), room, writeLen, payload);
          payload += writeLen;
        } else {
          LnkReadInd(self, subId, HopGetU32(rec), HopGetU32(rec + 4), room);
        }
        // Data counts only on success and when it fits the room; otherwise got is 0. value
        // advances by got, so the later data stays packed. Example: room 8 and an answer of 4
        // bytes gives got 4, and the next data starts 4 bytes further on.
        const uint32_t got = record.result == 0 && record.length <= room ? record.length : 0;
        HopPutU32(answer + 8 * i, record.result);
        HopPutU32(answer + 8 * i + 4, got);
        value += got;
        break;
      }
      case LnkGroup::SumUpAddNotification:
        LnkAddDeviceNotificationInd(self, subId, HopGetU32(rec), HopGetU32(rec + 4), rec + 8);
        HopPutU32(answer + 8 * i, record.result);
        // A failed AddNotification reports handle 0.
        HopPutU32(answer + 8 * i + 4, record.result == 0 ? record.handle : 0);
        break;
      case LnkGroup::SumUpDelNotification:
        LnkDelDeviceNotificationInd(self, subId, HopGetU32(rec));
        HopPutU32(answer + 4 * i, record.result);
        break;
      default:
        break;
    }
  }
  // The actual length can be shorter than needed, because each sub-request adds got, which is at
  // most its room.
  HopPutU32(buffer + kLnkResBufLength, static_cast<uint32_t>(value - answer));
  // A late answer must not reach the record on the stack any more.
  m_requests.Remove(subId);
  // Goes to the real requester under the outer invoke id. The function returns true on every path
  // once the group matched, because each refusal has already sent its own answer.
  MxIgnore(SendResponseBuffer(true, source, invokeId, buffer), "the requester times out");
  return true;
}
