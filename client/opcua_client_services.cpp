// Requests to the outside client service: queueing, connect, namespaces, handles, reads, method calls.
#include "client/opcua_client_internal.h"
#include "module/base/mx_result_text.h"

using namespace opcua_client_detail;

// ---- request queues -------------------------------------------------------------------------

MxResult COpcUaClient::InitRequestQueues() {
  // Both queues hold up to m_nQueueCapacity buffers: waiting keeps requests not yet sent, pool
  // keeps the free buffers.
  m_pWaiting = MxNew<PtrRingQueue>(static_cast<int32_t>(m_nQueueCapacity));
  m_pPool = MxNew<PtrRingQueue>(static_cast<int32_t>(m_nQueueCapacity));
  m_pChildren = MxNew<HashMapU32>(1024u, 1009u);
  m_pHandles = MxNew<HashMapU32>(1024u, 1009u);
  m_pBrowseTable = MxNew<HashMapU32>(128u, 100u);
  // On failure the objects already made stay in their members for FreeRequestQueues to delete.
  if (m_pWaiting == nullptr || !m_pWaiting->IsValid() || m_pPool == nullptr || !m_pPool->IsValid() ||
      m_pChildren == nullptr || !m_pChildren->IsValid() || m_pHandles == nullptr || !m_pHandles->IsValid() ||
      m_pBrowseTable == nullptr || !m_pBrowseTable->IsValid())
    return MX_E_NO_MEMORY;
  // The buffers are taken up front so that queuing in the cycle does not allocate.
  for (uint32_t i = 0; i < m_nQueueCapacity; ++i) {
    // Each buffer takes one queued record: its 28-byte head plus the request's write data.
    void* b = ModuleMemAlloc(m_nBufferSize);
    if (b == nullptr) return MX_E_NO_MEMORY;
    m_pPool->Push(b);
  }
  return MX_OK;
}

void COpcUaClient::FreeRequestQueues() {
  // Buffers in both queues are freed before the queues, and each child in the map is released
  // before the map is deleted.
  void* b = nullptr;
  if (m_pPool != nullptr)
    while (m_pPool->Pop(&b)) ModuleMemFree(b);
  if (m_pWaiting != nullptr)
    while (m_pWaiting->Pop(&b)) ModuleMemFree(b);
  MxDelete(m_pPool);
  MxDelete(m_pWaiting);
  m_pPool = m_pWaiting = nullptr;
  if (m_pChildren != nullptr) {
    uint32_t key;
    void* v;
    for (bool ok = m_pChildren->First(&key, &v); ok; ok = m_pChildren->Next(&key, &v))
      static_cast<IOpcUaClientItem*>(v)->Release();
    MxDelete(m_pChildren);
    m_pChildren = nullptr;
  }
  MxDelete(m_pHandles);
  m_pHandles = nullptr;
  FreeNamespaces();
  if (m_nWriteLists != 0) m_nCurrentWriteList = 1;
  m_nQueuedWrites = 0;
  FreeLists();
  ModuleMemFree(m_pConnectedUrl);
  m_pConnectedUrl = nullptr;
  MxDelete(m_pBrowseTable);
  m_pBrowseTable = nullptr;
  // No answer is waited for any more, so the outstanding count restarts at zero.
  m_nOutstanding = 0;
}

// Sends at once, bypassing the queue and the outstanding count; Connect and Disconnect use it.
MxResult COpcUaClient::SendDirect(uint32_t invokeId, uint32_t service, uint32_t readLength, uint32_t writeLength,
                                  const uint8_t* data) {
  return LnkReadWriteReq(m_serviceAddr, invokeId, OpcUaSvc::IndexGroup, service, readLength, writeLength, data);
}

