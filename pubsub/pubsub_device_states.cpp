// State steps of the PubSub device, with the creation of its UDP endpoint and MQTT
// client objects, its namespace providers, its image areas and the synchronisation
// wait of INIT to PREOP.
#include <cstring>

#include "module/base/mx_format.h"
#include "module/base/mx_result_text.h"
#include "os/mx_os.h"
#include "pubsub/pubsub_device.h"
#include "pubsub/pubsub_device_port.h"

namespace {
// Interface id passed to GetObject in AllocImages when fetching the optional object at m_nImageOid
// + 2; it is used only there.
constexpr MxGuid kAuxObjectIid = MxGuid{0x53161D78, 0xE633, 0x41E0, {0x89, 0x4B, 0xBE, 0xAC, 0x65, 0xAD, 0xB0, 0x9A}};
// LnkReadCon tells the synchronisation answer apart from the other confirmations by this invoke
// id.
constexpr uint32_t kSyncInvokeId = 7;
constexpr uint32_t kSyncGroup = 0x2BE;
constexpr uint16_t kSyncPort = 10000;
constexpr uint32_t kSyncTimeoutMs = 60000;

// Builds the name of the event shared by WaitSyncAnswer and LnkReadCon; both derive it from
// ObjectId(), so they meet on the same event, e.g. object 5 gives "MXOSEvt_5_OPCUA_LNKSYNC_EVENT".
void SyncEventName(uint32_t objectId, char* name, size_t size) {
  MxSnprintf(name, size, "%s%d_OPCUA_LNKSYNC_EVENT", "MXOSEvt_", static_cast<int>(objectId));
}

// Returns an object factory reference that the caller must Release, or nullptr when there is no
// server or it lacks the interface.
IMxObjectFactory* FactoryOf(IMxObjectServer* server) {
  IMxObjectFactory* f = nullptr;
  if (server == nullptr ||
      MxFailed(server->QueryInterface(MxIids::ObjectFactory, reinterpret_cast<void**>(&f))))
    return nullptr;
  return f;
}
}  // namespace

// The net id stays all zero when there is no router or GetLocalAddress fails, so the address is
// still built, with that zero id and the given port.
HopAddr COpcUaPubSubDevice::LocalAddress(uint16_t port) const {
  uint8_t local[8] = {};
  if (m_pRouter != nullptr) MxIgnore(m_pRouter->GetLocalAddress(local), "outputs preset: no net id");
  return HopAddr_Make(local, port);
}

// OP is entered by one caller at a time; leaving OP gives the device's use back.
MxResult COpcUaPubSubDevice::SetObjState(uint32_t state, IMxObjectServer* server, const uint8_t* params,
                                         uint32_t paramsSize) {
  // Only the SAFEOP to OP step takes the use count; the atomic compare-exchange from 0 to 1 lets
  // one caller through, and a second concurrent caller finds 1 and gets AccessRefused.
  if (state == kMxStateOp && State() == kMxStateSafeop) {
    uint32_t expected = 0;
    if (!m_nOpUses.compare_exchange_strong(expected, 1)) return MxModuleError(LnkErr::AccessRefused);
    const MxResult r = CMxComponentObject::SetObjState(state, server, params, paramsSize);
    // A refused OP entry gives the use back, so a later attempt is not blocked by a count that
    // never reached OP.
    if (MxFailed(r)) m_nOpUses = 0;
    return r;
  }
  const uint32_t before = State();
  const MxResult r = CMxComponentObject::SetObjState(state, server, params, paramsSize);
  // The state is compared before and after so that any step out of OP frees the use, whatever
  // target state was asked for.
  if (before == kMxStateOp && State() != kMxStateOp) m_nOpUses = 0;
  return r;
}

// ---- transports ----------------------------------------------------------------------------

