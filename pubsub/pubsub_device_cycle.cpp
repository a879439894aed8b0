// The device's cyclic work: queued commands, the deletion of unused children, the
// children's cycles and the watch over the MQTT connection; the I/O callbacks and
// the fan-out of received datagrams and MQTT messages to the subscribers.
#include <cstring>

#include "module/base/mx_result_text.h"
#include "os/mx_os.h"
#include "pubsub/pubsub_device.h"

// Cycle runs each tick in a fixed order: due fault counts, queued commands, a pending deletion,
// the children's own cycles (only once an output update has enabled them), then the MQTT
// connection check. The check's result goes into status bit 0x0002 of the shadow word and of any
// attached status word. Deleting unused children is a small state machine on m_nDeleteState: 4
// means requested and 2 means running. Cycle moves it to 2 and lowers the objects to Safeop; Run
// takes them through Preop and Init, sets 1 and then answers or closes the load. Received
// datagrams and MQTT messages go to subscriber children under the children's lock. MQTT messages
// are also copied into an optional store, guarded by m_storeLock.
const char* MqttErrorToString(int32_t error) {
  static const char* const kTexts[] = {
      "-1 : MQTT_ERR_CONN_PENDING", "0 : MQTT_ERR_SUCCESS", "1 : MQTT_ERR_NOMEM", "2 : MQTT_ERR__PROTOCOL",
      "3 : MQTT_ERR_INVAL", "4 : MQTT_ERR_NO_CONN", "5 : MQTT_ERR_CONN_REFUSED", "6 : MQTT_ERR_NOT_FOUND",
      "7 : MQTT_ERR_CONN_LOST", "8 : MQTT_ERR_TLS", "9 : MQTT_ERR_PAYLOAD_SIZE", "10 : MQTT_ERR_NOT_SUPPORTED",
      "11 : MQTT_ERR_AUTH", "12 : MQTT_ERR_ACL_DENIED", "13 : MQTT_ERR_UNKNOWN", "14 : MQTT_ERR_ERRNO",
      "15 : MQTT_ERR_EAI", "16 : MQTT_ERR_PROXY", "17 : MQTT_ERR_TLS_CA_NOTFOUND", "18 : MQTT_ERR_TLS_CERT_NOTFOUND",
      "19 : MQTT_ERR_TLS_KEY_NOTFOUND", "20 : MQTT_ERR_TLS_CA_INVALID", "21 : MQTT_ERR_TLS_CERT_INVALID",
      "22 : MQTT_ERR_TLS_KEY_INVALID", "23 : MQTT_ERR_TLS_VERIFY_FAIL", "24 : MQTT_ERR_TLS_SETUP",
      "25 : MQTT_ERR_TLS_HANDSHAKE_FAIL", "26 : MQTT_ERR_TLS_CIPHER_INVALID", "27 : MQTT_ERR_TLS_VERSION_INVALID",
      "28 : MQTT_ERR_TLS_PSK_INVALID", "29 : MQTT_ERR_TLS_CRL_NOTFOUND", "30 : MQTT_ERR_TLS_CRL_INVALID",
      "31 : MQTT_ERR_FINALIZE_DISCONNECT", "32 : MQTT_ERR_BIND", "33 : MQTT_ERR_BIND_ADDR_INUSE",
      "34 : MQTT_ERR_BIND_ADDR_INVAL", "35 : MQTT_ERR_CREATE", "36 : MQTT_ERR_CREATE_TYPE", "37 : MQTT_ERR_CONN",
      "38 : MQTT_ERR_CONN_TIMEDOUT", "39 : MQTT_ERR_CONN_HOSTUNREACH", "40 : MQTT_ERR_TLS_CERT_EXPIRED",
      "41 : MQTT_ERR_TLS_CN_MISMATCH"};
  // Codes run from -1 to 41, so error + 1 indexes the 43 texts; for example 7 gives kTexts[8], "7
  // : MQTT_ERR_CONN_LOST".
  if (error < -1 || error > 41) return "Unkown Error Code";
  return kTexts[error + 1];
}

