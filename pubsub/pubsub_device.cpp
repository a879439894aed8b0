// The PubSub device: construction, interfaces, registries and the services that its
// children use.
#include "pubsub/pubsub_device.h"

#include <cstring>

#include "module/base/mx_format.h"
#include "pubsub/opcua_provider.h"
#include "pubsub/symbol_type_desc.h"

namespace {
// Bucket count of every PubSub registry.
constexpr uint32_t kBuckets = 97;

// A name of the device's name map with its value; the map keys by the entry's own text.
class NameEntry final : public IMxBase, public MxHeapObject {
 public:
  // Makes an entry with one reference, held by the caller; the name is copied into module memory.
  static NameEntry* Make(const char* name, uint64_t value) {
    const size_t n = std::strlen(name);
    auto* e = new (std::nothrow) NameEntry();
    if (e == nullptr) return nullptr;
    e->m_name = static_cast<char*>(ModuleMemAlloc(n + 1));
    if (e->m_name == nullptr) {
      delete e;
      return nullptr;
    }
    std::memcpy(e->m_name, name, n + 1);
    e->m_length = static_cast<uint32_t>(n);
    e->value = value;
    return e;
  }
  uint32_t AddRef() override { return ++m_refs; }
  // The entry offers no interface beyond IMxBase.
  MxResult QueryInterface(const MxGuid&, void** out) override {
    *out = nullptr;
    return MX_E_NOINTERFACE;
  }
  // The last Release deletes the entry together with its name copy.
  uint32_t Release() override {
    const uint32_t r = --m_refs;
    if (r == 0) delete this;
    return r;
  }
  // Keyed by the entry's own copy of the name, so the key lives exactly as long as the entry.
  HashMapKey Key() const { return HashMapKey::Make(m_name, m_length); }
  uint64_t value = 0;

 private:
  NameEntry() = default;
  ~NameEntry() { ModuleMemFree(m_name); }
  char* m_name = nullptr;
  uint32_t m_length = 0;
  std::atomic<uint32_t> m_refs{1};
};

const char* DataSetName(IOpcUaDataSet* ds) { return ds != nullptr ? ds->GetName() : nullptr; }
}  // namespace

COpcUaPubSubDevice::COpcUaPubSubDevice() : CMxDeviceObject(MxClsid(0x0313007E)) {
  m_mqttRetry.period = 5000000;
}

// The containers (queued commands, children, providers and pending creations) are emptied before
// the arrays and transport objects are released.
COpcUaPubSubDevice::~COpcUaPubSubDevice() {
  FreeMqttStore();
  DestroyContainers();
  ModuleMemFree(m_pImageSizes);
  ModuleMemFree(m_pProviderList);
  ModuleMemFree(m_pNsTable);
  ModuleMemFree(m_pDeleteIds);
  ModuleMemFree(m_pLoadCreated);
  FreePlan();
  MxDelete(m_pConfig);
  MxDelete(m_pLoading);
  if (m_pMqtt != nullptr) m_pMqtt->Release();
  if (m_pMqttObject != nullptr) m_pMqttObject->Release();
  if (m_pUdpPort != nullptr) m_pUdpPort->Release();
  if (m_pUdpPoll != nullptr) m_pUdpPoll->Release();
  if (m_pUdpObject != nullptr) m_pUdpObject->Release();
}