MxResult COpcUaPubSubDevice::CreateUdpEndpoint() {
  // Without a task object id no endpoint is made, and an existing endpoint is kept, so repeated
  // calls create it at most once.
  if (m_nTaskOid == 0 || m_pUdpObject != nullptr) return MX_OK;
  IMxObjectFactory* factory = FactoryOf(ObjectServer());
  if (factory == nullptr) return MX_E_NOINTERFACE;
  // The endpoint is created in INIT; OnInitToPreop moves it to PREOP after this returns.
  MxResult r = factory->CreateObject(OpcUaPsTransport::UdpEndpointClass, MxIids::Object,
                                     reinterpret_cast<void**>(&m_pUdpObject), "OPC UA Pub/Sub UDP Endpoint",
                                     ObjectId(), 0, kMxStateInit);
  factory->Release();
  if (MxFailed(r) || m_pUdpObject == nullptr) {
    m_pUdpObject = nullptr;
    return MxFailed(r) ? r : MX_E_FAIL;
  }
  // Parameters are set in order and the first refusal stops the chain; on any refusal the endpoint
  // is released and the member cleared, so the device runs without UDP.
  const uint8_t one = 1;
  r = m_pUdpObject->SetObjPara(OpcUaPsTransport::PidUdpFlagA, 1, &one, 0);
  if (MxSucceeded(r)) r = m_pUdpObject->SetObjPara(OpcUaPsTransport::PidUdpFlagB, 1, &one, 0);
  if (MxSucceeded(r)) r = m_pUdpObject->SetObjPara(OpcUaPsTransport::PidUdpMaxMessage, 4, &m_nMaxMessageSize, 0);
  if (MxSucceeded(r)) r = m_pUdpObject->SetObjPara(OpcUaPsTransport::PidUdpTask, 4, &m_nTaskOid, 0);
  if (MxSucceeded(r)) r = m_pUdpObject->SetObjPara(OpcUaPsTransport::PidUdpMode, 12, "INTERNALMODE", 0);
  if (MxSucceeded(r)) r = m_pUdpObject->SetObjPara(OpcUaPsTransport::PidUdpAdapter, 16, m_adapter, 0);
  if (MxFailed(r)) {
    m_pUdpObject->Release();
    m_pUdpObject = nullptr;
    return r;
  }
  // Both extra interfaces are optional: a failed query leaves the member null, and callers such as
  // OpenDeviceUdpPort check for null before use.
  if (MxFailed(m_pUdpObject->QueryInterface(OpcUaPsTransport::UdpEndpointIid, reinterpret_cast<void**>(&m_pUdpPort))))
    m_pUdpPort = nullptr;
  if (MxFailed(m_pUdpObject->QueryInterface(OpcUaPsTransport::UdpPortIid, reinterpret_cast<void**>(&m_pUdpPoll))))
    m_pUdpPoll = nullptr;
  return MX_OK;
}

// Failures are only logged; state changes of the transport never abort the caller's step through
// this helper.
void COpcUaPubSubDevice::SetUdpState(uint32_t state) {
  if (m_pUdpObject == nullptr) return;
  const MxResult r = m_pUdpObject->SetObjState(state, ObjectServer(), nullptr, 0);
  if (MxFailed(r)) Log(OpcUaPsLog::Error, this, "The UDP transport refused state %u: %s.", state, MxResultText(r).text);
}

MxResult COpcUaPubSubDevice::CreateMqttClient() {
  // Nothing happens when MQTT is not wanted, there is no server, or the client already exists.
  if (m_bMqttWanted == 0 || ObjectServer() == nullptr || m_pMqtt != nullptr) return MX_OK;
  IMxObjectFactory* factory = FactoryOf(ObjectServer());
  MxResult r = MX_E_NOINTERFACE;
  if (factory != nullptr) {
    // The client is created directly in PREOP, unlike the UDP endpoint, which is created in INIT.
    r = factory->CreateObject(OpcUaPsTransport::MqttClientClass, OpcUaPsTransport::MqttClientIid,
                              reinterpret_cast<void**>(&m_pMqtt), "OPC UA Pub/Sub MQTT Client", ObjectId(), 0,
                              kMxStatePreop);
    factory->Release();
  }
  // A success code with no object is turned into MX_E_FAIL so the cleanup below runs.
  if (MxSucceeded(r) && m_pMqtt == nullptr) r = MX_E_FAIL;
  if (MxSucceeded(r) &&
      MxFailed(r = m_pMqtt->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&m_pMqttObject)))) {
    m_pMqtt->Release();
    m_pMqtt = nullptr;
  }
  // On any failure both pointers are cleared and m_bMqttWanted is reset to 0, so later calls
  // return MX_OK without retrying.
  if (MxFailed(r)) {
    m_pMqtt = nullptr;
    m_pMqttObject = nullptr;
    m_bMqttWanted = 0;
    return r;
  }
  return MX_OK;
}