void COpcUaPubSubDevice::SetStatusBit(uint16_t bit, bool on) {
  // The shadow keeps every bit whether or not a status word is attached.
  m_nStatusShadow = static_cast<uint16_t>(on ? (m_nStatusShadow | bit) : (m_nStatusShadow & ~bit));
  // The status word is read, changed and written back, so only this one bit changes and the others
  // in the word stay as they are.
  if (m_pStatus != nullptr) {
    const uint16_t w = HopGetU16(m_pStatus);
    HopPutU16(m_pStatus, static_cast<uint16_t>(on ? (w | bit) : (w & ~bit)));
  }
}

MxResult COpcUaPubSubDevice::LinkState(uint32_t state) {
  // Any nonzero state sets bit 0x0001; zero clears it.
  SetStatusBit(0x0001, state != 0);
  return MX_OK;
}

// ---- cycle ---------------------------------------------------------------------------------

MxResult COpcUaPubSubDevice::Cycle(void*) {
  ReportDueFaultCounts();
  CycleCommands();
  // State 4 is a deletion waiting to start. Moving it to 2 first is what makes Run accept the
  // work, and Run sets 1 once the id list is freed.
  if (m_nDeleteState == 4) {
    m_nDeleteState = 2;
    // First step: unused objects are only lowered to Safeop here. A failure is logged, but the
    // deletion still goes on to Run.
    const MxResult stopped = DeleteUnusedObjects(kMxStateSafeop);
    if (MxFailed(stopped))
      Log(OpcUaPsLog::Info, this, "Failed to stop %d unused pubsub objects: %s.", static_cast<int>(m_nDeleteCount),
          MxResultText(stopped).text);
    IMxDeferredCall* deferred = nullptr;
    if (ObjectServer() != nullptr &&
        MxSucceeded(ObjectServer()->QueryInterface(MxIids::DeferredCall, reinterpret_cast<void**>(&deferred))) &&
        deferred != nullptr) {
      // A call that cannot be deferred is made here: the deletion must not stop halfway.
      if (MxFailed(deferred->Defer(static_cast<IMxDeferredCallback*>(this), 1)))
        MxIgnore(Run(1), "Run logs how the deletion ended");
      deferred->Release();
    } else {
      // No deferred call in this runtime: finish the deletion here.
      MxIgnore(Run(1), "Run logs how the deletion ended");
    }
  }
  // m_bChildCycle stays 0 until the first OutputUpdate, so children cycle only after the image has
  // been written once; the lock keeps the map unchanged while each child's Cycle runs.
  if (m_bChildCycle && m_pChildren != nullptr) {
    m_pChildren->Lock();
    uint32_t key = 0;
    void* value = nullptr;
    for (bool more = m_pChildren->FirstLocked(&key, &value); more; more = m_pChildren->NextLocked(&key, &value))
      MxIgnore(static_cast<IOpcUaPubSubBox*>(value)->Cycle(), "each child handles its own failure");
    m_pChildren->Unlock();
  }
  CycleMqtt();
  return MX_OK;
}

void COpcUaPubSubDevice::CycleMqtt() {
  if (m_pMqtt == nullptr) return;
  // A zero enable is turned into 1 on every call, so GetConnectionState is always asked to keep
  // the client connecting.
  if (m_bConnectEnable == 0) m_bConnectEnable = 1;
  int32_t error = 0;
  // When the query itself fails, m_nMqttError and the connected flag keep their old values and
  // only the status bit below is refreshed.
  if (MxSucceeded(m_pMqtt->GetConnectionState(static_cast<IMqttClientCallback*>(this), m_bConnectEnable, &error))) {
    m_nMqttError = error;
    if (error != 0) {
      // Only the change from connected to failing is reported: one warning, one
      // OnConnectionState(0, error) to the children, and the 5000 retry timer is started.
      if (m_bMqttConnected) {
        Log(OpcUaPsLog::Warning, this, "Lost MQTT client connection (%s).", MqttErrorToString(error));
        MxIgnore(OnConnectionState(0, error), "each child handles its own failure");
        m_bMqttConnected = 0;
        m_mqttRetry.Start(5000);
      }
      // While the error lasts, a line is written at most once each time the 5000 timer runs out.
      // Codes -1 and 4 (per the table, pending and no connection) never log here.
      if (m_mqttRetry.IsExpired() && error != -1 && error != 4) {
        Log(OpcUaPsLog::Warning, this, "Error connecting MQTT client (%s).", MqttErrorToString(error));
        m_mqttRetry.Start(5000);
      }
    } else if (m_bConnectEnable) {
      // The success line is written only on the change from not connected to connected.
      if (!m_bMqttConnected) Log(OpcUaPsLog::Info, this, "Successfully connected to MQTT client.");
      m_bMqttConnected = 1;
    }
  }
  // Bit 0x0002 is set while not connected, which includes the time before the first successful
  // check.
  SetStatusBit(0x0002, m_bMqttConnected == 0);
}

