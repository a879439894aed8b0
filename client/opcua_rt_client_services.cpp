// COpcUaRtClient: method calls, the device-messaging services (statistics, the
// namespace array, the pass-through of OPC UA requests) and the supervision of what
// is pending on them.
#include <cstring>

#include "client/opcua_node_common.h"
#include "client/opcua_rt_client.h"
#include "module/messaging/lnk_log.h"


namespace {
// Each input record in the call descriptor is 24 bytes: type at 0, array length at 4, up to three
// dimensions at 8, 12 and 16, and the value's byte size at 20.
constexpr uint32_t kRecordSize = 24;
// This bounds the scratch area at m_pScratch. CallMethod fills it with converted input arguments,
// and OnCallResponse reuses it for the answer block.
constexpr uint32_t kCallBlockSize = 65535;
constexpr uint32_t kCallFailed = 0x740;
// The record count is checked against this before InputArguments is resized. For example, a
// 24004-byte descriptor gives 1000 records and is accepted, while 24028 bytes gives 1001 and is
// refused.
constexpr uint32_t kMaxInputs = 1000;
// A status is good only when both severity bits are clear, so uncertain (top bits 01) counts as
// not good, just like bad (10).
bool IsGood(uint32_t status) { return (status & 0xC0000000u) == 0; }
}  // namespace

// ---- methods ----------------------------------------------------------------------------------

MxResult COpcUaRtClient::GetMethodHandle(const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint32_t key) {
  // A handle is taken from m_nNextMethodHandle, and the counter moves on only when the method item
  // accepts it. A refused handle is therefore offered again on the next request.
  IOpcUaClientItem* child = FindNode(key);
  IOpcUaRtMethodItem* method = nullptr;
  if (child == nullptr ||
      MxFailed(child->QueryInterface(MxIids::OpcUaRtMethodItem, reinterpret_cast<void**>(&method))))
    return MX_E_NOT_FOUND;
  MxResult r = method->SetMethodHandle(m_nNextMethodHandle);
  method->Release();
  if (MxFailed(r)) return MX_E_NOT_FOUND;
  ++m_nNextMethodHandle;
  return MX_OK;
}