void COpcUaPubSubDevice::SetMqttClientState(uint32_t state) {
  if (m_pMqttObject == nullptr) return;
  const MxResult r = m_pMqttObject->SetObjState(state, ObjectServer(), nullptr, 0);
  if (MxFailed(r)) Log(OpcUaPsLog::Error, this, "The MQTT client refused state %u: %s.", state, MxResultText(r).text);
}

// ---- providers -------------------------------------------------------------------------------

MxResult COpcUaPubSubDevice::CreateProvider(const uint8_t* entry) {
  // The 16-byte provider entry holds six leading bytes (passed whole as a parameter below), a
  // 16-bit port at offset 6, a 32-bit value at offset 8 and a 16-bit namespace index at offset 12.
  const uint32_t value = HopGetU32(entry + 8);
  const uint16_t ns = HopGetU16(entry + 12);
  const uint16_t port = HopGetU16(entry + 6);
  IMxObjectFactory* factory = FactoryOf(ObjectServer());
  if (factory == nullptr) return MX_E_NOINTERFACE;
  IMxObject* obj = nullptr;
  // The value picks between two provider classes, with 128 as the boundary.
  MxResult r = factory->CreateObject(MxClsid(value < 128 ? 0x03130096 : 0x03130095), MxIids::Object,
                                     reinterpret_cast<void**>(&obj), "OPC UA Provider", ObjectId(), 0, kMxStateInit);
  factory->Release();
  if (MxFailed(r)) return r;
  if (obj == nullptr) return MX_E_FAIL;
  r = obj->SetObjPara(0x3130000, 2, &ns, 0);
  if (MxSucceeded(r)) {
    // The namespace URI at that 1-based index of the namespace array.
    const OpcUaString* uri = ns >= 1 && int32_t(ns) <= m_namespaces.Count() ? m_namespaces.At(ns - 1u) : nullptr;
    const uint32_t n = uri != nullptr && uri->Size() > 0 ? static_cast<uint32_t>(uri->Size()) : 0;
    r = obj->SetObjPara(0x3130001, n, n != 0 ? uri->Data() : nullptr, 0);
  }
  const uint8_t zero = 0, one = 1;
  if (MxSucceeded(r)) r = obj->SetObjPara(0x3130005, 4, &value, 0);
  if (MxSucceeded(r)) r = obj->SetObjPara(0x3130007, 2, &port, 0);
  if (MxSucceeded(r)) r = obj->SetObjPara(0x3130006, 6, entry, 0);
  if (MxSucceeded(r)) r = obj->SetObjPara(0x3130008, 1, &zero, 0);
  if (MxSucceeded(r)) r = obj->SetObjPara(0x3130009, 1, &one, 0);
  IOpcUaProvider* provider = nullptr;
  // The provider is registered through its provider interface; the local references are then
  // dropped, so the object lives on only through whatever RegisterProvider keeps.
  if (MxSucceeded(r)) r = obj->QueryInterface(OpcUaPsIids::Provider, reinterpret_cast<void**>(&provider));
  if (MxSucceeded(r)) {
    r = RegisterProvider(provider);
    provider->Release();
  }
  obj->Release();
  return r;
}

MxResult COpcUaPubSubDevice::CreateProviders() {
  MxResult r = MX_OK;
  // Entries are 16 bytes apart and index 0 is not turned into a provider; the loop stops at the
  // first failing entry, and providers already registered stay registered.
  for (uint32_t i = 1; i < m_nProviderList && MxSucceeded(r); ++i) r = CreateProvider(m_pProviderList + 16ull * i);
  if (MxFailed(r)) return r;
  // The device registers itself last, and only when every listed provider was created.
  return RegisterProvider(static_cast<IOpcUaProvider*>(this));
}