// An update of the image object that failed: the areas keep their last values until one
// succeeds. Counted; a line at the first time and then as the count doubles.
void COpcUaPubSubDevice::ImageUpdateFailed(const char* which, MxResult result) {
  int64_t now = 0;
  OsQuerySystemTime(&now);
  if (m_imageUpdateLines.Due(m_nFailedImageUpdates, now))
    Log(OpcUaPsLog::Error, this, "The image object failed the %s update (%s; failed updates so far: %u): the areas keep their last values.",
        which, MxResultText(result).text, m_nFailedImageUpdates);
}

MxResult COpcUaPubSubDevice::InputUpdate(void*) {
  if (m_pUdpPoll != nullptr) MxIgnore(m_pUdpPoll->Poll(), "a failed poll is tried again next cycle");
  if (m_pImageIo != nullptr) {
    const MxResult r = m_pImageIo->InputUpdate(static_cast<IMxObject*>(this));
    // A failed image update does not fail the call; ImageUpdateFailed limits how often it is
    // logged.
    if (MxFailed(r)) ImageUpdateFailed("input", r);
  }
  return MX_OK;
}

MxResult COpcUaPubSubDevice::OutputUpdate(void*) {
  if (m_pImageIo != nullptr) {
    const MxResult r = m_pImageIo->OutputUpdate(static_cast<IMxObject*>(this));
    if (MxFailed(r)) ImageUpdateFailed("output", r);
  }
  // Set on the first output update and never cleared in this file; from then on Cycle also runs
  // the children's cycles.
  m_bChildCycle = 1;
  return MX_OK;
}

// ---- reception -------------------------------------------------------------------------------

MxResult COpcUaPubSubDevice::OnUdpReceive(uint32_t destinationIp, uint16_t destinationPort, const uint8_t* data,
                                        uint32_t length, uint32_t sourceIp, uint16_t sourcePort) {
  if (m_pChildren == nullptr) return MX_S_NOTHING_DONE;
  MxResult answer = MX_S_NOTHING_DONE;
  m_pChildren->Lock();
  uint32_t key = 0;
  void* value = nullptr;
  // The walk stops at the first subscriber that returns MX_OK, so a datagram is consumed by at
  // most one subscriber. MX_S_NOTHING_DONE means none took it.
  for (bool more = m_pChildren->FirstLocked(&key, &value); more && answer != MX_OK;
       more = m_pChildren->NextLocked(&key, &value)) {
    auto* child = static_cast<IOpcUaPubSubBox*>(value);
    // Publishers and other kinds never see received datagrams.
    if (child->GetKind() != OpcUaPsKind::Subscriber) continue;
    IMxUdpReceiveCallback* cb = nullptr;
    if (MxFailed(child->QueryInterface(OpcUaPsTransport::UdpReceiveIid, reinterpret_cast<void**>(&cb))) || cb == nullptr)
      continue;
    if (cb->OnUdpReceive(destinationIp, destinationPort, data, length, sourceIp, sourcePort) == MX_OK) answer = MX_OK;
    cb->Release();
  }
  m_pChildren->Unlock();
  return answer;
}