MxResult COpcUaRtClient::CallMethod(uint32_t methodHandle, const uint8_t* inputDescriptor, uint32_t inputLength,
                                    const uint8_t*, uint32_t, const uint8_t* arguments, uint32_t argumentLength,
                                    uint32_t, uint32_t key, uint32_t timeout) {
  // Both the pending-call table and the session must exist before anything is looked up.
  if (m_pPendingCalls == nullptr || m_pSession == nullptr) return MX_E_INVALID_STATE;
  IOpcUaClientItem* child = FindNode(key);
  IOpcUaRtMethodItem* method = nullptr;
  if (child == nullptr ||
      MxFailed(child->QueryInterface(MxIids::OpcUaRtMethodItem, reinterpret_cast<void**>(&method))))
    return MX_E_CRYPTO;  // 0x9811071F
  // Only one call per method handle may be outstanding; a second call while the first waits is
  // answered as busy.
  if (m_pPendingCalls->Contains(methodHandle)) {
    method->Release();
    return MxModuleError(LnkErr::Busy);
  }
  OpcUaArray<CallMethodRequest> calls;
  // From here r chains the steps, so each later step is skipped after the first failure, and
  // method is released exactly once below on every path.
  MxResult r = MxFailed(calls.Resize(1)) ? MX_E_NO_MEMORY : MX_OK;
  CallMethodRequest* call = MxSucceeded(r) ? calls.At(0) : nullptr;
  const uint8_t* block = nullptr;
  uint32_t length = 0;
  if (MxSucceeded(r)) {
    length = method->GetObjectNodeId(&block);
    if (!NodeIdFromBlock(block, length, &call->ObjectId)) r = MX_E_DATA_INVALID;
  }
  if (MxSucceeded(r)) {
    length = method->GetMethodNodeId(&block);
    if (!NodeIdFromBlock(block, length, &call->MethodId)) r = MX_E_DATA_INVALID;
  }
  method->Release();
  // Input arguments: one 24-byte record each from byte 4 of the descriptor, the
  // values one after the other in the argument bytes.
  const uint32_t records = inputDescriptor != nullptr && inputLength >= 4 ? (inputLength - 4) / kRecordSize : 0;
  if (MxSucceeded(r) && records > kMaxInputs) r = MX_E_DATA_INVALID;
  if (MxSucceeded(r) && records != 0 && MxFailed(call->InputArguments.Resize(int32_t(records)))) r = MX_E_NO_MEMORY;
  uint64_t argAt = 0;
  uint32_t scratchAt = 0;
  for (uint32_t i = 0; MxSucceeded(r) && i < records; ++i) {
    const uint8_t* rec = inputDescriptor + 4 + uint64_t(i) * kRecordSize;
    const uint32_t type = HopGetU32(rec);
    const uint32_t arrayLength = HopGetU32(rec + 4);
    const uint32_t size = HopGetU32(rec + 20);
    // argAt is 64-bit, so the sum cannot wrap. Example: with argumentLength 8, a first size of 4
    // and a second of 8 gives 4 + 8 > 8, and the call is refused.
    if (argAt + size > argumentLength || (size != 0 && arguments == nullptr)) {
      r = MX_E_DATA_INVALID;
      break;
    }
    uint32_t dims[3] = {};
    uint32_t dimCount = 0;
    uint64_t elements = 1;
    // An array length of 0xFFFFFFFF marks a scalar, which keeps dimCount 0 and elements 1.
    // Otherwise the nonzero dimensions are taken; if none is given, one dimension of arrayLength
    // is used, and zeros multiply as 1.
    if (arrayLength != 0xFFFFFFFFu) {
      for (uint32_t d = 0; d < 3; ++d)
        if (HopGetU32(rec + 8 + 4 * d) != 0) dims[dimCount++] = HopGetU32(rec + 8 + 4 * d);
      if (dimCount == 0) dims[dimCount++] = arrayLength;
      for (uint32_t d = 0; d < dimCount; ++d) elements *= dims[d] != 0 ? dims[d] : 1;
    }
    // slot is each element's byte share when size divides evenly. Size 40 with dims {2,5} gives 10
    // elements and slot 4, while size 10 with 3 elements leaves slot at 10.
    uint32_t slot = elements != 0 && size % elements == 0 ? uint32_t(size / elements) : size;
    uint32_t taskOffset = 0;
    uint32_t used = 0;
    r = m_dictionary.TaskToVariant(call->InputArguments.At(i), OpcUaNodeId(0, type), dimCount, dims,
                                   arguments + argAt, &taskOffset, size, slot, m_pScratch + scratchAt,
                                   kCallBlockSize - scratchAt, &used);
    // The conversion must consume exactly the record's bytes; any other result ends the call with
    // MX_E_SIZE.
    if (MxSucceeded(r) && taskOffset != size) r = MX_E_SIZE;
    argAt += size;
    // Each argument's converted data is placed after the previous one in the scratch area, and the
    // remaining room shrinks to match.
    scratchAt += used;
  }
  if (MxFailed(r)) {
    Count(OpcUaCnt::MethodCallFailures);
    return r;
  }
  auto* pending = MxNew<PendingCall>();
  if (pending == nullptr) {
    Count(OpcUaCnt::MethodCallFailures);
    return MX_E_NO_MEMORY;
  }
  // The pending entry holds its own reference to child, which is released by FinishPendingCall or
  // OnCallResponse.
  pending->item = child;
  child->AddRef();
  pending->key = key;
  // The session answers every call; this only frees an entry it would never end.
  pending->timer.Start(BackstopMs(timeout > kOpcUaRtCallTimeoutHintMs ? timeout : kOpcUaRtCallTimeoutHintMs));
  // If the table refuses the entry, the reference and allocation just made are undone and the
  // caller gets a no-more-handles error.
  if (!m_pPendingCalls->Insert(methodHandle, pending)) {
    child->Release();
    MxDelete(pending);
    Count(OpcUaCnt::MethodCallFailures);
    return MxModuleError(LnkErr::NoMoreHandles);
  }
  // The entry is in the table before Call. A failed send removes it here, so no answer for this
  // handle can find it.
  r = m_pSession->Call(methodHandle, &calls);
  if (MxFailed(r)) {
    m_pPendingCalls->Remove(methodHandle);
    child->Release();
    MxDelete(pending);
    Count(OpcUaCnt::MethodCallFailures);
  }
  return r;
}

// The entry is removed before its item is released. A caller that still needs the item sets
// call->item to nullptr first.
void COpcUaRtClient::FinishPendingCall(uint32_t handle, PendingCall* call) {
  m_pPendingCalls->Remove(handle);
  if (call->item != nullptr) call->item->Release();
  MxDelete(call);
}