MxResult COpcUaPubSubDevice::SetProvidersState(uint32_t state) {
  if (m_pProviders == nullptr) return MX_OK;
  // Collected first: a state change may call back into the device's registries.
  IOpcUaProvider* list[20];
  uint32_t n = 0;
  m_pProviders->Lock();
  uint32_t key = 0;
  void* value = nullptr;
  for (bool more = m_pProviders->FirstLocked(&key, &value); more && n < 20; more = m_pProviders->NextLocked(&key, &value)) {
    auto* p = static_cast<IOpcUaProvider*>(value);
    // The device itself is skipped, since its state is driven by SetObjState and not by this loop.
    if (p == static_cast<IOpcUaProvider*>(this)) continue;
    p->AddRef();
    list[n++] = p;
  }
  m_pProviders->Unlock();
  MxResult first = MX_OK;
  for (uint32_t i = 0; i < n; ++i) {
    IMxObject* obj = nullptr;
    if (MxSucceeded(list[i]->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&obj))) && obj != nullptr) {
      uint32_t s = 0;
      // If the state query fails, s stays 0 and SetObjState is called unless the target is also 0.
      MxIgnore(obj->GetObjState(&s), "outputs preset: state unknown, so set");
      if (s != state) {
        const MxResult r = obj->SetObjState(state, ObjectServer(), nullptr, 0);
        // A refusing provider is logged and unregistered, and the loop goes on with the rest; the
        // caller gets the first error only.
        if (MxFailed(r)) {
          Log(OpcUaPsLog::Error, this, "Provider (ns=%u) refused state %u: %s.",
              static_cast<unsigned>(list[i]->GetNamespaceIndex()), state, MxResultText(r).text);
          if (MxSucceeded(first)) first = r;
          MxIgnore(UnregisterProvider(list[i]->GetNamespaceIndex()), "teardown: nothing left to undo");
        }
      }
      obj->Release();
    }
    // Drops the reference taken under the lock, balancing the AddRef.
    list[i]->Release();
  }
  return first;
}

// ---- synchronisation wait --------------------------------------------------------------------

MxResult COpcUaPubSubDevice::WaitSyncAnswer() {
  char name[64];
  SyncEventName(ObjectId(), name, sizeof(name));
  // The event is opened before the request goes out, so a confirmation arriving at once already
  // finds it.
  COsEvent event(name);
  const MxResult r = LnkReadReq(LocalAddress(kSyncPort), kSyncInvokeId, kSyncGroup, 0, kPubSubSyncBlockSize);
  if (MxFailed(r)) return r;
  // A nonzero Wait result counts as signalled; no confirmation within 60 seconds makes the INIT to
  // PREOP step fail with MX_E_TIMEOUT.
  return event.Wait(kSyncTimeoutMs) != 0 ? MX_OK : MX_E_TIMEOUT;
}

void COpcUaPubSubDevice::LnkReadCon(const HopAddr& source, uint32_t invokeId, uint32_t result, uint32_t length,
                                    const uint8_t* data) {
  if (invokeId == kSyncInvokeId) {
    // The sync block is cleared first, so a failed or empty answer leaves it all zero; longer
    // answers are cut to the block size.
    std::memset(m_syncBlock, 0, sizeof(m_syncBlock));
    if (result == 0 && length != 0 && data != nullptr)
      std::memcpy(m_syncBlock, data, length < sizeof(m_syncBlock) ? length : sizeof(m_syncBlock));
    char name[64];
    SyncEventName(ObjectId(), name, sizeof(name));
    // The event is signalled even for a failed read, so WaitSyncAnswer returns at once instead of
    // waiting out its timeout.
    COsEvent(name).Signal();
    return;
  }
  if (result != 0 || data == nullptr) return;
  // The other confirmations are stored only when the read succeeded and the length is exact; any
  // other length is dropped.
  if (invokeId == 5 && length == 32) std::memcpy(m_diagBlock, data, 32);
  if (invokeId == 6 && length == 8) m_nDiagWord = HopGetU64(data);
  (void)source;
}

// ---- state steps -------------------------------------------------------------------------------