// Interfaces the device implements set *out and fall through to the single AddRef at the end. The
// MQTT client and UDP interfaces are answered by their own objects, whose result is returned as
// is. m_tools answers the rest, also without that AddRef.
MxResult COpcUaPubSubDevice::QueryInterfaceEx(const MxGuid& iid, void** out) {
  *out = nullptr;
  if (iid == MxIids::CyclicCallback) {
    *out = static_cast<IMxCyclicCallback*>(this);
  } else if (iid == MxIids::IoCallback) {
    *out = static_cast<IMxIoCallback*>(this);
  } else if (iid == MxIids::NetworkTaskCallback) {
    *out = static_cast<IMxNetworkTaskCallback*>(this);
  } else if (iid == OpcUaPsIids::Device) {
    *out = static_cast<IOpcUaPubSubDevice*>(this);
  } else if (iid == OpcUaPsIids::Provider) {
    *out = static_cast<IOpcUaProvider*>(this);
  } else if (iid == OpcUaPsTransport::UdpReceiveIid) {
    *out = static_cast<IMxUdpReceiveCallback*>(this);
  } else if (iid == OpcUaPsTransport::MqttCallbackIid) {
    *out = static_cast<IMqttClientCallback*>(this);
  } else if (iid == MxIids::ProcessImage) {
    *out = static_cast<IMxProcessImage*>(this);
  } else if (iid == MxIids::DeferredCallback) {
    *out = static_cast<IMxDeferredCallback*>(this);
  } else if (iid == OpcUaPsTransport::MqttClientIid) {
    return m_pMqtt != nullptr ? m_pMqtt->QueryInterface(iid, out) : MX_E_NOINTERFACE;
  } else if (iid == OpcUaPsTransport::UdpPortIid || iid == OpcUaPsTransport::UdpEndpointIid) {
    return m_pUdpObject != nullptr ? m_pUdpObject->QueryInterface(iid, out) : MX_E_NOINTERFACE;
  } else if (m_tools.Query(iid, out)) {
    return MX_OK;
  } else {
    return MX_E_NOINTERFACE;
  }
  AddRef();
  return MX_OK;
}

// ---- containers ------------------------------------------------------------------------

MxResult COpcUaPubSubDevice::CreateContainers() {
  // Drops any earlier containers first, so a second call builds a fresh set. Afterwards either all
  // seven exist and are valid, or none remain.
  DestroyContainers();
  // Capacities: 255 children, 20 security groups, 20 providers and 1000 names.
  m_pChildren = MxNew<HashMapU32>(255u, kBuckets);
  m_pDataSets = MxNew<HashMap>(255u, kBuckets);
  m_pSecurityGroups = MxNew<HashMap>(20u, kBuckets);
  m_pCommands = MxNew<PtrRingQueue>(static_cast<int32_t>(kPubSubCommandQueueSize));
  m_pProviders = MxNew<HashMapU32>(20u, kBuckets);
  m_pPending = MxNew<HashMapU32>(kPubSubPendingCreations, kBuckets);
  m_pNames = MxNew<HashMap>(1000u, kBuckets);
  const bool ok = m_pChildren != nullptr && m_pChildren->IsValid() && m_pDataSets != nullptr &&
                  m_pDataSets->IsValid() && m_pSecurityGroups != nullptr && m_pSecurityGroups->IsValid() &&
                  m_pCommands != nullptr && m_pCommands->IsValid() && m_pProviders != nullptr &&
                  m_pProviders->IsValid() && m_pPending != nullptr && m_pPending->IsValid() &&
                  m_pNames != nullptr && m_pNames->IsValid();
  if (!ok) {
    DestroyContainers();
    return MX_E_NO_MEMORY;
  }
  return MX_OK;
}

void COpcUaPubSubDevice::DestroyContainers() {
  // Commands still queued are answered nowhere: they are freed with the queue.
  if (m_pCommands != nullptr) {
    void* item = nullptr;
    while (m_pCommands->Pop(&item)) Port().FreeCmd(static_cast<uint8_t*>(item));
  }
  if (m_pChildren != nullptr) {
    uint32_t key = 0;
    void* value = nullptr;
    // Entries are taken from the front one by one; each child gives back the reference
    // RegisterChild took.
    while (m_pChildren->First(&key, &value)) {
      m_pChildren->Remove(key);
      static_cast<IOpcUaPubSubBox*>(value)->Release();
    }
  }
  if (m_pProviders != nullptr) {
    uint32_t key = 0;
    void* value = nullptr;
    while (m_pProviders->First(&key, &value)) {
      m_pProviders->Remove(key);
      static_cast<IOpcUaProvider*>(value)->Release();
    }
  }
  if (m_pPending != nullptr) {
    uint32_t key = 0;
    void* value = nullptr;
    while (m_pPending->First(&key, &value)) {
      m_pPending->Remove(key);
      // Values of pending creations are module memory.
      ModuleMemFree(value);
    }
  }
  MxDelete(m_pChildren);
  MxDelete(m_pDataSets);
  MxDelete(m_pSecurityGroups);
  MxDelete(m_pCommands);
  MxDelete(m_pProviders);
  MxDelete(m_pPending);
  MxDelete(m_pNames);
  m_pChildren = nullptr;
  m_pDataSets = nullptr;
  m_pSecurityGroups = nullptr;
  m_pCommands = nullptr;
  m_pProviders = nullptr;
  m_pPending = nullptr;
  m_pNames = nullptr;
}