MxResult COpcUaPubSubDevice::OnMessage(const char* topic, const uint8_t* payload, uint32_t length, uint32_t qos,
                                       uint32_t retain) {
  // A null payload is allowed only with length 0.
  if (topic == nullptr || (payload == nullptr && length != 0)) return MX_E_POINTER;
  if (m_pChildren != nullptr) {
    m_pChildren->Lock();
    uint32_t key = 0;
    void* value = nullptr;
    // Unlike datagrams, every subscriber gets each MQTT message, whatever the earlier ones
    // returned.
    for (bool more = m_pChildren->FirstLocked(&key, &value); more; more = m_pChildren->NextLocked(&key, &value)) {
      auto* child = static_cast<IOpcUaPubSubBox*>(value);
      if (child->GetKind() != OpcUaPsKind::Subscriber) continue;
      IMqttClientCallback* cb = nullptr;
      if (MxSucceeded(child->QueryInterface(OpcUaPsTransport::MqttCallbackIid, reinterpret_cast<void**>(&cb))) &&
          cb != nullptr) {
        MxIgnore(cb->OnMessage(topic, payload, length, qos, retain), "the callback handles its own failure");
        cb->Release();
      }
    }
    m_pChildren->Unlock();
  }
  {
    // This quick check under the lock skips the allocation when no store is open. The store can
    // still vanish before the push, which is handled below.
    CMxSpinLockGuard guard(m_storeLock);
    if (m_pMqttStore == nullptr) return MX_OK;
  }
  const size_t topicLength = std::strlen(topic);
  // Block layout: 4-byte topic length, 4-byte payload length, the topic without its NUL, then the
  // payload. Topic "a/b" with 5 payload bytes gives 8 + 3 + 5 = 16 bytes; the sum is taken in 64
  // bits so it cannot wrap before the check.
  const uint64_t size = 8ull + topicLength + length;
  // Messages whose lengths do not fit 32 bits are not stored, and the call still returns MX_OK.
  if (topicLength > UINT32_MAX || size > UINT32_MAX) return MX_OK;
  // The copy is made outside the lock; a full or vanished store drops it.
  auto* block = static_cast<uint8_t*>(ModuleMemAlloc(static_cast<size_t>(size)));
  if (block == nullptr) return MX_OK;
  HopPutU32(block, static_cast<uint32_t>(topicLength));
  HopPutU32(block + 4, length);
  std::memcpy(block + 8, topic, topicLength);
  if (length != 0) std::memcpy(block + 8 + topicLength, payload, length);
  bool kept = false;
  {
    CMxSpinLockGuard guard(m_storeLock);
    // Push fails when the queue is full or the store was freed meanwhile. The store owns the block
    // only after a successful push; otherwise it is freed below.
    kept = m_pMqttStore != nullptr && m_pMqttStore->Push(block);
  }
  if (!kept) ModuleMemFree(block);
  return MX_OK;
}

MxResult COpcUaPubSubDevice::OnConnectionState(uint32_t connected, int32_t errorNumber) {
  // All children that expose the MQTT callback are told, not only subscribers.
  if (m_pChildren == nullptr) return MX_OK;
  m_pChildren->Lock();
  uint32_t key = 0;
  void* value = nullptr;
  for (bool more = m_pChildren->FirstLocked(&key, &value); more; more = m_pChildren->NextLocked(&key, &value)) {
    IMqttClientCallback* cb = nullptr;
    if (MxSucceeded(static_cast<IOpcUaPubSubBox*>(value)->QueryInterface(OpcUaPsTransport::MqttCallbackIid,
                                                                         reinterpret_cast<void**>(&cb))) &&
        cb != nullptr) {
      MxIgnore(cb->OnConnectionState(connected, errorNumber), "the callback handles its own failure");
      cb->Release();
    }
  }
  m_pChildren->Unlock();
  return MX_OK;
}