MxResult COpcUaRtClient::OnCallResponse(uint32_t serviceResult, uint32_t handle,
                                        const OpcUaArray<CallMethodResult>& results,
                                        const OpcUaArray<OpcUaDiagnosticInfo>&) {
  void* value = nullptr;
  // An unknown handle gets a busy error and no confirmation. This happens when SweepPending
  // already expired the entry or it was never inserted.
  if (m_pPendingCalls == nullptr || !m_pPendingCalls->Find(handle, &value)) return MxModuleError(LnkErr::Busy);
  auto* call = static_cast<PendingCall*>(value);
  IOpcUaClientItem* item = call->item;
  // The item is taken out before FinishPendingCall so the reference survives for OnConfirm below;
  // it is released afterwards.
  call->item = nullptr;
  FinishPendingCall(handle, call);
  // A refused call (service or the method's own status) reports no outputs.
  if (!IsGood(serviceResult) || results.Count() < 1 || !IsGood(results[0].StatusCode.value)) {
    item->OnConfirm(kCallFailed, 0, nullptr);
    item->Release();
    return MX_OK;
  }
  const CallMethodResult& result = results[0];
  const uint32_t n = result.OutputArguments.Count() > 0 ? uint32_t(result.OutputArguments.Count()) : 0;
  uint8_t* block = m_pScratch;
  // The whole block is cleared, so the reserved header bytes this code does not write read as
  // zero.
  std::memset(block, 0, kCallBlockSize);
  // The count sits at byte 0, and values start after 8 + 24 * n bytes; n = 3 puts them at 80. n =
  // 2731 needs 65552 bytes and fails, while 2730 fits at 65528.
  uint64_t head = 8 + uint64_t(kRecordSize) * n;
  MxResult r = head <= kCallBlockSize ? MX_OK : MX_E_SIZE;
  uint32_t at = uint32_t(head);
  if (MxSucceeded(r)) {
    HopPutU32(block, n);
    for (uint32_t i = 0; i < n && MxSucceeded(r); ++i)
      r = m_dictionary.VariantToTask(result.OutputArguments[i], block, &at, kCallBlockSize);
  }
  if (MxFailed(r))
    item->OnConfirm(kCallFailed, 0, nullptr);
  else
    item->OnConfirm(0, at, block);
  item->Release();
  return MX_OK;
}

// Browse answers are accepted and ignored.
void COpcUaRtClient::OnBrowseResponse(uint32_t, uint32_t, const OpcUaArray<BrowseResult>&,
                                      const OpcUaArray<OpcUaDiagnosticInfo>&) {}

// ---- device messaging ------------------------------------------------------------------------

void COpcUaRtClient::LnkReadInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                                uint32_t length) {
  // Groups 0xF000 to 0xFFFF go to the base module before the state check applies.
  if (group >= 0xF000 && group <= 0xFFFF)
    return CLnkWatchServerModule::LnkReadInd(source, invokeId, group, offset, length);
  if (State() != kMxStateOp) {
    MxIgnore(LnkReadRes(source, invokeId, LnkErr::InvalidState.Number(), 0, nullptr), "the requester times out");
    return;
  }
  if (group == OpcUaRtGroup::Statistics) {
    uint32_t copy[OpcUaCnt::Count];
    // A snapshot of the counters is sent, cut to the requested length. An 8-byte read returns the
    // first two counters.
    std::memcpy(copy, m_stats, sizeof(copy));
    MxIgnore(LnkReadRes(source, invokeId, 0, length < sizeof(copy) ? length : sizeof(copy), copy),
             "the requester times out");
    return;
  }
  if (group != OpcUaRtGroup::Namespaces) {
    MxIgnore(LnkReadRes(source, invokeId, LnkErr::GroupNotServed.Number(), 0, nullptr), "the requester times out");
    return;
  }
  // m_nsLock is held through measuring, encoding and replying, so the array cannot change between
  // the two Encode calls.
  CMxSpinLockGuard guard(m_nsLock);
  if (m_bConnected == 0 || m_namespaces.Count() < 1) {
    MxIgnore(LnkReadRes(source, invokeId, LnkErr::NotReady.Number(), 0, nullptr), "the requester times out");
    return;
  }
  uint32_t size = 0;
  // Encoding with a null buffer only measures the size. An array larger than the requester's read
  // length is refused rather than truncated.
  if (MxFailed(m_namespaces.Encode(nullptr, &size, kOpcUaMeasureUnbounded)) || size > length) {
    MxIgnore(LnkReadRes(source, invokeId, LnkErr::Aborted.Number(), 0, nullptr), "the requester times out");
    return;
  }
  auto* buffer = static_cast<uint8_t*>(ModuleMemAlloc(size));
  if (buffer == nullptr) {
    MxIgnore(LnkReadRes(source, invokeId, LnkErr::NoMemory.Number(), 0, nullptr), "the requester times out");
    return;
  }
  uint32_t at = 0;
  // The encode is repeated into a buffer of exactly the measured size.
  MxIgnore(m_namespaces.Encode(buffer, &at, size), "measured above: the same encode fits");
  MxIgnore(LnkReadRes(source, invokeId, 0, at, buffer), "the requester times out");
  ModuleMemFree(buffer);
}