// The device's MQTT client without a client id takes the network id's text with
// "_Device"; a client that refuses it fails the start.
MxResult COpcUaPubSubDevice::NameMqttClient() {
  if (m_pMqttObject == nullptr) return MX_OK;
  // id holds 256 bytes plus a zero terminator; len goes in as the buffer size and comes back as
  // the length of the current id.
  char id[257] = {};
  uint32_t len = 256;
  void* p = id;
  // A failed query or a client that already has an id leaves it unchanged and returns MX_OK.
  if (MxFailed(m_pMqttObject->GetObjPara(OpcUaPsTransport::PidMqttClientId, &len, &p, 0)) || len != 0) return MX_OK;
  char text[64];
  // Each of the six net id bytes is printed as a decimal number, e.g. 10, 1, 2, 3, 1, 1 gives
  // "10.1.2.3.1.1_Device", at most 30 characters.
  const int n = MxSnprintf(text, sizeof(text), "%d.%d.%d.%d.%d.%d_Device", m_netId[0], m_netId[1], m_netId[2],
                           m_netId[3], m_netId[4], m_netId[5]);
  const MxResult r = m_pMqttObject->SetObjPara(OpcUaPsTransport::PidMqttClientId, static_cast<uint32_t>(n), text, 0);
  if (MxFailed(r)) Log(OpcUaPsLog::Error, this, "The MQTT client refused the client id %s: %s.", text, MxResultText(r).text);
  return r;
}

MxResult COpcUaPubSubDevice::OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) {
  // The port is prepared before the base step and announced after it; a refused announcement only
  // warns, since the port number still reaches the device.
  PrepareDevicePort(Port(), ObjectName());
  MxResult r = CMxDeviceObject::OnInitToPreop(server, params, paramsSize);
  if (MxFailed(r)) return r;
  const MxResult named = AnnounceDevicePort(Port());
  if (MxFailed(named))
    Log(OpcUaPsLog::Warning, this, "The router did not take the port name of the device (%s): it is reached by its port %u only.",
        MxResultText(named).text, static_cast<unsigned>(Port().GetAddress().port));
  // The chain below runs in a fixed order: services, router, containers, UDP in PREOP,
  // synchronisation answer, providers, then the MQTT client id. The first failure skips the rest.
  r = CheckParentKind(MxParentKind::RuntimeObject);
  if (MxSucceeded(r))
    r = server->GetObject(kMxSystemServicesOid, MxIids::SystemServices, reinterpret_cast<void**>(&m_pSysServices));
  if (MxSucceeded(r)) r = server->GetObject(kMxRouterOid, MxIids::Router, reinterpret_cast<void**>(&m_pRouter));
  if (MxSucceeded(r)) r = CreateContainers();
  if (MxSucceeded(r)) r = CreateUdpEndpoint();
  if (MxSucceeded(r) && m_pUdpObject != nullptr) r = m_pUdpObject->SetObjState(kMxStatePreop, server, nullptr, 0);
  if (MxSucceeded(r)) r = WaitSyncAnswer();
  if (MxSucceeded(r)) {
    // m_bCombined is fixed here from the mode, before the providers exist; AllocImages later uses
    // it to choose the area layout.
    m_bCombined = m_nMode == 1 ? 1 : 0;
    r = CreateProviders();
  }
  if (MxSucceeded(r)) r = SetProvidersState(kMxStatePreop);
  if (MxSucceeded(r)) r = NameMqttClient();
  // The rollback undoes the chain in reverse: providers, MQTT client and UDP go back to INIT, then
  // interfaces, services and router are released, and the containers and port are removed. The
  // base teardown runs last.
  if (MxFailed(r)) {
    MxIgnore(SetProvidersState(kMxStateInit), "a provider that refuses is logged and unregistered");
    SetMqttClientState(kMxStateInit);
    SetUdpState(kMxStateInit);
    if (m_pUdpPort != nullptr) m_pUdpPort->Release();
    if (m_pUdpPoll != nullptr) m_pUdpPoll->Release();
    m_pUdpPoll = nullptr;
    if (m_pUdpObject != nullptr) m_pUdpObject->Release();
    if (m_pMqtt != nullptr) m_pMqtt->Release();
    if (m_pMqttObject != nullptr) m_pMqttObject->Release();
    m_pUdpPort = nullptr;
    m_pUdpObject = nullptr;
    m_pMqtt = nullptr;
    m_pMqttObject = nullptr;
    if (m_pSysServices != nullptr) m_pSysServices->Release();
    if (m_pRouter != nullptr) m_pRouter->Release();
    m_pSysServices = nullptr;
    m_pRouter = nullptr;
    DestroyContainers();
    MxIgnore(Port().Withdraw(), "teardown: nothing left to undo");
    MxIgnore(CMxDeviceObject::OnPreopToInit(), "the base's teardown cannot fail");
  }
  return r;
}