MxResult COpcUaClient::SendServiceRequest(uint32_t invokeId, uint32_t service, uint32_t readLength,
                                          uint32_t writeLength, const uint8_t* data) {
  if (m_pWaiting == nullptr || m_pPool == nullptr) return MX_E_INVALID_STATE;
  // Requests go out directly only while nothing waits, so queued ones keep their order. The check
  // is <=, so with a limit of 4 a fifth request still goes out directly.
  if (m_nOutstanding <= m_nOutstandingLimit && m_pWaiting->Count() == 0) {
    // Counted before the send (its confirmation may arrive inside it); only a
    // request that went out stays counted.
    ++m_nOutstanding;
    MxResult r = SendDirect(invokeId, service, readLength, writeLength, data);
    if (MxFailed(r) && m_nOutstanding > 0) --m_nOutstanding;
    return r;
  }
  if (m_pPool->Count() == 0) return MX_E_NO_MEMORY;
  // The head and the data must stay below the buffer size. With 512-byte buffers the write data
  // can be at most 483 bytes.
  if (static_cast<uint64_t>(writeLength) + kQueueHead >= m_nBufferSize) return MX_E_NO_MEMORY;
  void* b = nullptr;
  if (!m_pPool->Pop(&b)) return kErrBusy;
  auto* rec = static_cast<uint8_t*>(b);
  // Record layout: 8-byte service address, invoke id, index group, service, read length, write
  // length, then the data.
  HopAddr_Store(m_serviceAddr, rec);
  HopPutU32(rec + 8, invokeId);
  HopPutU32(rec + 12, OpcUaSvc::IndexGroup);
  HopPutU32(rec + 16, service);
  HopPutU32(rec + 20, readLength);
  HopPutU32(rec + 24, writeLength);
  if (writeLength != 0) std::memcpy(rec + kQueueHead, data, writeLength);
  // A full waiting queue gets the buffer handed back to the pool and the call reports Busy.
  if (!m_pWaiting->Push(rec)) {
    m_pPool->Push(rec);
    return kErrBusy;
  }
  return MX_OK;
}

void COpcUaClient::ProcessQueuedRequests() {
  if (m_pWaiting == nullptr) return;
  // Each waiting record gets at most one attempt per cycle.
  for (uint32_t tries = m_pWaiting->Count(); tries != 0 && m_nOutstanding <= m_nOutstandingLimit; --tries) {
    void* b = nullptr;
    if (!m_pWaiting->Pop(&b)) break;
    auto* rec = static_cast<uint8_t*>(b);
    ++m_nOutstanding;
    MxResult r = LnkReadWriteReq(HopAddr_Load(rec), HopGetU32(rec + 8), HopGetU32(rec + 12), HopGetU32(rec + 16), HopGetU32(rec + 20),
                                 HopGetU32(rec + 24), rec + kQueueHead);
    // The first failure ends the pass: the count is undone and the record goes to the back of the
    // waiting queue.
    if (MxFailed(r)) {
      if (m_nOutstanding > 0) --m_nOutstanding;
      m_pWaiting->Push(rec);
      break;
    }
    // The sent record's buffer goes back to the pool for the next queued request.
    m_pPool->Push(rec);
  }
}

// ---- services -------------------------------------------------------------------------------