void COpcUaRtClient::LnkWriteInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                                 uint32_t length, const uint8_t* data) {
  // The same group split as for reads applies here.
  if (group >= 0xF000 && group <= 0xFFFF)
    return CLnkWatchServerModule::LnkWriteInd(source, invokeId, group, offset, length, data);
  if (State() != kMxStateOp) {
    MxIgnore(LnkWriteRes(source, invokeId, LnkErr::InvalidState.Number()), "the requester times out");
    return;
  }
  if (group != OpcUaRtGroup::PassThrough) {
    MxIgnore(LnkWriteRes(source, invokeId, LnkErr::GroupNotServed.Number()), "the requester times out");
    return;
  }
  // A write to the pass-through group clears every statistics counter and is confirmed; the
  // written data is not used.
  std::memset(m_stats, 0, sizeof(m_stats));
  MxIgnore(LnkWriteRes(source, invokeId, 0), "the requester times out");
}

// The request is decoded here and sent from the cycle, which owns the session.
void COpcUaRtClient::LnkReadWriteInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                                     uint32_t readLength, uint32_t writeLength, const uint8_t* data) {
  // The same group split as for reads applies here.
  if (group >= 0xF000 && group <= 0xFFFF)
    return CLnkWatchServerModule::LnkReadWriteInd(source, invokeId, group, offset, readLength, writeLength, data);
  if (State() != kMxStateOp) {
    MxIgnore(LnkReadWriteRes(source, invokeId, LnkErr::InvalidState.Number(), 0, nullptr), "the requester times out");
    return;
  }
  if (group != OpcUaRtGroup::PassThrough) {
    MxIgnore(LnkReadWriteRes(source, invokeId, LnkErr::GroupNotServed.Number(), 0, nullptr), "the requester times out");
    return;
  }
  if (m_bConnected == 0) {
    MxIgnore(LnkReadWriteRes(source, invokeId, LnkErr::NotReady.Number(), 0, nullptr), "the requester times out");
    return;
  }
  auto* pending = MxNew<PendingRequest>();
  uint8_t* bytes = writeLength != 0 ? static_cast<uint8_t*>(ModuleMemAlloc(writeLength)) : nullptr;
  auto* request = MxNew<OpcUaExtensionObject>();
  // If any of the three allocations fails, all are released and the requester is told there is no
  // memory.
  if (pending == nullptr || request == nullptr || (writeLength != 0 && bytes == nullptr)) {
    MxDelete(pending);
    MxDelete(request);
    ModuleMemFree(bytes);
    MxIgnore(LnkReadWriteRes(source, invokeId, LnkErr::NoMemory.Number(), 0, nullptr), "the requester times out");
    return;
  }
  // The request keeps its own copy of the bytes, which FinishPendingRequest frees together with
  // the request.
  if (writeLength != 0) std::memcpy(bytes, data, writeLength);
  uint32_t at = 0;
  // Only a request the type system knows can be sent (its header is the session's).
  if (writeLength == 0 || MxFailed(request->Decode(bytes, &at, writeLength)) || request->Body() == nullptr) {
    MxDelete(pending);
    MxDelete(request);
    ModuleMemFree(bytes);
    MxIgnore(LnkReadWriteRes(source, invokeId, LnkErr::DataInvalid.Number(), 0, nullptr), "the requester times out");
    return;
  }
  pending->source = source;
  pending->invokeId = invokeId;
  pending->readLength = readLength;
  pending->request = request;
  pending->bytes = bytes;
  pending->sent = 0;
  // sent = 0 tells SweepPending to send the request on its next pass. The timer starts now, so
  // time spent queued counts toward the backstop.
  pending->timer.Start(BackstopMs(m_nServiceTimeout));
  uint32_t handle = 0;
  {
    CMxSpinLockGuard guard(m_requestLock);
    // The search runs round-robin from m_nNextPassThrough and tries each handle in the range once,
    // advancing the counter past occupied handles. handle stays 0 when all are taken or Insert
    // fails.
    for (uint32_t tries = 0; tries <= OpcUaRtHandle::PassThroughLast - OpcUaRtHandle::PassThroughFirst; ++tries) {
      uint32_t h = m_nNextPassThrough;
      m_nNextPassThrough = h == OpcUaRtHandle::PassThroughLast ? OpcUaRtHandle::PassThroughFirst : h + 1;
      if (!m_pPendingRequests->Contains(h)) {
        handle = h;
        break;
      }
    }
    if (handle != 0 && !m_pPendingRequests->Insert(handle, pending)) handle = 0;
  }
  // On success no reply is sent here; the answer comes later from OnRequestHandleResponse or
  // SweepPending.
  if (handle == 0) {
    MxDelete(request);
    ModuleMemFree(bytes);
    MxDelete(pending);
    MxIgnore(LnkReadWriteRes(source, invokeId, LnkErr::NoMemory.Number(), 0, nullptr), "the requester times out");
  }
}