void COpcUaPubSubDevice::StartMqttStore() {
  // A store already open is kept with its queued messages.
  if (m_pMqttStore != nullptr) return;
  // The ring has kPubSubMqttStoreSize slots and is built outside the lock. An invalid queue is
  // deleted, so the member ends up null.
  auto* store = MxNew<PtrRingQueue>(static_cast<int32_t>(kPubSubMqttStoreSize));
  if (store != nullptr && !store->IsValid()) {
    MxDelete(store);
    store = nullptr;
  }
  // Only publishing the pointer needs the lock that OnMessage uses for its check and push.
  CMxSpinLockGuard guard(m_storeLock);
  m_pMqttStore = store;
}

void COpcUaPubSubDevice::FreeMqttStore() {
  PtrRingQueue* store = nullptr;
  {
    // Detaching under the lock stops further pushes; draining and deleting then happen outside it.
    CMxSpinLockGuard guard(m_storeLock);
    store = m_pMqttStore;
    m_pMqttStore = nullptr;
  }
  if (store == nullptr) return;
  // Each queued item is a block allocated by OnMessage and is freed with ModuleMemFree.
  void* item = nullptr;
  while (store->Pop(&item)) ModuleMemFree(item);
  MxDelete(store);
}

// ---- deletion of unused children ---------------------------------------------------------------

MxResult COpcUaPubSubDevice::DeleteUnusedObjects(uint32_t state) {
  // Keeps only the first failure; the remaining objects are still handled after a failure.
  MxResult first = MX_OK;
  IMxObjectServer* server = ObjectServer();
  if (server == nullptr) return MX_E_INVALID_STATE;
  for (uint32_t i = 0; i < m_nDeleteCount; ++i) {
    IMxObject* obj = nullptr;
    // Ids that no longer name an object are skipped and do not count as a failure.
    if (MxFailed(server->GetObject(m_pDeleteIds[i], MxIids::Object, reinterpret_cast<void**>(&obj))) || obj == nullptr)
      continue;
    uint32_t s = 0;
    MxIgnore(obj->GetObjState(&s), "outputs preset: state unknown");
    // Only lowers: an object already at or below the target state is left alone, so a second call
    // with the same state changes nothing.
    if (s > state) {
      const MxResult r = obj->SetObjState(state, server, nullptr, 0);
      if (MxFailed(r) && MxSucceeded(first)) first = r;
    }
    obj->Release();
  }
  return first;
}

MxResult COpcUaPubSubDevice::Run(uint32_t argument) {
  // Any call other than argument 1 in state 2 returns MX_OK without acting, so a late or repeated
  // Run does nothing once the state is 1.
  if (argument != 1 || m_nDeleteState != 2) return MX_OK;
  // Both steps run even when the first fails; r keeps the first failure.
  MxResult r = DeleteUnusedObjects(kMxStatePreop);
  const MxResult r2 = DeleteUnusedObjects(kMxStateInit);
  if (MxSucceeded(r)) r = r2;
  if (MxSucceeded(r))
    Log(OpcUaPsLog::Info, this, "Successfully deleted %d unused pubsub objects.", static_cast<int>(m_nDeleteCount));
  else
    Log(OpcUaPsLog::Info, this, "Failed to delete %d unused pubsub objects (hr=0x%x)%s",
        static_cast<int>(m_nDeleteCount), r.Word(), MxResultMeaning(r).text);
  // Requester and invoke id are copied before the reset so the answer reaches the request that
  // started the deletion.
  const HopAddr requester = m_deleteRequester;
  const uint32_t invokeId = m_nDeleteInvokeId;
  const bool answerHere = !m_bLoading;
  ModuleMemFree(m_pDeleteIds);
  m_pDeleteIds = nullptr;
  m_nDeleteCount = 0;
  // State 1 is set before the answer or load step below runs.
  m_nDeleteState = 1;
  // Outside a load, the deletion answers its own write request. During a load, the load is aborted
  // if it has already failed, and ReleaseLoad is called otherwise.
  if (answerHere)
    MxIgnore(LnkWriteRes(requester, invokeId, MxLnkErrorOf(r).Number()), "the requester times out");
  else if (MxFailed(m_loadFailure))
    AbortLoad(m_loadFailure);  // what the failed load created is gone again
  else
    ReleaseLoad();
  return MX_OK;
}