MxResult COpcUaClient::Connect() {
  // A URL of fewer than 2 bytes counts as none. MX_OK is returned, so the caller sees no error
  // while nothing is sent.
  if (m_nEndpointUrlLen < 2) {
    // Nothing to ask the service for: said once until the connection is reset (as a
    // new URL does), looked at again when the connect time-out has passed.
    m_connectTimer.Start(m_nConnectTimeout);
    if (m_bConnectFailArmed) {
      m_bConnectFailArmed = 0;
      Log(kLnkLogError, "'%s' (0x%08X) does not connect: no endpoint URL is set (parameter 0x3130002 is empty)",
          ObjectName(), ObjectId());
    }
    return MX_OK;
  }
  const bool extended = m_nUserNameLen != 0;
  // The check runs only with a user name, a password and a router. The service's net id must equal
  // the local router's.
  if (extended && m_nPasswordLen != 0 && m_pRouter != nullptr) {
    // The password travels in the clear: only to a service on the local router.
    uint8_t local[8] = {};
    MxIgnore(m_pRouter->GetLocalAddress(local), "outputs preset: no net id, which no service has");
    if (!HopAddr_NetIdEqual(local, m_serviceAddr.netId)) {
      m_connectTimer.Start(m_nConnectTimeout);
      ++m_counters[OpcUaCnt::ConnectFailures];
      if (m_bConnectFailArmed) {
        m_bConnectFailArmed = 0;
        Log(kLnkLogError, "Could not connect to %s (errCode 0x%X), password is not sent to a remote service !%s",
            LoggedUrl(m_pEndpointUrl).text, LnkErr::AccessRefused.Number(),
            MxResultMeaning(MxModuleError(LnkErr::AccessRefused)).text);
      }
      return kErrAccess;
    }
  }
  const uint32_t url = m_nEndpointUrlLen;
  static const char kFixed[] = "604";
  static const char kClient[] = "MX3 OpcUa Client";
  const uint32_t a = 3, b = 16;
  // The plain body is a 32-byte head, the 3-byte fixed text, the 16-byte client name and the URL:
  // a 30-byte URL gives 32 + 3 + 16 + 30 = 81. The extended body is a 40-byte head, the client
  // name, URL, user name and password: with a 5-byte name and an 8-byte password that is 40 + 16 +
  // 30 + 5 + 8 = 99.
  const uint64_t total64 =
      extended ? 40ull + b + url + m_nUserNameLen + m_nPasswordLen : 32ull + a + b + url;
  // The limit is 0xFFFFFF bytes, checked in 64 bits so that long fields cannot wrap the sum.
  if (total64 > 0xFFFFFF)
    return ConnectFailed(MX_E_INVALID_PARAM, "the URL, user name and password take more than 16 MB");
  const uint32_t total = static_cast<uint32_t>(total64);
  uint8_t* body = AllocCmdData(total);
  if (body == nullptr) return ConnectFailed(MX_E_NO_MEMORY, "no memory for the request");
  HopPutU32(body, m_nSecurityMode);
  // Each of these two words packs a configured high half with a low half cut to 16 bits.
  HopPutU32(body + 4, (static_cast<uint32_t>(m_nConnWord1High) << 16) | (m_nSecurityPolicy & 0xFFFF));
  HopPutU32(body + 8, (static_cast<uint32_t>(m_nConnWord2High) << 16) | (m_nConnWord2Low & 0xFFFF));
  uint32_t off;
  if (extended) {
    HopPutU32(body + 12, m_nUserTokenType);
    HopPutU32(body + 16, m_nSessionKeepAlive);
    HopPutU32(body + 20, m_nConnectTimeout);
    HopPutU32(body + 24, b);
    HopPutU32(body + 28, url);
    HopPutU32(body + 32, m_nUserNameLen);
    HopPutU32(body + 36, m_nPasswordLen);
    off = 40;
    std::memcpy(body + off, kClient, b);
    off += b;
    std::memcpy(body + off, m_pEndpointUrl, url);
    off += url;
    std::memcpy(body + off, m_pUserName, m_nUserNameLen);
    off += m_nUserNameLen;
    if (m_nPasswordLen != 0) std::memcpy(body + off, m_pPassword, m_nPasswordLen);
  } else {
    HopPutU32(body + 12, m_nSessionKeepAlive);
    HopPutU32(body + 16, m_nConnectTimeout);
    HopPutU32(body + 20, a);
    HopPutU32(body + 24, b);
    HopPutU32(body + 28, url);
    off = 32;
    std::memcpy(body + off, kFixed, a);
    off += a;
    std::memcpy(body + off, kClient, b);
    off += b;
    std::memcpy(body + off, m_pEndpointUrl, url);
  }
  // The timer is started and the pending flag set before the send; a failed send clears the flag
  // again.
  m_connectTimer.Start(m_nConnectTimeout);
  m_bConnectPending = 1;
  // A user name alone selects the extended service; the answer is 4 bytes.
  MxResult r = SendDirect(OpcUaInvoke::Connect, extended ? OpcUaSvc::ConnectEx : OpcUaSvc::Connect, 4, total, body);
  FreeCmdData(body);
  if (MxFailed(r)) {
    m_bConnectPending = 0;
    // ConnectFailed counts and logs the failure, but the caller is told Aborted rather than the
    // send's own error.
    MxIgnore(ConnectFailed(r, "the request could not be sent to the client service"), "the caller is told aborted");
    return kErrAborted;
  }
  return MX_OK;
}

// A Connect that did not go out: tried again when the connect time-out has passed (not
// in every cycle), counted, and logged once until the connection is reset.
MxResult COpcUaClient::ConnectFailed(MxResult why, const char* what) {
  m_connectTimer.Start(m_nConnectTimeout);
  ++m_counters[OpcUaCnt::ConnectFailures];
  if (m_bConnectFailArmed) {
    m_bConnectFailArmed = 0;
    Log(kLnkLogError, "Could not connect to %s (errCode 0x%X), %s: %s !", LoggedUrl(m_pEndpointUrl).text,
        why.Word(), what, MxResultText(why).text);
  }
  return why;
}