// ---- children ------------------------------------------------------------------------------

MxResult COpcUaPubSubDevice::NextFreePort(uint16_t* port) {
  if (port == nullptr) return MX_E_POINTER;
  if (m_pChildren == nullptr) return MX_E_INVALID_STATE;
  // 255 children at most, so a free port lies within the first 256 values.
  for (uint32_t p = kPubSubFirstChildPort; p <= 0xFFFF; ++p) {
    // Returns the lowest unused port from kPubSubFirstChildPort upward; for example, with the
    // first two ports taken it returns the third.
    if (!m_pChildren->Contains(p)) {
      *port = static_cast<uint16_t>(p);
      return MX_OK;
    }
  }
  return MxModuleError(LnkErr::NoMoreHandles);
}

// Stores the child under its port with a reference of its own. A security group is entered by name
// first so that GetSecurityGroup finds it, and a failed port insert removes that name again.
MxResult COpcUaPubSubDevice::RegisterChild(uint16_t port, IOpcUaPubSubBox* child) {
  if (m_pChildren == nullptr) return MX_E_INVALID_STATE;
  if (child == nullptr) return MX_E_INVALID_PARAM;
  const uint32_t kind = child->GetKind();
  if (kind == OpcUaPsKind::SecurityGroup) {
    IOpcUaSecurityGroup* g = nullptr;
    if (MxFailed(child->QueryInterface(OpcUaPsIids::SecurityGroup, reinterpret_cast<void**>(&g))) || g == nullptr)
      return MX_E_DATA_INVALID;
    const char* name = g->GetSecurityGroupName();
    // A null name or a refused insert refuses the group.
    const bool ok = name != nullptr && m_pSecurityGroups->Insert(HashMapKey::FromText(name), g);
    g->Release();
    if (!ok) return MxModuleError(LnkErr::NoMoreHandles);
  }
  // This reference is given back in UnregisterChild or DestroyContainers.
  child->AddRef();
  void* old = nullptr;
  const bool had = m_pChildren->Find(port, &old);
  if (!m_pChildren->Insert(port, child)) {
    child->Release();
    if (kind == OpcUaPsKind::SecurityGroup) {
      // Not half registered: the name entry goes again.
      IOpcUaSecurityGroup* g = nullptr;
      if (MxSucceeded(child->QueryInterface(OpcUaPsIids::SecurityGroup, reinterpret_cast<void**>(&g))) && g != nullptr) {
        if (g->GetSecurityGroupName() != nullptr)
          MxIgnore(m_pSecurityGroups->RemoveByName(HashMapKey::FromText(g->GetSecurityGroupName())),
                   "teardown: nothing left to undo");
        g->Release();
      }
    }
    return MxModuleError(LnkErr::General);
  }
  // If the port already held a box, the new child now takes its place and the old box's reference
  // is given back.
  if (had && old != nullptr) static_cast<IOpcUaPubSubBox*>(old)->Release();
  // A connection's own UDP port is the subscriber's to open (with the device's receive
  // callback) once it starts: one that cannot open fails that connection alone, and a
  // publisher never binds the port it sends to.
  return MX_OK;
}