MxResult COpcUaPubSubDevice::OnPreopToSafeop(const uint8_t* params, uint32_t paramsSize) {
  // The parameter list is applied first; a refusal leaves every transport and provider in PREOP.
  MxResult r = ApplyParameterList(params, paramsSize);
  if (MxFailed(r)) return r;
  IMxReadiness* ready = nullptr;
  // A ready readiness object makes the device skip its IO callback and use the default task for
  // both callers; otherwise mode 2 takes its cyclic caller from the IO caller.
  if (MxSucceeded(ObjectServer()->GetObject(kMxReadinessOid, MxIids::Readiness, reinterpret_cast<void**>(&ready))) &&
      ready != nullptr && MxSucceeded(ready->IsReady())) {
    m_bIoNotRegistered = 1;
    m_nIoCallerOid = kMxDefaultTaskOid;
    m_nCyclicCallerOid = kMxDefaultTaskOid;
  } else {
    m_bIoNotRegistered = 0;
    if (m_nMode == 2) m_nCyclicCallerOid = IoCallerOid();
  }
  if (ready != nullptr) ready->Release();
  // UDP moves first; the MQTT client and providers follow only if it succeeds, and a provider
  // refusal makes the step fail.
  if (m_pUdpObject != nullptr) r = m_pUdpObject->SetObjState(kMxStateSafeop, ObjectServer(), nullptr, 0);
  if (MxSucceeded(r)) {
    SetMqttClientState(kMxStateSafeop);
    r = SetProvidersState(kMxStateSafeop);
  }
  // On failure everything is moved back to PREOP, including parts that had not left it.
  if (MxFailed(r)) {
    SetMqttClientState(kMxStatePreop);
    MxIgnore(SetProvidersState(kMxStatePreop), "a provider that refuses is logged and unregistered");
    SetUdpState(kMxStatePreop);
  }
  return r;
}

MxResult COpcUaPubSubDevice::AllocImages() {
  if (m_nImageOid == 0) return MX_OK;
  MxResult r = ObjectServer()->GetObject(m_nImageOid, MxIids::ProcessImage, reinterpret_cast<void**>(&m_pImage));
  if (MxFailed(r)) return r;
  if (MxFailed(m_pImage->QueryInterface(MxIids::ProcessImageIo, reinterpret_cast<void**>(&m_pImageIo))))
    m_pImageIo = nullptr;
  // Each size entry is 8 bytes with the size in its upper 4 bytes; indexes past m_nImageSizes read
  // as 0.
  auto entry = [this](uint32_t i) -> uint32_t { return i < m_nImageSizes ? HopGetU32(m_pImageSizes + 8ull * i + 4) : 0; };
  uint64_t inSize = entry(0), outSize = entry(1);
  if (m_bCombined) {
    // The sum is done in 64 bits so it cannot wrap, e.g. 0xFFFFFFF0 + 0x20 gives 0x100000010,
    // which the next line rejects with MX_E_SIZE.
    inSize = uint64_t(entry(0)) + entry(1);
    outSize = entry(2);
  }
  if (inSize > UINT32_MAX) return MX_E_SIZE;
  // A zero size allocates no area and leaves the pointer null; the third argument separates the
  // input area (0) from the output area (1).
  if (inSize != 0) r = m_pImage->AllocArea(static_cast<uint32_t>(inSize), 0, 0, &m_pInput);
  if (MxSucceeded(r) && outSize != 0) r = m_pImage->AllocArea(static_cast<uint32_t>(outSize), 0, 1, &m_pOutput);
  if (MxFailed(r)) return r;
  if (m_pInput != nullptr) {
    // Status word and net id, as far as the area holds them.
    uint8_t head[8] = {};
    std::memcpy(head + 2, m_netId, 6);
    // An input area of 5 bytes gets the zero status word and only the first three net id bytes;
    // m_pStatus is set only when both status bytes fit.
    const uint32_t n = inSize < 8 ? static_cast<uint32_t>(inSize) : 8;
    std::memcpy(m_pInput, head, n);
    if (inSize >= 2) m_pStatus = m_pInput;
  }
  // The extra object is only fetched in combined mode, and its absence is not an error.
  if (m_bCombined &&
      MxFailed(ObjectServer()->GetObject(m_nImageOid + 2, kAuxObjectIid, reinterpret_cast<void**>(&m_pAuxObject))))
    m_pAuxObject = nullptr;
  return MX_OK;
}