MxResult COpcUaClient::Disconnect(bool force) {
  // A normal disconnect needs a connection, no disconnect under way and an expired connect timer.
  // force sends whenever a session handle exists. Otherwise nothing is sent and MX_OK is returned.
  const bool normal = m_bConnected && !m_bDisconnecting && m_connectTimer.IsExpired();
  if (!normal && !(force && m_nSessionHandle != 0)) return MX_OK;
  uint8_t body[4];
  HopPutU32(body, m_nSessionHandle);
  m_connectTimer.Start(m_nConnectTimeout);
  m_bDisconnecting = 1;
  MxResult r = SendDirect(OpcUaInvoke::Disconnect, OpcUaSvc::Disconnect, 0, 4, body);
  if (MxFailed(r)) {
    m_bDisconnecting = 0;
    // No answer will come: the session is given up here, so the machine can go on.
    ++m_counters[OpcUaCnt::DisconnectFailures];
    m_bConnected = 0;
    m_nSessionHandle = 0;
  }
  return r;
}

// Asks for one namespace per call: the first in table order whose server index is still
// unresolved. Later calls reach the next entry only once this one is no longer unresolved.
MxResult COpcUaClient::GetNamespaces() {
  Namespace* e = nullptr;
  for (uint32_t i = 0; i < m_nNamespaces; ++i) {
    if (m_pNamespaces[i].serverIndex == kUnresolved) {
      e = &m_pNamespaces[i];
      break;
    }
  }
  if (e == nullptr) return MX_OK;
  const uint64_t total = 8ull + e->length;
  if (total > 0xFFFFFF) return MX_E_INVALID_PARAM;
  uint8_t* body = AllocCmdData(static_cast<uint32_t>(total));
  if (body == nullptr) {
    ++m_counters[OpcUaCnt::NamespaceFailures];
    return MX_E_NO_MEMORY;
  }
  // Body: session handle, text length, text.
  HopPutU32(body, m_nSessionHandle);
  HopPutU32(body + 4, e->length);
  std::memcpy(body + 8, e->text, e->length);
  m_bNsRequestPending = 1;
  MxResult r = SendServiceRequest(OpcUaInvoke::GetNamespaces, OpcUaSvc::GetNamespaces, 0,
                                  static_cast<uint32_t>(total), body);
  FreeCmdData(body);
  if (MxFailed(r)) {
    ++m_counters[OpcUaCnt::NamespaceFailures];
    m_bNsRequestPending = 0;
  }
  // Pending is returned even when the send failed; the failure counter and the cleared flag record
  // that case. MX_OK comes only when no namespace is left unresolved.
  return kErrPending;
}

MxResult COpcUaClient::GetNodeHandle(const uint8_t* nodeIdBlock, uint32_t blockLength, uint32_t invokeId) {
  // The block is sent only up to its declared length, so bytes beyond it within blockLength are
  // dropped.
  const uint32_t n = NodeIdBlockLength(nodeIdBlock, blockLength);
  if (n == 0) return MX_E_INVALID_PARAM;
  uint8_t* body = AllocCmdData(4 + n);
  if (body == nullptr) {
    ++m_counters[OpcUaCnt::HandleFailures];
    return MX_E_NO_MEMORY;
  }
  HopPutU32(body, m_nSessionHandle);
  std::memcpy(body + 4, nodeIdBlock, n);
  // Body: session handle, then the block; the answer is 4 bytes.
  MxResult r = SendServiceRequest(invokeId, OpcUaSvc::GetNodeHandle, 4, 4 + n, body);
  FreeCmdData(body);
  if (MxFailed(r)) {
    ++m_counters[OpcUaCnt::HandleFailures];
    return kErrGeneral;
  }
  return r;
}

MxResult COpcUaClient::ReleaseNodeHandles(uint32_t nodeHandle, uint32_t invokeId) {
  uint8_t body[8];
  HopPutU32(body, m_nSessionHandle);
  HopPutU32(body + 4, nodeHandle);
  MxResult r = SendServiceRequest(invokeId, OpcUaSvc::ReleaseNodeHandles, 4, 8, body);
  // Any send failure, including no buffer or Busy, is reported as General.
  return MxFailed(r) ? kErrGeneral : r;
}