// Reverses RegisterChild: a security group leaves the name map first, then the port entry goes
// only if it holds this very child.
MxResult COpcUaPubSubDevice::UnregisterChild(uint16_t port, IOpcUaPubSubBox* child) {
  if (m_pChildren == nullptr) return MX_E_INVALID_STATE;
  if (child == nullptr) return MX_E_INVALID_PARAM;
  if (child->GetKind() == OpcUaPsKind::SecurityGroup) {
    IOpcUaSecurityGroup* g = nullptr;
    if (MxFailed(child->QueryInterface(OpcUaPsIids::SecurityGroup, reinterpret_cast<void**>(&g))) || g == nullptr)
      return MX_E_DATA_INVALID;
    const char* name = g->GetSecurityGroupName();
    const MxResult r = name != nullptr ? m_pSecurityGroups->RemoveByName(HashMapKey::FromText(name)) : MX_E_FAIL;
    g->Release();
    if (MxFailed(r)) return MxModuleError(LnkErr::NoMoreHandles);
  }
  void* value = nullptr;
  if (!m_pChildren->Find(port, &value) || value != child) {
    // A security group is found by name; its port entry may be gone already.
    if (child->GetKind() == OpcUaPsKind::SecurityGroup) return MX_OK;
    return MxModuleError(LnkErr::General);
  }
  m_pChildren->Remove(port);
  child->Release();
  return MX_OK;
}

// Data sets are keyed by name, and a second data set with a name already present is refused. No
// reference is taken here.
MxResult COpcUaPubSubDevice::RegisterDataSet(IOpcUaDataSet* dataSet) {
  if (dataSet == nullptr) return MX_E_INVALID_PARAM;
  if (m_pDataSets == nullptr) return MX_E_INVALID_STATE;
  const char* name = DataSetName(dataSet);
  // A data set without a name is refused.
  if (name == nullptr) return MX_E_CRYPTO;
  const HashMapKey key = HashMapKey::FromText(name);
  if (m_pDataSets->Contains(key)) return MxModuleError(LnkErr::AlreadyPresent);
  if (!m_pDataSets->Insert(key, dataSet)) return MxModuleError(LnkErr::NoMoreHandles);
  return MX_OK;
}

MxResult COpcUaPubSubDevice::UnregisterDataSet(IOpcUaDataSet* dataSet) {
  if (dataSet == nullptr) return MX_E_INVALID_PARAM;
  if (m_pDataSets == nullptr) return MxModuleError(LnkErr::General);
  const char* name = DataSetName(dataSet);
  if (name == nullptr) return MxModuleError(LnkErr::General);
  return MxFailed(m_pDataSets->RemoveByName(HashMapKey::FromText(name))) ? MxModuleError(LnkErr::General) : MX_OK;
}

// Allows one provider per namespace index; the map's reference is given back by UnregisterProvider
// or DestroyContainers.
MxResult COpcUaPubSubDevice::RegisterProvider(IOpcUaProvider* provider) {
  if (provider == nullptr) return MX_E_INVALID_PARAM;
  if (m_pProviders == nullptr) return MX_E_INVALID_STATE;
  const uint16_t ns = provider->GetNamespaceIndex();
  if (m_pProviders->Contains(ns)) {
    Log(OpcUaPsLog::Error, this, "Provider for namespace %d already registered.", ns);
    return MxModuleError(LnkErr::AlreadyPresent);
  }
  provider->AddRef();
  if (!m_pProviders->Insert(ns, static_cast<IOpcUaProvider*>(provider))) {
    provider->Release();
    return MxModuleError(LnkErr::NoMoreHandles);
  }
  return MX_OK;
}

MxResult COpcUaPubSubDevice::UnregisterProvider(uint16_t namespaceIndex) {
  void* value = nullptr;
  if (m_pProviders == nullptr || !m_pProviders->Remove(namespaceIndex, &value)) return MX_E_NOT_FOUND;
  static_cast<IOpcUaProvider*>(value)->Release();
  return MX_OK;
}

// Returns the namespace's provider with a reference for the caller. Indexes 1 to m_nNsTable are
// first mapped through m_pNsTable: with the table {5, 7}, index 2 looks up 7, while indexes 0 and
// 3 are used as they are.
IOpcUaProvider* COpcUaPubSubDevice::GetProvider(uint16_t namespaceIndex) {
  if (m_pProviders == nullptr) return nullptr;
  uint32_t ns = namespaceIndex;
  if (ns >= 1 && ns - 1 < m_nNsTable && m_pNsTable != nullptr) ns = m_pNsTable[ns - 1];
  IOpcUaProvider* p = nullptr;
  m_pProviders->Lock();
  void* value = nullptr;
  uint32_t key = 0;
  // A locked scan of all entries, compared key by key.
  for (bool more = m_pProviders->FirstLocked(&key, &value); more; more = m_pProviders->NextLocked(&key, &value)) {
    if (key == ns) {
      p = static_cast<IOpcUaProvider*>(value);
      p->AddRef();
      break;
    }
  }
  m_pProviders->Unlock();
  return p;
}