void COpcUaPubSubDevice::FreeImages() {
  if (m_pImage != nullptr) {
    // Areas are freed through m_pImage, so this must come before the image reference is released
    // below.
    if (m_pInput != nullptr) MxIgnore(m_pImage->FreeArea(m_pInput), "teardown: nothing left to undo");
    if (m_pOutput != nullptr) MxIgnore(m_pImage->FreeArea(m_pOutput), "teardown: nothing left to undo");
  }
  m_pInput = m_pOutput = nullptr;
  m_pStatus = nullptr;
  if (m_pAuxObject != nullptr) m_pAuxObject->Release();
  if (m_pImageIo != nullptr) m_pImageIo->Release();
  if (m_pImage != nullptr) m_pImage->Release();
  m_pAuxObject = nullptr;
  m_pImageIo = nullptr;
  m_pImage = nullptr;
}

void COpcUaPubSubDevice::ReleaseOpResources() {
  // These undo OnSafeopToOp's registrations, images, network task and port in one place, shared by
  // its failure path and by OnOpToSafeop.
  UnregisterCallback(&m_ioReg);
  UnregisterCallback(&m_cycReg);
  FreeImages();
  if (m_pNetTask != nullptr) {
    MxIgnore(m_pNetTask->UnregisterCallback(m_nNetTaskCookie), "teardown: nothing left to undo");
    m_pNetTask->Release();
    m_pNetTask = nullptr;
  }
  // The port is closed only when OpenDeviceUdpPort marked it open; the flag is then cleared, so a
  // second call does nothing.
  if (m_pUdpPort != nullptr && m_bUdpPortOpen)
    MxIgnore(m_pUdpPort->ClosePort(m_nUdpPort), "teardown: nothing left to undo");
  m_bUdpPortOpen = 0;
}

// The device's own UDP port and the link reports of its network task. A port another
// socket holds leaves the device without it (connections with ports of their own go on),
// with a line that says so.
void COpcUaPubSubDevice::OpenDeviceUdpPort() {
  if (m_pUdpPort == nullptr) return;
  const MxResult r = m_pUdpPort->OpenPort(m_nUdpPort, static_cast<IMxUdpReceiveCallback*>(this));
  if (MxFailed(r)) {
    Log(OpcUaPsLog::Error, this, "Could not open the device's UDP port %u (%s), it may be held by another socket: nothing is received on it.",
        static_cast<unsigned>(m_nUdpPort), MxResultText(r).text);
    // Releasing the interface here means neither ReleaseOpResources nor OnPreopToInit tries to
    // close or release it again; the device stays without a port until the transports are created
    // anew.
    m_pUdpPort->Release();
    m_pUdpPort = nullptr;
    return;
  }
  m_bUdpPortOpen = 1;
  // Link reports are requested only after the port opened and only when a task object id is set; a
  // refusal just warns.
  if (m_nTaskOid == 0) return;
  if (MxFailed(ObjectServer()->GetObject(m_nTaskOid, MxIids::NetworkTask, reinterpret_cast<void**>(&m_pNetTask))) ||
      m_pNetTask == nullptr) {
    m_pNetTask = nullptr;
    return;
  }
  const MxResult c = m_pNetTask->RegisterCallback(static_cast<IMxNetworkTaskCallback*>(this), &m_nNetTaskCookie);
  if (MxFailed(c)) {
    Log(OpcUaPsLog::Warning, this, "The network task %u refused the link reports (%s): the status word shows no link.",
        m_nTaskOid, MxResultText(c).text);
    m_pNetTask->Release();
    m_pNetTask = nullptr;
  }
}