MxResult COpcUaClient::GetMethodHandle(const uint8_t* methodBlock, uint32_t methodLength, const uint8_t* objectBlock,
                                       uint32_t objectLength, uint32_t invokeId) {
  const uint32_t lm = NodeIdBlockLength(methodBlock, methodLength);
  const uint32_t lo = NodeIdBlockLength(objectBlock, objectLength);
  if (lm == 0 || lo == 0) return MX_E_INVALID_PARAM;
  // Body: session handle, object block length, method block length, object block, method block.
  // Blocks of 20 and 24 bytes give 12 + 20 + 24 = 56.
  const uint64_t total = 12ull + lo + lm;
  if (total > 0xFFFFFF) return MX_E_INVALID_PARAM;
  uint8_t* body = AllocCmdData(static_cast<uint32_t>(total));
  if (body == nullptr) {
    ++m_counters[OpcUaCnt::HandleFailures];
    return MX_E_NO_MEMORY;
  }
  HopPutU32(body, m_nSessionHandle);
  HopPutU32(body + 4, lo);
  HopPutU32(body + 8, lm);
  std::memcpy(body + 12, objectBlock, lo);
  std::memcpy(body + 12 + lo, methodBlock, lm);
  MxResult r = SendServiceRequest(invokeId, OpcUaSvc::GetMethodHandle, 4, static_cast<uint32_t>(total), body);
  FreeCmdData(body);
  if (MxFailed(r)) {
    ++m_counters[OpcUaCnt::HandleFailures];
    return kErrGeneral;
  }
  return r;
}

// The third parameter is not used; the last body word is always 0.
MxResult COpcUaClient::ReadNode(uint32_t nodeHandle, uint32_t attributeId, uint32_t, uint32_t invokeId) {
  uint8_t body[16];
  HopPutU32(body, m_nSessionHandle);
  HopPutU32(body + 4, nodeHandle);
  HopPutU32(body + 8, attributeId);
  HopPutU32(body + 12, 0);
  MxResult r = SendServiceRequest(invokeId, OpcUaSvc::ReadNode, 4, 16, body);
  if (MxFailed(r)) {
    ++m_counters[OpcUaCnt::ChildReadFailures];
    // No memory passes through unchanged, so a missing buffer stays distinguishable; other
    // failures become General.
    return r == MX_E_NO_MEMORY ? r : kErrGeneral;
  }
  return r;
}

MxResult COpcUaClient::CallMethod(uint32_t methodHandle, const uint8_t* in, uint32_t inLength, const uint8_t* outD,
                                  uint32_t outLength, const uint8_t* arguments, uint32_t argumentLength,
                                  uint32_t readLength, uint32_t invokeId, uint32_t timeout) {
  // in and outD each need at least their 4-byte leading word, which goes into the head at offsets
  // 12 and 16.
  if (in == nullptr || outD == nullptr || inLength < 4 || outLength < 4 ||
      (argumentLength != 0 && arguments == nullptr))
    return MX_E_INVALID_PARAM;
  // The rest of in, the rest of outD and the arguments follow from offset 20. With inLength 10,
  // outLength 8 and 6 argument bytes, that is 6 bytes at 20, 4 at 26 and 6 at 30: 36 in all.
  const uint64_t total = 12ull + inLength + outLength + argumentLength;
  // The answer gets room for readLength plus outLength bytes, and that sum must fit in 32 bits.
  const uint64_t read = static_cast<uint64_t>(readLength) + outLength;
  if (total > 0xFFFFFF || read > 0xFFFFFFFFull) return MX_E_INVALID_PARAM;
  uint8_t* body = AllocCmdData(static_cast<uint32_t>(total));
  if (body == nullptr) return MX_E_NO_MEMORY;
  HopPutU32(body, m_nSessionHandle);
  HopPutU32(body + 4, methodHandle);
  HopPutU32(body + 8, timeout);
  std::memcpy(body + 12, in, 4);
  std::memcpy(body + 16, outD, 4);
  uint64_t off = 20;
  std::memcpy(body + off, in + 4, inLength - 4);
  off += inLength - 4;
  std::memcpy(body + off, outD + 4, outLength - 4);
  off += outLength - 4;
  if (argumentLength != 0) std::memcpy(body + off, arguments, argumentLength);
  MxResult r = SendServiceRequest(invokeId, OpcUaSvc::CallMethod, static_cast<uint32_t>(read),
                                  static_cast<uint32_t>(total), body);
  FreeCmdData(body);
  if (MxFailed(r)) {
    ++m_counters[OpcUaCnt::MethodCallFailures];
    return kErrGeneral;
  }
  return r;
}