void COpcUaRtClient::FinishPendingRequest(uint32_t handle, PendingRequest* request, uint32_t error,
                                          uint32_t length, const uint8_t* data) {
  m_pPendingRequests->Remove(handle);
  // The entry leaves the table and the requester is answered before the request and its bytes are
  // freed.
  MxIgnore(LnkReadWriteRes(request->source, request->invokeId, error, length, data), "the requester times out");
  MxDelete(request->request);
  ModuleMemFree(request->bytes);
  MxDelete(request);
}

void COpcUaRtClient::OnRequestHandleResponse(uint32_t serviceResult, uint32_t handle,
                                             const OpcUaExtensionObject* response) {
  void* value = nullptr;
  // An unknown handle belongs to a request that was already finished, so its answer is dropped
  // silently.
  if (m_pPendingRequests == nullptr || !m_pPendingRequests->Find(handle, &value)) return;
  auto* pending = static_cast<PendingRequest*>(value);
  // A missing response or a set bad bit gives the requester kCallFailed, with the 4-byte service
  // result as its data.
  if (response == nullptr || (serviceResult & 0x80000000u) != 0) {
    uint8_t code[4];
    HopPutU32(code, serviceResult);
    FinishPendingRequest(handle, pending, kCallFailed, 4, code);
    return;
  }
  uint32_t size = 0;
  uint8_t* buffer = nullptr;
  // The encoded answer must fit the requester's read length. At least one byte is allocated, so a
  // zero-size encode still gets a buffer.
  if (MxFailed(response->Encode(nullptr, &size, kOpcUaMeasureUnbounded)) || size > pending->readLength ||
      (buffer = static_cast<uint8_t*>(ModuleMemAlloc(size != 0 ? size : 1))) == nullptr) {
    FinishPendingRequest(handle, pending, LnkErr::NoMemory.Number(), 0, nullptr);
    return;
  }
  uint32_t at = 0;
  MxIgnore(response->Encode(buffer, &at, size), "measured above: the same encode fits");
  FinishPendingRequest(handle, pending, 0, at, buffer);
  // The buffer is freed only after FinishPendingRequest has sent it.
  ModuleMemFree(buffer);
}

// Sends the queued pass-through requests and ends what waits too long.
void COpcUaRtClient::SweepPending() {
  uint32_t key = 0;
  void* value = nullptr;
  if (m_pPendingRequests != nullptr && m_pPendingRequests->Count() != 0) {
    for (bool ok = m_pPendingRequests->First(&key, &value); ok; ok = m_pPendingRequests->Next(&key, &value)) {
      auto* pending = static_cast<PendingRequest*>(value);
      // sent is set before sending, so a failed send is finished with Aborted and never retried.
      // Requests already sent are finished only when their timer expires.
      if (pending->sent == 0) {
        pending->sent = 1;
        if (MxFailed(m_pSession->SendRequest(key, pending->request->Body())))
          FinishPendingRequest(key, pending, LnkErr::Aborted.Number(), 0, nullptr);
      } else if (pending->timer.IsExpired()) {
        FinishPendingRequest(key, pending, LnkErr::Timeout.Number(), 0, nullptr);
      }
    }
  }
  if (m_pPendingCalls != nullptr && m_pPendingCalls->Count() != 0) {
    for (bool ok = m_pPendingCalls->First(&key, &value); ok; ok = m_pPendingCalls->Next(&key, &value)) {
      auto* call = static_cast<PendingCall*>(value);
      // An expired call is removed and its item released without any OnConfirm.
      if (call->timer.IsExpired()) FinishPendingCall(key, call);
    }
  }
}