IOpcUaDataSet* COpcUaPubSubDevice::GetDataSet(const char* name) {
  if (m_pDataSets == nullptr || name == nullptr) return nullptr;
  return static_cast<IOpcUaDataSet*>(m_pDataSets->FindByName(HashMapKey::FromText(name)));
}

// The result carries a reference from FindByName that the caller releases, as GroupKeySettings
// does.
IOpcUaSecurityGroup* COpcUaPubSubDevice::GetSecurityGroup(const char* name) {
  if (m_pSecurityGroups == nullptr || name == nullptr) return nullptr;
  return static_cast<IOpcUaSecurityGroup*>(m_pSecurityGroups->FindByName(HashMapKey::FromText(name)));
}

// Prefixes the caller's object name, empty without a caller, and cuts the text at 511 characters.
// Info maps to the info level, Warning to detail, and every other level to error.
void COpcUaPubSubDevice::Log(uint32_t level, IMxObject* caller, const char* format, ...) {
  IMxObjectServer* server = ObjectServer();
  if (server == nullptr || format == nullptr) return;
  char name[128] = {};
  if (caller != nullptr) MxIgnore(caller->GetObjectName(name, sizeof(name)), "the buffer starts empty and stays so");
  char text[512];
  va_list a;
  va_start(a, format);
  MxVsnprintf(text, sizeof(text), format, a);
  va_end(a);
  const uint32_t mxLevel = level == OpcUaPsLog::Info ? kMxLogInfo : level == OpcUaPsLog::Warning ? kMxLogDetail : kMxLogError;
  MxIgnore(server->Log(mxLevel, "%s: %s", name, text), "nowhere else to log to");
}

// Reads the time from system services when present, else from the OS clock. milliseconds is the
// low 32 bits of the time modulo 1000; for example, t = 12345 gives 345.
void COpcUaPubSubDevice::GetTime(int64_t* time, uint16_t* milliseconds) {
  int64_t t = 0;
  if (m_pSysServices != nullptr)
    MxIgnore(m_pSysServices->GetCurrentTime(&t), "outputs preset: time 0");
  else
    OsQuerySystemTime(&t);
  if (time != nullptr) *time = t;
  if (milliseconds != nullptr) *milliseconds = static_cast<uint16_t>(static_cast<uint32_t>(t) % 1000u);
}

bool COpcUaPubSubDevice::IsTransportReady(uint32_t messageKind) {
  // Message kinds 1 and 2 wait for the MQTT connection; any other kind is always ready.
  if (messageKind == 1 || messageKind == 2) return m_bMqttConnected != 0;
  return true;
}

// Hands out the device's own buffer, not a copy.
MxResult COpcUaPubSubDevice::GetSyncBlock(const uint8_t** block) {
  if (block == nullptr) return MX_E_POINTER;
  *block = m_syncBlock;
  return MX_OK;
}

MxResult COpcUaPubSubDevice::GetNamespaceArray(IOpcUaNamespaceVisitor* visitor) {
  if (visitor == nullptr) return MX_E_POINTER;
  visitor->Visit(m_namespaces.Data(), m_namespaces.Count());
  return MX_OK;
}

// Copies the device's six-byte net id.
MxResult COpcUaPubSubDevice::GetNetId(uint8_t netId[6]) {
  if (netId == nullptr) return MX_E_POINTER;
  std::memcpy(netId, m_netId, 6);
  return MX_OK;
}

// ---- image areas of the children ------------------------------------------------------------

MxResult COpcUaPubSubDevice::AllocArea(uint32_t size, uint32_t word, uint32_t areaId, uint8_t** area) {
  // Image areas come from m_pImage; until it exists, each of these calls fails with
  // MX_E_INVALID_STATE.
  if (m_pImage == nullptr) return MX_E_INVALID_STATE;
  return m_pImage->AllocArea(size, word, areaId, area);
}

MxResult COpcUaPubSubDevice::FreeArea(uint8_t* area) {
  if (m_pImage == nullptr) return MX_E_INVALID_STATE;
  return m_pImage->FreeArea(area);
}