MxResult COpcUaPubSubDevice::OnSafeopToOp() {
  MxResult r = MX_OK;
  // udpOp records whether UDP reached OP, so the rollback only moves it back to SAFEOP when it
  // actually left.
  bool udpOp = false;
  if (m_pUdpObject != nullptr) {
    r = m_pUdpObject->SetObjState(kMxStateOp, ObjectServer(), nullptr, 0);
    udpOp = MxSucceeded(r);
  }
  if (MxSucceeded(r)) {
    // Provider and MQTT refusals do not fail OP; only UDP, image allocation and callback
    // registration do.
    MxIgnore(SetProvidersState(kMxStateOp), "a provider that refuses is logged and unregistered");
    SetMqttClientState(kMxStateOp);
    OpenDeviceUdpPort();
  }
  if (MxSucceeded(r)) r = AllocImages();
  if (MxSucceeded(r) && !m_bIoNotRegistered)
    r = RegisterIoCallback(IoCallerOid(), static_cast<IMxIoCallback*>(this), &m_ioReg);
  // A cyclic caller id of 0 means no cyclic callback is registered.
  if (MxSucceeded(r) && m_nCyclicCallerOid != 0)
    r = RegisterCyclicCallback(m_nCyclicCallerOid, static_cast<IMxCyclicCallback*>(this), &m_cycReg);
  if (MxFailed(r)) {
    ReleaseOpResources();
    MxIgnore(SetProvidersState(kMxStateSafeop), "a provider that refuses is logged and unregistered");
    SetMqttClientState(kMxStateSafeop);
    if (udpOp) SetUdpState(kMxStateSafeop);
    return r;
  }
  // Cleared both on entering and on leaving OP.
  m_bChildCycle = 0;
  return MX_OK;
}

MxResult COpcUaPubSubDevice::OnOpToSafeop(uint32_t, IMxObjectServer*, const uint8_t*, uint32_t) {
  // After the OP resources are freed, providers, MQTT client and UDP return to SAFEOP, and the
  // MQTT store and namespace table are freed; this step always reports success.
  ReleaseOpResources();
  MxIgnore(SetProvidersState(kMxStateSafeop), "a provider that refuses is logged and unregistered");
  SetMqttClientState(kMxStateSafeop);
  SetUdpState(kMxStateSafeop);
  FreeMqttStore();
  ModuleMemFree(m_pNsTable);
  m_pNsTable = nullptr;
  m_nNsTable = 0;
  m_bChildCycle = 0;
  return MX_OK;
}

MxResult COpcUaPubSubDevice::OnSafeopToPreop() {
  // CycleCommands runs before the transports leave SAFEOP.
  CycleCommands();
  MxIgnore(SetProvidersState(kMxStatePreop), "a provider that refuses is logged and unregistered");
  SetMqttClientState(kMxStatePreop);
  SetUdpState(kMxStatePreop);
  return MX_OK;
}

MxResult COpcUaPubSubDevice::OnPreopToInit() {
  // Mirrors the failure path of OnInitToPreop: services and router are dropped, providers, MQTT
  // and UDP go to INIT and are released, then containers and port go. The base step comes last and
  // its result is returned.
  if (m_pSysServices != nullptr) m_pSysServices->Release();
  if (m_pRouter != nullptr) m_pRouter->Release();
  m_pSysServices = nullptr;
  m_pRouter = nullptr;
  MxIgnore(SetProvidersState(kMxStateInit), "a provider that refuses is logged and unregistered");
  SetMqttClientState(kMxStateInit);
  SetUdpState(kMxStateInit);
  if (m_pUdpPort != nullptr) m_pUdpPort->Release();
  if (m_pUdpPoll != nullptr) m_pUdpPoll->Release();
  m_pUdpPoll = nullptr;
  if (m_pUdpObject != nullptr) m_pUdpObject->Release();
  if (m_pMqtt != nullptr) m_pMqtt->Release();
  if (m_pMqttObject != nullptr) m_pMqttObject->Release();
  m_pUdpPort = nullptr;
  m_pUdpObject = nullptr;
  m_pMqtt = nullptr;
  m_pMqttObject = nullptr;
  DestroyContainers();
  MxIgnore(Port().Withdraw(), "teardown: nothing left to undo");
  return CMxDeviceObject::OnPreopToInit();
}