MxResult COpcUaPubSubDevice::GetAreaSize(uint8_t* area, uint32_t* size) {
  if (m_pImage == nullptr) return MX_E_INVALID_STATE;
  return m_pImage->GetAreaSize(area, size);
}

// ---- own namespace provision ---------------------------------------------------------------

MxResult COpcUaPubSubDevice::GetTypeDesc(const void* fieldNode, OpcUaFieldTypeDesc* desc) {
  // Served through the auxiliary object of the combined image mode only. The device
  // offers no lookup of named types: a structure keeps the data type it has.
  if (m_pAuxObject == nullptr) return MX_E_INVALID_PARAM;
  // Room for a symbol name of the maximum length plus its terminator.
  char name[kLnkMaxSymbolName + 1];
  if (!OpcUaNodeSymbolName(static_cast<const OpcUaNodeId*>(fieldNode), name, sizeof(name)))
    return MX_E_INVALID_PARAM;
  return SymbolToTypeDesc(static_cast<IMxSymbolServer*>(m_pAuxObject), nullptr, name, desc, nullptr);
}

// Handles go back to the auxiliary object; handle 0 is refused.
MxResult COpcUaPubSubDevice::ReleaseSymbolHandle(uint32_t handle, uint32_t, uint32_t) {
  if (m_pAuxObject == nullptr) return MX_E_NOT_INITIALISED;
  if (handle == 0) return MX_E_CRYPTO;
  return static_cast<IMxSymbolServer*>(m_pAuxObject)->ReleaseHandle(handle);
}

// Finds or adds a name and points *entry at its stored value. On entry **entry is the value for a
// new name; a name already present keeps its value, and *entry then points to it.
MxResult COpcUaPubSubDevice::EnterName(const char* name, uint64_t** entry) {
  if (name == nullptr || entry == nullptr || *entry == nullptr) return MX_E_POINTER;
  if (m_pNames == nullptr) return MX_E_INVALID_STATE;
  const HashMapKey key = HashMapKey::FromText(name);
  IMxBase* found = m_pNames->FindByName(key);
  if (found != nullptr) {
    *entry = &static_cast<NameEntry*>(found)->value;
    found->Release();  // the map keeps its own reference
    return MX_OK;
  }
  NameEntry* e = NameEntry::Make(name, **entry);
  if (e == nullptr) return MX_E_NO_MEMORY;
  const bool ok = m_pNames->Insert(e->Key(), e);
  // Drops the creation reference; the map's reference keeps the entry, and with it *entry, valid.
  e->Release();
  if (!ok) return MxModuleError(LnkErr::NoMoreHandles);
  *entry = &e->value;
  return MX_OK;
}

MxResult COpcUaPubSubDevice::RemoveName(const char* name) {
  if (name == nullptr) return MX_E_POINTER;
  if (m_pNames == nullptr) return MX_E_NOT_FOUND;
  return MxFailed(m_pNames->RemoveByName(HashMapKey::FromText(name))) ? MX_E_NOT_FOUND : MX_OK;
}

// Copies the value out and releases the reference FindByName took.
MxResult COpcUaPubSubDevice::FindName(const char* name, uint64_t* value) {
  if (name == nullptr || value == nullptr) return MX_E_POINTER;
  if (m_pNames == nullptr) return MX_E_NOT_FOUND;
  IMxBase* found = m_pNames->FindByName(HashMapKey::FromText(name));
  if (found == nullptr) return MX_E_NOT_FOUND;
  *value = static_cast<NameEntry*>(found)->value;
  found->Release();
  return MX_OK;
}

// Creates the device and returns the interface that iid asks for. The temporary AddRef keeps the
// object alive across QueryInterface, and the Release balances it, so the caller holds only the
// reference QueryInterface gave.
MxResult CreateOpcUaPubSubDevice(const MxGuid&, const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  auto* dev = new (std::nothrow) COpcUaPubSubDevice();
  if (dev == nullptr) return MX_E_NO_MEMORY;
  dev->AddRef();
  const MxResult r = dev->QueryInterface(iid, out);
  dev->Release();
  return r;
}
