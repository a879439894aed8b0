#include "client/opcua_client.h"

#include <cstdarg>
#include <cstring>

#include "client/opcua_node_common.h"
#include "module/messaging/hop_addr.h"
#include "module/messaging/lnk_log.h"

using opcua_item::GetCopy;
using opcua_item::SetScalar;
using opcua_item::SetTextParam;

namespace {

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

inline uint32_t Rd32(const uint8_t* p) { return HopGetU32(p); }
inline void Wr32(uint8_t* p, uint32_t v) { HopPutU32(p, v); }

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
uint32_t ClampMs(uint64_t ms) { return ms > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(ms); }

// Length of a node-id block that lies within size bytes; 0 when it does not.
uint32_t NodeIdBlockLength(const uint8_t* block, uint64_t size) {
  if (block == nullptr || size < kNodeIdBlockHead) return 0;
  const uint64_t n = kNodeIdBlockHead + static_cast<uint64_t>(Rd32(block + 8));
  return n <= size ? static_cast<uint32_t>(n) : 0;
}

}  // namespace

MxResult CreateOpcUaClient(const MxGuid& classId, const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  auto* obj = new (std::nothrow) COpcUaClient();
  if (obj == nullptr) return MX_E_NO_MEMORY;
  MxResult r = static_cast<IMxObject*>(obj)->QueryInterface(iid, out);
  if (MxFailed(r)) delete obj;
  return r;
}

COpcUaClient::COpcUaClient() : CMxDeviceObject(MxClsid(0x03130080)) {
  m_latency[3] = 0xFFFFFFFFu;
  m_latency[6] = 0xFFFFFFFFu;
  m_connectTimer.Start(0);
  m_writeTimer.Start(0);
  m_serviceAddr.port = OpcUaSvc::DefaultPort;
}

COpcUaClient::~COpcUaClient() {
  m_names.Destroy();
  FreeRequestQueues();
  FreeNamespaces();
  ModuleMemFree(m_pEndpointUrl);
  ModuleMemFree(m_pUserName);
  ModuleMemFree(m_pPassword);
  ReleaseInterfaces();
}

void COpcUaClient::Log(uint32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LnkLogFmtV(GetLogSink(), level, format, args);
  va_end(args);
}

uint64_t COpcUaClient::Now() {
  int64_t t = 0;
  if (m_pSysServices == nullptr || MxFailed(m_pSysServices->GetCurrentTime(&t))) return 0;
  return static_cast<uint64_t>(t);
}

// ---- interfaces ---------------------------------------------------------------------------

MxResult COpcUaClient::QueryInterfaceEx(const MxGuid& iid, void** out) {
  *out = nullptr;
  if (iid == OpcUaIids::DeviceBox) {
    *out = static_cast<IOpcUaDeviceBox*>(this);
  } else if (iid == OpcUaIids::ClientDevice) {
    *out = static_cast<IOpcUaClientDevice*>(this);
  } else if (iid == OpcUaIids::NamedItemRegistry) {
    *out = static_cast<INamedItemRegistry*>(this);
  } else if (iid == OpcUaIids::CyclicRegistry) {
    if (m_pParent != nullptr) return m_pParent->QueryInterface(iid, out);
    if (ObjectServer() != nullptr) return ObjectServer()->GetObject(ParentId(), iid, out);
    return MX_E_IF_NOT_SUPPORTED;
  } else {
    return MX_E_IF_NOT_SUPPORTED;
  }
  AddRef();
  return MX_OK;
}

// ---- parameters -----------------------------------------------------------------------------

MxResult COpcUaClient::GetObjPara(uint32_t paramId, uint32_t* length, void** data, uint32_t context) {
  if (context != 0) return kErrGroup;
  if (length == nullptr || data == nullptr) return MX_E_POINTER;
  namespace P = OpcUaClientPid;
  if (paramId >= P::ImageBase) return ImageParameter(paramId, false, length, data, nullptr);
  switch (paramId) {
    case P::EndpointUrl:
      *data = m_pEndpointUrl;
      *length = m_nEndpointUrlLen;
      return MX_OK;
    case P::ReadInterval: return GetCopy(length, data, &m_nReadInterval, 4);
    case P::WriteInterval: return GetCopy(length, data, &m_nWriteInterval, 4);
    case P::NodesPerRequest: return GetCopy(length, data, &m_nNodesPerRequest, 4);
    case P::WriteImmediately: return GetCopy(length, data, &m_bWriteImmediately, 1);
    case P::DiagnosticCounters: return GetCopy(length, data, m_counters, sizeof(m_counters));
    case P::LatencyCounters: return GetCopy(length, data, m_latency, sizeof(m_latency));
    case P::SecurityMode: return GetCopy(length, data, &m_nSecurityMode, 4);
    case P::SecurityPolicy: return GetCopy(length, data, &m_nSecurityPolicy, 4);
    case P::ConnectWord2Low: return GetCopy(length, data, &m_nConnWord2Low, 4);
    case P::SessionKeepAlive: return GetCopy(length, data, &m_nSessionKeepAlive, 4);
    case P::ConnectTimeout: return GetCopy(length, data, &m_nConnectTimeout, 4);
    case P::ConnectWord1High: return GetCopy(length, data, &m_nConnWord1High, 2);
    case P::ConnectWord2High: return GetCopy(length, data, &m_nConnWord2High, 2);
    case P::DevicePort: return GetCopy(length, data, &m_nDevicePort, 2);
    case P::UserTokenType: return GetCopy(length, data, &m_nUserTokenType, 4);
    case P::ServiceNetId: return GetCopy(length, data, m_serviceAddr.netId, 6);
    case P::RuntimeContext: return GetCopy(length, data, m_runtimeContext, kRuntimeContextSize);
    default: return MX_E_PARAM_NOT_SERVED;
  }
}

MxResult COpcUaClient::SetObjPara(uint32_t paramId, uint32_t length, const void* data, uint32_t context) {
  if (context != 0) return kErrGroup;
  namespace P = OpcUaClientPid;
  if (length != 0 && data == nullptr) return MX_E_POINTER;
  const auto* d = static_cast<const uint8_t*>(data);
  if (paramId >= P::ImageBase) return ImageParameter(paramId, true, &length, nullptr, data);
  switch (paramId) {
    case P::EndpointUrl: {
      MxResult r = SetTextParam(&m_pEndpointUrl, &m_nEndpointUrlLen, data, length);
      if (MxFailed(r)) return r;
      if (State() == kMxStateOp) {
        // An empty URI is never requested, so it keeps its index 0.
        for (uint32_t i = 0; i < m_nNamespaces; ++i)
          m_pNamespaces[i].serverIndex = m_pNamespaces[i].length != 0 ? kUnresolved : 0;
        m_bRebuildAfterConnect = 1;
        m_nConnState = OpcUaConn::Reset;
      }
      return MX_OK;
    }
    case P::ReadInterval: return SetScalar(&m_nReadInterval, length, data);
    case P::WriteInterval: return SetScalar(&m_nWriteInterval, length, data);
    case P::RequestListConfig: return SetRequestListConfig(d, length);
    case P::NodesPerRequest: return SetScalar(&m_nNodesPerRequest, length, data);
    case P::NamespaceTable: return SetNamespaceTable(d, length);
    case P::WriteImmediately: return SetScalar(&m_bWriteImmediately, length, data);
    case P::SecurityMode: return SetScalar(&m_nSecurityMode, length, data);
    case P::SecurityPolicy: return SetScalar(&m_nSecurityPolicy, length, data);
    case P::ConnectWord2Low: return SetScalar(&m_nConnWord2Low, length, data);
    case P::SessionKeepAlive: return SetScalar(&m_nSessionKeepAlive, length, data);
    case P::ConnectTimeout: return SetScalar(&m_nConnectTimeout, length, data);
    case P::UserName: return SetTextParam(&m_pUserName, &m_nUserNameLen, data, length);
    case P::Password: return SetTextParam(&m_pPassword, &m_nPasswordLen, data, length);
    case P::ConnectWord1High: return SetScalar(&m_nConnWord1High, length, data);
    case P::ConnectWord2High: return SetScalar(&m_nConnWord2High, length, data);
    case P::DevicePort: return SetScalar(&m_nDevicePort, length, data);
    case P::UpdateMode: return SetUpdateMode(d, length);
    case P::UserTokenType: return SetScalar(&m_nUserTokenType, length, data);
    case P::ServiceNetId:
      if (length != 6) return MX_E_SIZE;
      std::memcpy(m_serviceAddr.netId, d, 6);
      m_bServiceNetIdSet = true;
      return MX_OK;
    case P::RuntimeContext:
      if (length != kRuntimeContextSize) return MX_E_SIZE;
      std::memcpy(m_runtimeContext, d, kRuntimeContextSize);
      return MX_OK;
    default: return (paramId & 0x8000u) ? 1 : MX_E_PARAM_NOT_SERVED;
  }
}

MxResult COpcUaClient::ImageParameter(uint32_t paramId, bool set, uint32_t* length, void** data, const void* in) {
  const uint32_t area = (paramId >> 24) & 0x3F;
  const bool bit = (paramId & 0x40000000u) != 0;
  const uint32_t offset = paramId & 0xFFFFFF;
  uint8_t* p = nullptr;
  if (bit) {
    uint32_t one = 1;
    MxResult r = GetAreaPointer(area, offset / 8, &one, &p, 0);
    if (MxFailed(r)) return r;
    const uint8_t mask = static_cast<uint8_t>(1u << (offset % 8));
    if (set) {
      if (*length < 1) return MX_E_SIZE;
      if (*static_cast<const uint8_t*>(in) != 0)
        *p = static_cast<uint8_t>(*p | mask);
      else
        *p = static_cast<uint8_t>(*p & ~mask);
      return MX_OK;
    }
    if (*length < 1) {
      *length = 1;
      return MX_E_SIZE;
    }
    if (*data == nullptr) return MX_E_POINTER;
    *static_cast<uint8_t*>(*data) = (*p & mask) ? 1 : 0;
    *length = 1;
    return MX_OK;
  }
  uint32_t n = *length;
  if (n == 0) return MX_E_SIZE;
  MxResult r = GetAreaPointer(area, offset, &n, &p, set ? 0 : kAreaClamp);
  if (MxFailed(r)) return r;
  if (set) {
    std::memcpy(p, in, n);
  } else {
    if (*data == nullptr) return MX_E_POINTER;
    std::memcpy(*data, p, n);
    *length = n;
  }
  return MX_OK;
}

MxResult COpcUaClient::GetAreaPointer(uint32_t area, uint32_t offset, uint32_t* length, uint8_t** pointer,
                                      uint32_t flags) {
  if (area == 0) return ::GetAreaPointer(m_pInput, m_nInputSize, offset, length, pointer, flags);
  if (area == 1) return ::GetAreaPointer(m_pOutput, m_nOutputSize, offset, length, pointer, flags);
  return MX_E_INVALID_PARAM;
}

MxResult COpcUaClient::SetRequestListConfig(const uint8_t* d, uint32_t size) {
  if (size < 4) return MX_E_SIZE;
  const uint32_t n = Rd32(d);
  if (m_nReadLists != 0 || m_nWriteLists != 0) FreeLists();
  if (n == 0) return MX_OK;
  if (n > kMaxLists) return MX_E_DATA_INVALID;
  ReadList* lists = AllocZeroed<ReadList>(n);
  if (lists == nullptr) return MX_E_NO_MEMORY;
  uint64_t off = 4;
  MxResult r = MX_OK;
  uint32_t built = 0;
  auto fail = [&](MxResult code) {
    FreeReadListArray(lists, built);
    return code;
  };
  for (uint32_t i = 0; i < n; ++i) {
    ReadList& l = lists[i];
    l.timer.Start(0);
    if (off + 8 > size) return fail(MX_E_SIZE);
    l.ghReadLength = Rd32(d + off);
    l.ghBodyLength = Rd32(d + off + 4);
    off += 8;
    if (off + l.ghBodyLength + 8 > size) return fail(MX_E_SIZE);
    const uint8_t* gh = d + off;
    off += l.ghBodyLength;
    l.rlReadLength = Rd32(d + off);
    l.rlBodyLength = Rd32(d + off + 4);
    off += 8;
    if (off + l.rlBodyLength > size) return fail(MX_E_SIZE);
    const uint8_t* rl = d + off;
    off += l.rlBodyLength;
    // Both bodies must hold the K entries that the answers are matched against.
    if (l.rlBodyLength < 8 || l.ghBodyLength < 10) return fail(MX_E_DATA_INVALID);
    const uint32_t k = HopGetU16(rl + 6);
    if (8ull + 16ull * k > l.rlBodyLength || HopGetU16(gh + 4) != k || 10ull + 12ull * k > l.ghBodyLength)
      return fail(MX_E_DATA_INVALID);
    if (off + 4ull * k > size) return fail(MX_E_SIZE);
    l.count = k;
    l.ghBody = AllocZeroed<uint8_t>(l.ghBodyLength);
    l.rlBody = AllocZeroed<uint8_t>(l.rlBodyLength);
    l.keys = AllocZeroed<uint32_t>(k);
    ++built;
    if (l.ghBody == nullptr || l.rlBody == nullptr || l.keys == nullptr) return fail(MX_E_NO_MEMORY);
    std::memcpy(l.ghBody, gh, l.ghBodyLength);
    std::memcpy(l.rlBody, rl, l.rlBodyLength);
    for (uint32_t j = 0; j < k; ++j) l.keys[j] = Rd32(d + off + 4ull * j);
    off += 4ull * k;
  }
  if (off + 4 > size) return fail(MX_E_SIZE);
  const uint32_t m = Rd32(d + off);
  off += 4;
  if (m > kMaxLists) return fail(MX_E_DATA_INVALID);
  if (off + 8ull * m > size) return fail(MX_E_SIZE);
  WriteList* wls = nullptr;
  if (m != 0) {
    wls = AllocZeroed<WriteList>(m);
    if (wls == nullptr) return fail(MX_E_NO_MEMORY);
    for (uint32_t i = 0; i < m; ++i) {
      WriteList& w = wls[i];
      w.maxItems = Rd32(d + off + 8ull * i);
      w.dataSize = Rd32(d + off + 8ull * i + 4);
      w.handles = AllocZeroed<uint32_t>(w.maxItems);
      w.lengths = AllocZeroed<uint32_t>(w.maxItems);
      w.itemWords = AllocZeroed<uint64_t>(w.maxItems);
      w.keys = AllocZeroed<uint32_t>(w.maxItems);
      w.data = AllocZeroed<uint8_t>(w.dataSize);
      if (w.handles == nullptr || w.lengths == nullptr || w.itemWords == nullptr || w.keys == nullptr ||
          w.data == nullptr)
        r = MX_E_NO_MEMORY;
    }
  }
  m_pReadLists = lists;
  m_nReadLists = n;
  m_pWriteLists = wls;
  m_nWriteLists = m;
  m_nCurrentWriteList = m != 0 ? 1 : 0;
  if (MxFailed(r)) FreeLists();
  return r;
}

MxResult COpcUaClient::SetNamespaceTable(const uint8_t* d, uint32_t size) {
  if (size < 4) return MX_E_SIZE;
  const uint32_t n = Rd32(d);
  // Every entry takes at least its length word.
  if (4ull + 4ull * n > size) return MX_E_SIZE;
  Namespace* table = AllocZeroed<Namespace>(n);
  if (table == nullptr) return MX_E_NO_MEMORY;
  uint64_t off = 4;
  MxResult r = MX_OK;
  uint32_t i = 0;
  for (; i < n; ++i) {
    if (off + 4 > size) {
      r = MX_E_SIZE;
      break;
    }
    const uint32_t len = Rd32(d + off);
    off += 4;
    if (off + len > size) {
      r = MX_E_SIZE;
      break;
    }
    table[i].position = i;
    table[i].length = len;
    table[i].serverIndex = len == 0 ? 0 : kUnresolved;
    table[i].text = static_cast<char*>(ModuleMemAlloc(static_cast<size_t>(len) + 1));
    if (table[i].text == nullptr) {
      r = MX_E_NO_MEMORY;
      break;
    }
    std::memcpy(table[i].text, d + off, len);
    table[i].text[len] = '\0';
    off += len;
  }
  if (MxFailed(r)) {
    for (uint32_t j = 0; j <= i && j < n; ++j) ModuleMemFree(table[j].text);
    ModuleMemFree(table);
    return r;
  }
  FreeNamespaces();
  m_pNamespaces = table;
  m_nNamespaces = n;
  return MX_OK;
}

MxResult COpcUaClient::SetUpdateMode(const uint8_t* d, uint32_t size) {
  if (size < 4) return MX_E_SIZE;
  if (d[0] == 2 && m_nReadLists == 1) {
    // The header is kept only when it came with the parameter.
    if (size < 17) return MX_E_SIZE;
    FreeSubscription();
    const ReadList& l = m_pReadLists[0];
    m_nSubRequestLength = 16 + (l.count != 0 ? l.rlBodyLength : 0);
    m_bSubWithoutItems = l.count == 0 ? 1 : 0;
    m_pSubRequest = AllocZeroed<uint8_t>(m_nSubRequestLength);
    m_pSub = AllocZeroed<Subscription>(1);
    if (m_pSubRequest == nullptr || m_pSub == nullptr) {
      FreeLists();
      return MX_E_NO_MEMORY;
    }
    m_pSub->timer.Start(0);
    std::memcpy(m_pSubRequest, d + 1, 16);
  }
  m_nUpdateMode = d[0];
  return MX_OK;
}

// ---- lists ----------------------------------------------------------------------------------

void COpcUaClient::FreeReadListArray(ReadList* lists, uint32_t count) {
  if (lists == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    ModuleMemFree(lists[i].ghBody);
    ModuleMemFree(lists[i].rlBody);
    ModuleMemFree(lists[i].keys);
  }
  ModuleMemFree(lists);
}

void COpcUaClient::FreeReadLists() {
  FreeReadListArray(m_pReadLists, m_nReadLists);
  m_pReadLists = nullptr;
  m_nReadLists = 0;
}

void COpcUaClient::FreeWriteLists() {
  for (uint32_t i = 0; i < m_nWriteLists; ++i) {
    WriteList& w = m_pWriteLists[i];
    ModuleMemFree(w.handles);
    ModuleMemFree(w.lengths);
    ModuleMemFree(w.itemWords);
    ModuleMemFree(w.keys);
    ModuleMemFree(w.data);
  }
  ModuleMemFree(m_pWriteLists);
  m_pWriteLists = nullptr;
  m_nWriteLists = 0;
  m_nCurrentWriteList = 0;
  m_nQueuedWrites = 0;
}

void COpcUaClient::FreeSubscription() {
  ModuleMemFree(m_pSub);
  ModuleMemFree(m_pSubRequest);
  m_pSub = nullptr;
  m_pSubRequest = nullptr;
  m_nSubRequestLength = 0;
  m_bSubWithoutItems = 0;
}

void COpcUaClient::FreeLists() {
  FreeWriteLists();
  FreeSubscription();
  FreeReadLists();
}

void COpcUaClient::FreeNamespaces() {
  for (uint32_t i = 0; i < m_nNamespaces; ++i) ModuleMemFree(m_pNamespaces[i].text);
  ModuleMemFree(m_pNamespaces);
  m_pNamespaces = nullptr;
  m_nNamespaces = 0;
}

// ---- request queues -------------------------------------------------------------------------

MxResult COpcUaClient::InitRequestQueues() {
  m_pWaiting = MxNew<PtrRingQueue>(static_cast<int32_t>(m_nQueueCapacity));
  m_pPool = MxNew<PtrRingQueue>(static_cast<int32_t>(m_nQueueCapacity));
  m_pChildren = MxNew<HashMapU32>(1024u, 1009u);
  m_pHandles = MxNew<HashMapU32>(1024u, 1009u);
  m_pBrowseTable = MxNew<HashMapU32>(128u, 100u);
  if (m_pWaiting == nullptr || !m_pWaiting->IsValid() || m_pPool == nullptr || !m_pPool->IsValid() ||
      m_pChildren == nullptr || !m_pChildren->IsValid() || m_pHandles == nullptr || !m_pHandles->IsValid() ||
      m_pBrowseTable == nullptr || !m_pBrowseTable->IsValid())
    return MX_E_NO_MEMORY;
  // The buffers are taken up front so that queuing in the cycle does not allocate.
  for (uint32_t i = 0; i < m_nQueueCapacity; ++i) {
    void* b = ModuleMemAlloc(m_nBufferSize);
    if (b == nullptr) return MX_E_NO_MEMORY;
    m_pPool->Push(b);
  }
  return MX_OK;
}

void COpcUaClient::FreeRequestQueues() {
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
  m_nOutstanding = 0;
}

MxResult COpcUaClient::SendDirect(uint32_t invokeId, uint32_t service, uint32_t readLength, uint32_t writeLength,
                                  const uint8_t* data) {
  return LnkReadWriteReq(m_serviceAddr, invokeId, OpcUaSvc::IndexGroup, service, readLength, writeLength, data);
}

MxResult COpcUaClient::SendServiceRequest(uint32_t invokeId, uint32_t service, uint32_t readLength,
                                          uint32_t writeLength, const uint8_t* data) {
  if (m_pWaiting == nullptr || m_pPool == nullptr) return MX_E_INVALID_STATE;
  if (m_nOutstanding <= m_nOutstandingLimit && m_pWaiting->Count() == 0) {
    // Counted before the send (its confirmation may arrive inside it); only a
    // request that went out stays counted.
    ++m_nOutstanding;
    MxResult r = SendDirect(invokeId, service, readLength, writeLength, data);
    if (MxFailed(r) && m_nOutstanding > 0) --m_nOutstanding;
    return r;
  }
  if (m_pPool->Count() == 0) return MX_E_NO_MEMORY;
  if (static_cast<uint64_t>(writeLength) + kQueueHead >= m_nBufferSize) return MX_E_NO_MEMORY;
  void* b = nullptr;
  if (!m_pPool->Pop(&b)) return kErrBusy;
  auto* rec = static_cast<uint8_t*>(b);
  HopAddr_Store(m_serviceAddr, rec);
  Wr32(rec + 8, invokeId);
  Wr32(rec + 12, OpcUaSvc::IndexGroup);
  Wr32(rec + 16, service);
  Wr32(rec + 20, readLength);
  Wr32(rec + 24, writeLength);
  if (writeLength != 0) std::memcpy(rec + kQueueHead, data, writeLength);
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
    MxResult r = LnkReadWriteReq(HopAddr_Load(rec), Rd32(rec + 8), Rd32(rec + 12), Rd32(rec + 16), Rd32(rec + 20),
                                 Rd32(rec + 24), rec + kQueueHead);
    if (MxFailed(r)) {
      if (m_nOutstanding > 0) --m_nOutstanding;
      m_pWaiting->Push(rec);
      break;
    }
    m_pPool->Push(rec);
  }
}

// ---- services -------------------------------------------------------------------------------

MxResult COpcUaClient::Connect() {
  if (m_nEndpointUrlLen < 2) return MX_OK;
  const bool extended = m_nUserNameLen != 0;
  if (extended && m_nPasswordLen != 0 && m_pRouter != nullptr) {
    // The password travels in the clear: only to a service on the local router.
    uint8_t local[8] = {};
    m_pRouter->GetLocalAddress(local);
    if (!HopAddr_NetIdEqual(local, m_serviceAddr.netId)) {
      m_connectTimer.Start(m_nConnectTimeout);
      ++m_counters[OpcUaCnt::ConnectFailures];
      if (m_bConnectFailArmed) {
        m_bConnectFailArmed = 0;
        Log(kLnkLogError, "Could not connect to %s (errCode 0x%X), password is not sent to a remote service !",
            m_pEndpointUrl, static_cast<uint32_t>(LnkErr::AccessRefused));
      }
      return kErrAccess;
    }
  }
  const uint32_t url = m_nEndpointUrlLen;
  static const char kFixed[] = "604";
  static const char kClient[] = "MX3 OpcUa Client";
  const uint32_t a = 3, b = 16;
  const uint64_t total64 =
      extended ? 40ull + b + url + m_nUserNameLen + m_nPasswordLen : 32ull + a + b + url;
  if (total64 > 0xFFFFFF) return MX_E_INVALID_PARAM;
  const uint32_t total = static_cast<uint32_t>(total64);
  uint8_t* body = AllocCmdData(total);
  if (body == nullptr) return MX_E_NO_MEMORY;
  Wr32(body, m_nSecurityMode);
  Wr32(body + 4, (static_cast<uint32_t>(m_nConnWord1High) << 16) | (m_nSecurityPolicy & 0xFFFF));
  Wr32(body + 8, (static_cast<uint32_t>(m_nConnWord2High) << 16) | (m_nConnWord2Low & 0xFFFF));
  uint32_t off;
  if (extended) {
    Wr32(body + 12, m_nUserTokenType);
    Wr32(body + 16, m_nSessionKeepAlive);
    Wr32(body + 20, m_nConnectTimeout);
    Wr32(body + 24, b);
    Wr32(body + 28, url);
    Wr32(body + 32, m_nUserNameLen);
    Wr32(body + 36, m_nPasswordLen);
    off = 40;
    std::memcpy(body + off, kClient, b);
    off += b;
    std::memcpy(body + off, m_pEndpointUrl, url);
    off += url;
    std::memcpy(body + off, m_pUserName, m_nUserNameLen);
    off += m_nUserNameLen;
    if (m_nPasswordLen != 0) std::memcpy(body + off, m_pPassword, m_nPasswordLen);
  } else {
    Wr32(body + 12, m_nSessionKeepAlive);
    Wr32(body + 16, m_nConnectTimeout);
    Wr32(body + 20, a);
    Wr32(body + 24, b);
    Wr32(body + 28, url);
    off = 32;
    std::memcpy(body + off, kFixed, a);
    off += a;
    std::memcpy(body + off, kClient, b);
    off += b;
    std::memcpy(body + off, m_pEndpointUrl, url);
  }
  m_connectTimer.Start(m_nConnectTimeout);
  m_bConnectPending = 1;
  MxResult r = SendDirect(OpcUaInvoke::Connect, extended ? OpcUaSvc::ConnectEx : OpcUaSvc::Connect, 4, total, body);
  FreeCmdData(body);
  if (MxFailed(r)) {
    m_bConnectPending = 0;
    return kErrAborted;
  }
  return MX_OK;
}

MxResult COpcUaClient::Disconnect(bool force) {
  const bool normal = m_bConnected && !m_bDisconnecting && m_connectTimer.IsExpired();
  if (!normal && !(force && m_nSessionHandle != 0)) return MX_OK;
  uint8_t body[4];
  Wr32(body, m_nSessionHandle);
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
  Wr32(body, m_nSessionHandle);
  Wr32(body + 4, e->length);
  std::memcpy(body + 8, e->text, e->length);
  m_bNsRequestPending = 1;
  MxResult r = SendServiceRequest(OpcUaInvoke::GetNamespaces, OpcUaSvc::GetNamespaces, 0,
                                  static_cast<uint32_t>(total), body);
  FreeCmdData(body);
  if (MxFailed(r)) {
    ++m_counters[OpcUaCnt::NamespaceFailures];
    m_bNsRequestPending = 0;
  }
  return kErrPending;
}

MxResult COpcUaClient::GetNodeHandle(const uint8_t* nodeIdBlock, uint32_t blockLength, uint32_t invokeId) {
  const uint32_t n = NodeIdBlockLength(nodeIdBlock, blockLength);
  if (n == 0) return MX_E_INVALID_PARAM;
  uint8_t* body = AllocCmdData(4 + n);
  if (body == nullptr) {
    ++m_counters[OpcUaCnt::HandleFailures];
    return MX_E_NO_MEMORY;
  }
  Wr32(body, m_nSessionHandle);
  std::memcpy(body + 4, nodeIdBlock, n);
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
  Wr32(body, m_nSessionHandle);
  Wr32(body + 4, nodeHandle);
  MxResult r = SendServiceRequest(invokeId, OpcUaSvc::ReleaseNodeHandles, 4, 8, body);
  return MxFailed(r) ? kErrGeneral : r;
}

MxResult COpcUaClient::GetMethodHandle(const uint8_t* methodBlock, uint32_t methodLength, const uint8_t* objectBlock,
                                       uint32_t objectLength, uint32_t invokeId) {
  const uint32_t lm = NodeIdBlockLength(methodBlock, methodLength);
  const uint32_t lo = NodeIdBlockLength(objectBlock, objectLength);
  if (lm == 0 || lo == 0) return MX_E_INVALID_PARAM;
  const uint64_t total = 12ull + lo + lm;
  if (total > 0xFFFFFF) return MX_E_INVALID_PARAM;
  uint8_t* body = AllocCmdData(static_cast<uint32_t>(total));
  if (body == nullptr) {
    ++m_counters[OpcUaCnt::HandleFailures];
    return MX_E_NO_MEMORY;
  }
  Wr32(body, m_nSessionHandle);
  Wr32(body + 4, lo);
  Wr32(body + 8, lm);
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

MxResult COpcUaClient::ReadNode(uint32_t nodeHandle, uint32_t attributeId, uint32_t, uint32_t invokeId) {
  uint8_t body[16];
  Wr32(body, m_nSessionHandle);
  Wr32(body + 4, nodeHandle);
  Wr32(body + 8, attributeId);
  Wr32(body + 12, 0);
  MxResult r = SendServiceRequest(invokeId, OpcUaSvc::ReadNode, 4, 16, body);
  if (MxFailed(r)) {
    ++m_counters[OpcUaCnt::ChildReadFailures];
    return r == MX_E_NO_MEMORY ? r : kErrGeneral;
  }
  return r;
}

MxResult COpcUaClient::CallMethod(uint32_t methodHandle, const uint8_t* in, uint32_t inLength, const uint8_t* outD,
                                  uint32_t outLength, const uint8_t* arguments, uint32_t argumentLength,
                                  uint32_t readLength, uint32_t invokeId, uint32_t timeout) {
  if (in == nullptr || outD == nullptr || inLength < 4 || outLength < 4 ||
      (argumentLength != 0 && arguments == nullptr))
    return MX_E_INVALID_PARAM;
  const uint64_t total = 12ull + inLength + outLength + argumentLength;
  const uint64_t read = static_cast<uint64_t>(readLength) + outLength;
  if (total > 0xFFFFFF || read > 0xFFFFFFFFull) return MX_E_INVALID_PARAM;
  uint8_t* body = AllocCmdData(static_cast<uint32_t>(total));
  if (body == nullptr) return MX_E_NO_MEMORY;
  Wr32(body, m_nSessionHandle);
  Wr32(body + 4, methodHandle);
  Wr32(body + 8, timeout);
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

MxResult COpcUaClient::QueueNodeWrite(uint32_t nodeHandle, uint32_t attributeId, const void* value, uint32_t length,
                                      const uint8_t*, uint32_t, uint32_t key) {
  if (m_bWritePassPending) return kErrBusy;
  if (m_nCurrentWriteList == 0 || m_pWriteLists == nullptr) {
    // Called from the children's cycles: the message goes out once, not every cycle.
    if (!m_bConfigFailLogged) Log(kLnkLogError, "Configuration Failed ! - Activate Configuration again");
    m_bConfigFailLogged = 1;
    return MX_E_NO_MEMORY;
  }
  m_bConfigFailLogged = 0;
  if (length != 0 && value == nullptr) return MX_E_POINTER;
  WriteList* w = &m_pWriteLists[m_nCurrentWriteList - 1];
  auto fits = [length](const WriteList* l) {
    return l->itemCount < l->maxItems && static_cast<uint64_t>(l->bytesUsed) + length <= l->dataSize;
  };
  // A full list (by items, or by data for this value) hands over to the next one.
  if (!fits(w) && m_nCurrentWriteList < m_nWriteLists) {
    ++m_nCurrentWriteList;
    w = &m_pWriteLists[m_nCurrentWriteList - 1];
  }
  if (!fits(w)) return MX_E_DATA_INVALID;
  ++m_nQueuedWrites;
  const uint32_t j = w->itemCount;
  w->handles[j] = nodeHandle;
  w->lengths[j] = length;
  w->keys[j] = key;
  w->itemWords[j] = attributeId;
  if (length != 0) std::memcpy(w->data + w->bytesUsed, value, length);
  w->bytesUsed += length;
  ++w->itemCount;
  return MX_OK;
}

MxResult COpcUaClient::WriteNode(uint32_t nodeHandle, uint32_t attributeId, const void* value, uint32_t length,
                                 const uint8_t* dimensions, uint32_t dimensionCount, uint32_t key) {
  if (dimensionCount == 0 && !m_bWriteImmediately)
    return QueueNodeWrite(nodeHandle, attributeId, value, length, dimensions, dimensionCount, key);
  if ((length != 0 && value == nullptr) || (dimensionCount != 0 && dimensions == nullptr)) return MX_E_POINTER;
  const uint64_t total = 20ull + 8ull * dimensionCount + length;
  if (total > 0xFFFFFF) return MX_E_INVALID_PARAM;
  uint8_t* body = AllocCmdData(static_cast<uint32_t>(total));
  if (body == nullptr) {
    ++m_counters[OpcUaCnt::ChildWriteFailures];
    return MX_E_NO_MEMORY;
  }
  Wr32(body, m_nSessionHandle);
  Wr32(body + 4, nodeHandle);
  Wr32(body + 8, attributeId);
  Wr32(body + 12, length);
  Wr32(body + 16, dimensionCount);
  if (dimensionCount != 0) std::memcpy(body + 20, dimensions, 8ull * dimensionCount);
  if (length != 0) std::memcpy(body + 20 + 8ull * dimensionCount, value, length);
  MxResult r = SendServiceRequest(key, OpcUaSvc::WriteNode, 0, static_cast<uint32_t>(total), body);
  FreeCmdData(body);
  if (MxFailed(r)) {
    ++m_counters[OpcUaCnt::ChildWriteFailures];
    return kErrGeneral;
  }
  return r;
}

MxResult COpcUaClient::SendWriteLists() {
  MxResult r = MX_OK;
  // Every used list is pending before the first goes out, so that an early
  // confirmation does not end the pass while lists are still to be sent.
  for (uint32_t i = 0; i < m_nCurrentWriteList && i < m_nWriteLists; ++i)
    if (m_pWriteLists[i].itemCount != 0) {
      m_pWriteLists[i].pending = 1;
      m_pWriteLists[i].sendTime = Now();
    }
  for (uint32_t i = 0; i < m_nCurrentWriteList && i < m_nWriteLists; ++i) {
    WriteList& w = m_pWriteLists[i];
    if (w.itemCount == 0) continue;
    const uint64_t total = 12ull + 16ull * w.itemCount + w.bytesUsed;
    uint8_t* body = total <= 0xFFFFFF ? AllocCmdData(static_cast<uint32_t>(total)) : nullptr;
    if (body == nullptr) {
      ++m_counters[OpcUaCnt::WriteListFailures];
      ResetWriteLists();
      return MX_E_NO_MEMORY;
    }
    Wr32(body, m_nSessionHandle);
    HopPutU16(body + 4, 0);
    HopPutU16(body + 6, static_cast<uint16_t>(w.itemCount));
    uint64_t off = 8, data = 0;
    for (uint32_t j = 0; j < w.itemCount; ++j) {
      Wr32(body + off, w.handles[j]);
      Wr32(body + off + 4, w.lengths[j]);
      Wr32(body + off + 8, static_cast<uint32_t>(w.itemWords[j]));
      Wr32(body + off + 12, static_cast<uint32_t>(w.itemWords[j] >> 32));
      off += 16;
      if (w.lengths[j] != 0) std::memcpy(body + off, w.data + data, w.lengths[j]);
      off += w.lengths[j];
      data += w.lengths[j];
    }
    Wr32(body + off, 0);
    r = SendServiceRequest(OpcUaInvoke::WriteList + i, OpcUaSvc::WriteList, 8 * w.itemCount,
                           static_cast<uint32_t>(total), body);
    FreeCmdData(body);
    if (MxFailed(r)) {
      ++m_counters[OpcUaCnt::WriteListFailures];
      ResetWriteLists();
      return kErrGeneral;
    }
  }
  return r;
}

void COpcUaClient::ResetWriteLists() {
  for (uint32_t i = 0; i < m_nWriteLists; ++i) {
    WriteList& w = m_pWriteLists[i];
    for (uint32_t j = 0; j < w.itemCount; ++j) {
      if (IOpcUaClientItem* child = FindChild(w.keys[j])) child->OnWriteStatus(kOpcUaWriteStatusReset);
    }
    w.itemCount = 0;
    w.bytesUsed = 0;
    w.pending = 0;
    std::memset(w.handles, 0, sizeof(uint32_t) * static_cast<size_t>(w.maxItems));
    std::memset(w.lengths, 0, sizeof(uint32_t) * static_cast<size_t>(w.maxItems));
    std::memset(w.itemWords, 0, sizeof(uint64_t) * static_cast<size_t>(w.maxItems));
    std::memset(w.keys, 0, sizeof(uint32_t) * static_cast<size_t>(w.maxItems));
    if (w.dataSize != 0) std::memset(w.data, 0, w.dataSize);
  }
  m_nQueuedWrites = 0;
  if (m_nWriteLists != 0) m_nCurrentWriteList = 1;
}

// ---- children -------------------------------------------------------------------------------

MxResult COpcUaClient::RegisterChild(uint32_t key, IOpcUaClientItem* child) {
  if (m_pChildren == nullptr) return MX_E_INVALID_STATE;
  if (child == nullptr) return MX_E_POINTER;
  if (m_pChildren->Contains(key)) return kErrGeneral;
  if (!m_pChildren->Insert(key, child)) {
    if (!m_pChildren->Grow(0) || !m_pChildren->Insert(key, child)) return MX_E_NO_MEMORY;
  }
  child->AddRef();
  return MX_OK;
}

MxResult COpcUaClient::UnregisterChild(uint32_t key, IOpcUaClientItem*) {
  if (m_pChildren == nullptr) return MX_E_INVALID_STATE;
  void* v = nullptr;
  if (!m_pChildren->Remove(key, &v)) return kErrGeneral;
  // The handle and browse tables borrow the child: drop what still points at it.
  for (HashMapU32* t : {m_pHandles, m_pBrowseTable}) {
    if (t == nullptr) continue;
    t->Lock();
    uint32_t k;
    void* p;
    for (bool ok = t->FirstLocked(&k, &p); ok; ok = t->NextLocked(&k, &p))
      if (p == v) t->RemoveLocked(k);
    t->Unlock();
  }
  static_cast<IOpcUaClientItem*>(v)->Release();
  return MX_OK;
}

IOpcUaClientItem* COpcUaClient::FindChild(uint32_t key) {
  void* v = nullptr;
  if (m_pChildren == nullptr || !m_pChildren->Find(key, &v)) return nullptr;
  return static_cast<IOpcUaClientItem*>(v);
}

void COpcUaClient::ChildName(IOpcUaClientItem* child, char* buffer, uint32_t size) {
  buffer[0] = '\0';
  IMxObject* obj = nullptr;
  if (child != nullptr && MxSucceeded(child->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&obj))) &&
      obj != nullptr) {
    obj->GetObjectName(buffer, size);
    obj->Release();
  }
}

void COpcUaClient::ClearHandleTable() {
  if (m_pHandles != nullptr) m_pHandles->Reset();
}

MxResult COpcUaClient::GetIntervals(uint32_t* readInterval, uint32_t* writeInterval) {
  if (readInterval == nullptr || writeInterval == nullptr) return MX_E_POINTER;
  *readInterval = m_nReadInterval;
  *writeInterval = m_nWriteInterval;
  return MX_OK;
}

MxResult COpcUaClient::GetCounterBlock(uint32_t** counters) {
  if (counters == nullptr) return MX_E_POINTER;
  *counters = m_counters;
  return MX_OK;
}

MxResult COpcUaClient::GetDiagnosticCounters(uint8_t* out) {
  if (out == nullptr) return MX_E_POINTER;
  std::memcpy(out, m_counters, sizeof(m_counters));
  return MX_OK;
}

MxResult COpcUaClient::LookupNamespaceIndex(const char* uri, uint32_t length, uint16_t* index) {
  if (index == nullptr || (uri == nullptr && length != 0)) return MX_E_POINTER;
  for (uint32_t i = 0; i < m_nNamespaces; ++i) {
    const Namespace& e = m_pNamespaces[i];
    if (e.serverIndex != kUnresolved && e.length == length && (length == 0 || std::memcmp(e.text, uri, length) == 0)) {
      *index = static_cast<uint16_t>(e.serverIndex);
      return MX_OK;
    }
  }
  return MX_E_NOT_FOUND;
}

MxResult COpcUaClient::RecalculateRequests(int32_t mode) {
  MxResult r = RebuildReadLists(mode);
  if (MxSucceeded(r)) m_nConnState = OpcUaConn::Disconnecting;
  return r;
}

MxResult COpcUaClient::RebuildReadLists(int32_t mode) {
  const uint32_t m = mode < 0 ? m_nUpdateMode : static_cast<uint32_t>(mode);
  if (m_pChildren == nullptr) return MX_E_INVALID_STATE;
  // Children that take part, in table order.
  uint32_t total = m_pChildren->Count();
  uint32_t* keys = AllocZeroed<uint32_t>(total);
  auto** items = AllocZeroed<IOpcUaClientItem*>(total);
  ReadList* lists = nullptr;
  uint32_t count = 0, n = 0, built = 0;
  MxResult r = MX_OK;
  if (keys == nullptr || items == nullptr) {
    r = MX_E_NO_MEMORY;
  } else {
    uint32_t key;
    void* v;
    for (bool ok = m_pChildren->First(&key, &v); ok && n < total; ok = m_pChildren->Next(&key, &v)) {
      auto* child = static_cast<IOpcUaClientItem*>(v);
      const uint32_t type = child->GetItemType();
      if (type == kOpcUaItemMethod || type == kOpcUaItemFolder) continue;
      keys[n] = key;
      items[n] = child;
      ++n;
    }
  }
  if (MxSucceeded(r) && n != 0) {
    const uint32_t per = m_nNodesPerRequest;
    if (per == 0) {
      r = MX_E_INVALID_PARAM;
    } else {
      count = static_cast<uint32_t>((static_cast<uint64_t>(n) + per - 1) / per);
      if (count > kMaxLists) r = MX_E_INVALID_PARAM;
    }
    if (MxSucceeded(r)) {
      lists = AllocZeroed<ReadList>(count);
      if (lists == nullptr) r = MX_E_NO_MEMORY;
    }
    for (uint32_t li = 0; MxSucceeded(r) && li < count; ++li) {
      ReadList& l = lists[li];
      l.timer.Start(0);
      const uint32_t first = li * per;
      const uint32_t k = li + 1 < count ? per : n - first;
      uint32_t maxId = 0;
      for (uint32_t j = 0; j < k; ++j) {
        const uint8_t* block = nullptr;
        uint32_t len = 0;
        items[first + j]->GetNodeId(&block, &len);
        const uint32_t bl = NodeIdBlockLength(block, len);
        if (bl != 0 && bl - kNodeIdBlockHead > maxId) maxId = bl - kNodeIdBlockHead;
      }
      const uint64_t ghLen = 10ull + (static_cast<uint64_t>(maxId) + 13) * k;
      const uint64_t rlLen = 8ull + 16ull * k + (m == 2 ? 24ull * k : 0);
      if (ghLen > 0x7FFFFFFF || rlLen > 0x7FFFFFFF) {
        r = MX_E_NO_MEMORY;
        break;
      }
      l.count = k;
      l.ghBodyLength = static_cast<uint32_t>(ghLen);
      l.rlBodyLength = static_cast<uint32_t>(rlLen);
      l.ghReadLength = 8 * k;
      l.ghBody = AllocZeroed<uint8_t>(ghLen);
      l.rlBody = AllocZeroed<uint8_t>(rlLen);
      l.keys = AllocZeroed<uint32_t>(k);
      built = li + 1;
      if (l.ghBody == nullptr || l.rlBody == nullptr || l.keys == nullptr) {
        r = MX_E_NO_MEMORY;
        break;
      }
      HopPutU16(l.ghBody + 4, static_cast<uint16_t>(k));
      Wr32(l.ghBody + 6, maxId);
      HopPutU16(l.rlBody + 6, static_cast<uint16_t>(k));
      uint64_t readLen = 0;
      const uint64_t slots = 10ull + 12ull * k;
      const uint64_t attrs = 8ull + 8ull * k + (m == 2 ? 24ull * k : 0);
      for (uint32_t j = 0; j < k; ++j) {
        IOpcUaClientItem* c = items[first + j];
        const uint8_t* block = nullptr;
        uint32_t len = 0;
        c->GetNodeId(&block, &len);
        const uint32_t bl = NodeIdBlockLength(block, len);
        if (bl != 0) {
          std::memcpy(l.ghBody + 10 + 12ull * j, block, kNodeIdBlockHead);
          std::memcpy(l.ghBody + slots + static_cast<uint64_t>(maxId + 1) * j, block + kNodeIdBlockHead,
                      bl - kNodeIdBlockHead);
        }
        const uint32_t size = c->GetValueSize();
        Wr32(l.rlBody + 8 + 4ull * k + 4ull * j, size);
        if (m == 2) {
          IMxObject* obj = nullptr;
          if (MxSucceeded(c->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&obj))) && obj != nullptr) {
            uint32_t plen = 24;
            void* p = l.rlBody + 8 + 8ull * k + 24ull * j;
            obj->GetObjPara(OpcUaClientPid::Monitoring, &plen, &p, 0);
            if (p != l.rlBody + 8 + 8ull * k + 24ull * j && plen == 24)
              std::memcpy(l.rlBody + 8 + 8ull * k + 24ull * j, p, 24);
            obj->Release();
          }
        }
        Wr32(l.rlBody + attrs + 8ull * j, 13);
        readLen += static_cast<uint64_t>(size) + 16;
        l.keys[j] = keys[first + j];
      }
      if (readLen > 0xFFFFFFFFull) {
        r = MX_E_DATA_INVALID;
        break;
      }
      l.rlReadLength = static_cast<uint32_t>(readLen);
    }
  }
  ModuleMemFree(keys);
  ModuleMemFree(items);
  if (MxFailed(r)) {
    FreeReadListArray(lists, built);
    Log(kLnkLogError, "Recalculate Requests FAILED ! (errCode 0x%X)", static_cast<uint32_t>(r));
    return r;
  }
  FreeReadLists();
  m_pReadLists = lists;
  m_nReadLists = count;
  return MX_OK;
}

// ---- state handlers -------------------------------------------------------------------------

void COpcUaClient::ReleaseInterfaces() {
  if (m_pCycReg != nullptr) m_pCycReg->Release();
  if (m_pImage != nullptr) m_pImage->Release();
  if (m_pParent != nullptr) m_pParent->Release();
  if (m_pRouter != nullptr) m_pRouter->Release();
  if (m_pSysServices != nullptr) m_pSysServices->Release();
  m_pCycReg = nullptr;
  m_pImage = nullptr;
  m_pParent = nullptr;
  m_pRouter = nullptr;
  m_pSysServices = nullptr;
}

MxResult COpcUaClient::OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) {
  MxResult r = CMxDeviceObject::OnInitToPreop(server, params, paramsSize);
  if (MxFailed(r)) return r;
  r = server->GetObject(kMxRouterOid, MxIids::Router, reinterpret_cast<void**>(&m_pRouter));
  if (MxSucceeded(r))
    r = server->GetObject(m_nSysServicesOid, MxIids::SystemServices, reinterpret_cast<void**>(&m_pSysServices));
  if (MxSucceeded(r) && ParentId() != 0)
    r = server->GetObject(ParentId(), MxIids::Object, reinterpret_cast<void**>(&m_pParent));
  if (MxSucceeded(r)) r = m_names.Create(10000);
  if (MxSucceeded(r)) {
    uint8_t local[8] = {};
    r = m_pRouter->GetLocalAddress(local);
    // A service net id given with the parameters stays.
    if (MxSucceeded(r) && !m_bServiceNetIdSet) std::memcpy(m_serviceAddr.netId, local, 6);
    m_serviceAddr.port = OpcUaSvc::DefaultPort;
  }
  if (MxSucceeded(r)) r = InitRequestQueues();
  if (MxFailed(r)) {
    m_names.Destroy();
    FreeRequestQueues();
    ReleaseInterfaces();
    CMxDeviceObject::OnPreopToInit();
    return r;
  }
  m_nUserNameLen = m_pUserName != nullptr ? static_cast<uint32_t>(std::strlen(m_pUserName)) : 0;
  m_nPasswordLen = m_pPassword != nullptr ? static_cast<uint32_t>(std::strlen(m_pPassword)) : 0;
  return MX_OK;
}

MxResult COpcUaClient::OnPreopToSafeop(const uint8_t* params, uint32_t paramsSize) {
  return ApplyParameterList(params, paramsSize);
}

void COpcUaClient::ReturnAreas() {
  if (m_pImage != nullptr) {
    if (m_pInput != nullptr) m_pImage->FreeArea(m_pInput);
    if (m_pOutput != nullptr) m_pImage->FreeArea(m_pOutput);
  }
  m_pInput = m_pOutput = nullptr;
  m_nInputSize = m_nOutputSize = 0;
}

MxResult COpcUaClient::OnSafeopToOp() {
  if (m_pParent == nullptr && ObjectServer() != nullptr)
    ObjectServer()->GetObject(ParentId(), MxIids::Object, reinterpret_cast<void**>(&m_pParent));
  if (m_pParent == nullptr) return MX_E_INVALID_STATE;
  MxResult r = m_pParent->QueryInterface(OpcUaIids::CyclicRegistry, reinterpret_cast<void**>(&m_pCycReg));
  if (MxSucceeded(r)) r = m_pCycReg->QueryInterface(OpcUaIids::ImageProvider, reinterpret_cast<void**>(&m_pImage));
  const uint32_t inOffset = Rd32(m_runtimeContext + 8), inSize = Rd32(m_runtimeContext + 12);
  const uint32_t outOffset = Rd32(m_runtimeContext + kImageEntrySize + 8);
  const uint32_t outSize = Rd32(m_runtimeContext + kImageEntrySize + 12);
  if (MxSucceeded(r) && inSize != 0) {
    r = m_pImage->AllocArea(inSize, inOffset, kImageInput, &m_pInput);
    if (MxSucceeded(r)) {
      m_nInputSize = inSize;
      std::memset(m_pInput, 0, inSize);
    }
  }
  if (MxSucceeded(r) && outSize != 0) {
    r = m_pImage->AllocArea(outSize, outOffset, kImageOutput, &m_pOutput);
    if (MxSucceeded(r)) m_nOutputSize = outSize;
  }
  if (MxSucceeded(r)) {
    r = m_pCycReg->RegisterCyclic(m_nDevicePort, static_cast<IOpcUaDeviceBox*>(this));
    m_bBoxRegistered = MxSucceeded(r);
  }
  if (MxSucceeded(r) && m_nDevicePort != 0) {
    // The device answers under the parent's net id and its own device port.
    uint8_t netId[6] = {};
    uint32_t len = 6;
    void* p = netId;
    r = m_pParent->GetObjPara(OpcUaClientPid::ParentNetId, &len, &p, 0);
    if (MxSucceeded(r) && len == 6) {
      if (p != netId) std::memcpy(netId, p, 6);
      m_routerAddr = Port().GetAddress();
      m_bAddressMoved = true;
      Port().SetAddress(HopAddr_Make(netId, m_nDevicePort));
    }
  }
  if (MxFailed(r)) {
    if (m_bBoxRegistered) m_pCycReg->UnregisterCyclic(m_nDevicePort);
    m_bBoxRegistered = false;
    ReturnAreas();
    if (m_pImage != nullptr) m_pImage->Release();
    if (m_pCycReg != nullptr) m_pCycReg->Release();
    m_pImage = nullptr;
    m_pCycReg = nullptr;
    return r;
  }
  m_nConnState = OpcUaConn::Idle;
  return MX_OK;
}

MxResult COpcUaClient::OnOpToSafeop(uint32_t, IMxObjectServer*, const uint8_t*, uint32_t) {
  Disconnect(!m_bDisconnecting);
  if (m_pCycReg != nullptr && m_bBoxRegistered) m_pCycReg->UnregisterCyclic(m_nDevicePort);
  m_bBoxRegistered = false;
  // Back to the routing port's own address while the device port is not served.
  if (m_bAddressMoved) Port().SetAddress(m_routerAddr);
  m_bAddressMoved = false;
  ReturnAreas();
  if (m_pImage != nullptr) m_pImage->Release();
  if (m_pCycReg != nullptr) m_pCycReg->Release();
  m_pImage = nullptr;
  m_pCycReg = nullptr;
  m_bConnected = 0;
  m_bConnectPending = 0;
  return MX_OK;
}

MxResult COpcUaClient::OnPreopToInit() {
  m_names.Destroy();
  ReleaseInterfaces();
  ModuleMemFree(m_pEndpointUrl);
  ModuleMemFree(m_pUserName);
  ModuleMemFree(m_pPassword);
  m_pEndpointUrl = m_pUserName = m_pPassword = nullptr;
  m_nEndpointUrlLen = m_nUserNameLen = m_nPasswordLen = 0;
  FreeRequestQueues();
  return CMxDeviceObject::OnPreopToInit();
}

// ---- cycle ----------------------------------------------------------------------------------

namespace {
uint16_t ReadWord(const uint8_t* p, uint32_t size) {
  if (p == nullptr || size == 0) return 0;
  return size >= 2 ? HopGetU16(p) : p[0];
}
void WriteWord(uint8_t* p, uint32_t size, uint16_t v) {
  if (p == nullptr || size == 0) return;
  if (size >= 2)
    HopPutU16(p, v);
  else
    p[0] = static_cast<uint8_t>(v);
}
}  // namespace

#define STATUS_SET(mask, on)                                                                              \
  WriteWord(m_pInput, m_nInputSize,                                                                      \
            static_cast<uint16_t>((on) ? (ReadWord(m_pInput, m_nInputSize) | (mask))                     \
                                       : (ReadWord(m_pInput, m_nInputSize) & ~(mask))))

MxResult COpcUaClient::CycleUpdate(void* taskContext) {
  if (State() != kMxStateOp) return MX_E_INVALID_STATE;
  const uint16_t ctl = ReadWord(m_pOutput, m_nOutputSize);
  if (m_pOutput != nullptr && (ctl & 1)) {
    m_nConnState = OpcUaConn::Reset;
    m_bRebuildAfterConnect = 0;
    if (m_pBrowseTable != nullptr) m_pBrowseTable->Reset();
    m_nOutstanding = 0;
  }
  if (m_pOutput != nullptr) {
    uint16_t s = ReadWord(m_pInput, m_nInputSize);
    s = static_cast<uint16_t>((s & ~0x000Cu) | ((ctl >> 1) & 0x000Cu));
    WriteWord(m_pInput, m_nInputSize, s);
  }
  STATUS_SET(1u, m_bConnected != 0);
  const uint64_t start = Now();
  StepState();
  const uint32_t st = m_nConnState;
  if (st == OpcUaConn::Polled || st == OpcUaConn::Subscribed || (st == OpcUaConn::OnRequest && (ctl & 2)))
    RunChildren(taskContext);
  WriteWord(m_pInput, m_nInputSize,
            static_cast<uint16_t>((ReadWord(m_pInput, m_nInputSize) & 0x00FF) | ((m_nConnState & 0xFF) << 8)));
  ProcessQueuedRequests();
  const uint64_t end = Now();
  m_latency[1] = static_cast<uint32_t>(static_cast<int64_t>(end - start) / 1000);
  return MX_OK;
}

bool COpcUaClient::AllReadTimersExpired() {
  for (uint32_t i = 0; i < m_nReadLists; ++i)
    if (!m_pReadLists[i].timer.IsExpired()) return false;
  return true;
}

void COpcUaClient::SendReadLists() {
  for (uint32_t i = 0; i < m_nReadLists; ++i) {
    ReadList& l = m_pReadLists[i];
    if ((l.flags & kListReadPending) || !l.timer.IsExpired()) continue;
    Wr32(l.rlBody, m_nSessionHandle);
    l.flags |= kListReadPending;
    l.timer.Start(m_nReadInterval);
    l.sendTime = Now();
    if (MxFailed(SendServiceRequest(OpcUaInvoke::ReadList + i, OpcUaSvc::ReadList, l.rlReadLength, l.rlBodyLength,
                                    l.rlBody))) {
      l.flags &= ~kListReadPending;
      l.timer.Start(0);
    }
  }
}

void COpcUaClient::RestartSupervision() {
  if (m_pSub == nullptr || m_pSubRequest == nullptr) return;
  m_pSub->timer.Start(ClampMs(static_cast<uint64_t>(Rd32(m_pSubRequest)) * Rd32(m_pSubRequest + 4)));
}

void COpcUaClient::StepSubscription() {
  if (m_pSub == nullptr || m_pSubRequest == nullptr) return;
  const uint32_t maxKeepAlive = Rd32(m_pSubRequest + 8);
  if (m_pSub->missed == maxKeepAlive) {
    Log(kLnkLogError, "Subscription Keepalives reached maximum, reset Connection!");
    m_nConnState = OpcUaConn::Reset;
    return;
  }
  if ((m_pSub->flags & 1) && m_pSub->timer.IsExpired()) {
    ++m_pSub->missed;
    WriteWord(m_pInput, m_nInputSize,
              static_cast<uint16_t>((ReadWord(m_pInput, m_nInputSize) & ~0x00F0u) | ((m_pSub->missed & 0xF) << 4)));
    RestartSupervision();
  }
  if (!(m_pSub->flags & 1) && m_pSub->id == 0 && m_nReadLists != 0) {
    ReadList& l = m_pReadLists[0];
    // The lists may have been rebuilt since the header came: size the request anew.
    const uint32_t body = m_bSubWithoutItems ? 0 : l.rlBodyLength;
    if (m_nSubRequestLength != 16 + body) {
      uint8_t* b = AllocZeroed<uint8_t>(16ull + body);
      if (b == nullptr) return;
      std::memcpy(b, m_pSubRequest, 16);
      ModuleMemFree(m_pSubRequest);
      m_pSubRequest = b;
      m_nSubRequestLength = 16 + body;
    }
    if (body != 0) {
      std::memcpy(m_pSubRequest + 16, l.rlBody, body);
      Wr32(m_pSubRequest + 16, m_nSessionHandle);
    }
    m_pSub->flags |= 1;
    RestartSupervision();
    l.sendTime = Now();
    if (MxFailed(SendServiceRequest(OpcUaInvoke::Subscription, OpcUaSvc::Subscription, l.rlReadLength,
                                    m_nSubRequestLength, m_pSubRequest)))
      m_pSub->flags &= ~1u;
  }
}

void COpcUaClient::RemapNamespaces() {
  auto indexOf = [this](uint32_t position) -> uint32_t {
    if (position < m_nNamespaces) return m_pNamespaces[position].serverIndex;
    return kUnresolved;
  };
  if (m_pChildren != nullptr) {
    uint32_t key;
    void* v;
    for (bool ok = m_pChildren->First(&key, &v); ok; ok = m_pChildren->Next(&key, &v)) {
      auto* c = static_cast<IOpcUaClientItem*>(v);
      uint32_t p1 = kUnresolved, p2 = kUnresolved;
      c->GetNamespacePosition(&p1, &p2);
      const uint32_t i1 = indexOf(p1);
      const uint32_t i2 = p2 == kUnresolved ? kUnresolved : indexOf(p2);
      c->SetNamespaceIndex(static_cast<uint16_t>(i1), static_cast<uint16_t>(i2));
    }
  }
  for (uint32_t i = 0; i < m_nReadLists; ++i) {
    ReadList& l = m_pReadLists[i];
    for (uint32_t j = 0; j < l.count; ++j) {
      uint8_t* ns = l.ghBody + 10 + 12ull * j;
      const uint32_t idx = indexOf(HopGetU16(ns));
      if (idx != kUnresolved) HopPutU16(ns, static_cast<uint16_t>(idx));
    }
  }
  m_bNsIndexDiffers = 0;
}

void COpcUaClient::StepState() {
  const uint16_t ctl = ReadWord(m_pOutput, m_nOutputSize);
  switch (m_nConnState) {
    case OpcUaConn::Idle:
      m_bConnected = m_bConnectPending = m_bDisconnecting = 0;
      m_bConnectFailArmed = 1;
      m_connectTimer.Start(0);
      m_bNsRequestPending = 0;
      // A new connection starts without answers owed from the old one.
      m_nOutstanding = 0;
      if (m_nUpdateMode == 1) STATUS_SET(2u, false);
      if (m_nUpdateMode == 2 && m_pSub != nullptr) {
        m_pSub->flags &= ~1u;
        m_pSub->id = 0;
        m_pSub->missed = 0;
        STATUS_SET(0xF0u, false);
      }
      for (uint32_t i = 0; i < m_nReadLists; ++i) m_pReadLists[i].flags &= ~7u;
      ResetWriteLists();
      if (!(ctl & 1)) m_nConnState = OpcUaConn::Connecting;
      break;
    case OpcUaConn::Connecting:
      if (!m_bConnected) {
        if (!m_bConnectPending && m_connectTimer.IsExpired()) Connect();
        break;
      }
      ClearHandleTable();
      m_nConnState = OpcUaConn::Namespaces;
      if (m_pChildren != nullptr) {
        uint32_t key;
        void* v;
        for (bool ok = m_pChildren->First(&key, &v); ok; ok = m_pChildren->Next(&key, &v)) {
          auto* c = static_cast<IOpcUaClientItem*>(v);
          if (c->GetItemType() == kOpcUaItemMethod) c->Restart();
        }
      }
      break;
    case OpcUaConn::Namespaces:
      if (m_bNsRequestPending) break;
      if (MxFailed(GetNamespaces())) break;
      if (m_bNsIndexDiffers) RemapNamespaces();
      if (m_bRebuildAfterConnect) {
        m_nConnState = OpcUaConn::Browsing;
        BrowseAllFolders();
      } else {
        m_nConnState = OpcUaConn::Handles;
      }
      break;
    case OpcUaConn::Handles: {
      for (uint32_t i = 0; i < m_nReadLists && m_nConnState == OpcUaConn::Handles; ++i) {
        ReadList& l = m_pReadLists[i];
        if (l.flags & kListHandles) continue;
        if (l.flags & (kListHandlePending | kListHandleError)) continue;
        Wr32(l.ghBody, m_nSessionHandle);
        l.flags |= kListHandlePending;
        if (MxFailed(SendServiceRequest(OpcUaInvoke::GetNodeHandles + i, OpcUaSvc::GetNodeHandles, l.ghReadLength,
                                        l.ghBodyLength, l.ghBody)))
          l.flags &= ~kListHandlePending;
      }
      if (m_nConnState != OpcUaConn::Handles) break;
      bool all = true;
      for (uint32_t i = 0; i < m_nReadLists; ++i)
        if (!(m_pReadLists[i].flags & kListHandles)) all = false;
      if (!all) break;
      for (uint32_t i = 0; i < m_nReadLists; ++i)
        m_pReadLists[i].timer.Start(
            static_cast<uint32_t>(static_cast<uint64_t>(m_nReadInterval) * i / m_nReadLists));
      m_nConnState = m_nUpdateMode == 2 ? OpcUaConn::Subscribed
                     : m_nUpdateMode == 1 ? OpcUaConn::OnRequest
                                          : OpcUaConn::Polled;
      break;
    }
    case OpcUaConn::Polled:
      SendReadLists();
      break;
    case OpcUaConn::OnRequest:
      if (!(ctl & 2)) {
        if (AllReadTimersExpired()) STATUS_SET(2u, false);
        break;
      }
      STATUS_SET(2u, true);
      SendReadLists();
      break;
    case OpcUaConn::Subscribed:
      StepSubscription();
      break;
    case OpcUaConn::Disconnecting:
      Disconnect(false);
      if (!m_bConnected && m_connectTimer.IsExpired() && !m_bDisconnecting) m_nConnState = OpcUaConn::Idle;
      break;
    case OpcUaConn::Reset:
      // Without an output area there is no reset bit to wait for.
      if (!(ctl & 1)) {
        m_connectTimer.Start(0);
        m_nConnState = OpcUaConn::Disconnecting;
      }
      break;
    case OpcUaConn::Browsing:
      if (m_pBrowseTable == nullptr || m_pBrowseTable->Count() == 0) {
        RebuildReadLists(-1);
        m_bRebuildAfterConnect = 0;
        m_nConnState = OpcUaConn::Handles;
      }
      break;
    default:
      m_nConnState = OpcUaConn::Reset;
      break;
  }
}

void COpcUaClient::RunChildren(void* taskContext) {
  bool failed = false;
  if (m_pChildren != nullptr) {
    const bool hasLists = m_nReadLists != 0;
    uint32_t key;
    void* v;
    for (bool ok = m_pChildren->First(&key, &v); ok; ok = m_pChildren->Next(&key, &v)) {
      if (MxFailed(static_cast<IOpcUaClientItem*>(v)->CycleUpdate(taskContext, hasLists))) {
        failed = true;
        break;
      }
    }
  }
  if (m_nQueuedWrites > 0 && !m_bWritePassPending && m_writeTimer.IsExpired()) {
    if (failed) {
      ResetWriteLists();
    } else {
      m_bWritePassPending = 1;
      if (MxSucceeded(SendWriteLists()))
        m_writeTimer.Start(m_nWriteInterval);
      else
        m_bWritePassPending = 0;
    }
  }
}

// ---- browsing -------------------------------------------------------------------------------

uint32_t COpcUaClient::NextBrowseInvokeId() {
  uint32_t id = m_nNextBrowseInvokeId;
  for (uint32_t tries = 0; tries < OpcUaInvoke::RangeEnd - OpcUaInvoke::BrowseFirst; ++tries) {
    // Only ids that the confirmation routing sends back to the browse handler.
    if (id < OpcUaInvoke::BrowseFirst || id > OpcUaInvoke::BrowseLast) id = OpcUaInvoke::BrowseFirst;
    if (m_pBrowseTable == nullptr || !m_pBrowseTable->Contains(id)) {
      m_nNextBrowseInvokeId = id + 1 > OpcUaInvoke::BrowseLast ? OpcUaInvoke::BrowseFirst : id + 1;
      return id;
    }
    ++id;
  }
  return 0;
}

MxResult COpcUaClient::SendBrowse(uint32_t invokeId, const uint8_t* block, uint32_t blockLength) {
  if (!m_bConnected) return MX_E_INVALID_STATE;
  const uint32_t n = NodeIdBlockLength(block, blockLength);
  if (n == 0) return MX_E_INVALID_PARAM;
  const uint32_t l = n - kNodeIdBlockHead;
  uint8_t* body = AllocCmdData(56 + l);
  if (body == nullptr) return MX_E_NO_MEMORY;
  Wr32(body, m_nSessionHandle);
  Wr32(body + 4, 100);
  Wr32(body + 8, 0);
  Wr32(body + 12, 1);
  Wr32(body + 16, 0);
  Wr32(body + 20, 255);
  Wr32(body + 24, 63);
  std::memcpy(body + 28, block, 8);
  Wr32(body + 36, l);
  Wr32(body + 40, 0);
  Wr32(body + 44, 2);
  Wr32(body + 48, 4);
  std::memcpy(body + 52, block + kNodeIdBlockHead, l);
  Wr32(body + 52 + l, 47);
  MxResult r = SendServiceRequest(invokeId, OpcUaSvc::BrowseNode, kBrowseReadLength, 56 + l, body);
  FreeCmdData(body);
  return r;
}

MxResult COpcUaClient::RequestBrowse(IOpcUaClientItem* child) {
  if (child == nullptr || m_pBrowseTable == nullptr) return MX_E_INVALID_PARAM;
  const uint32_t id = NextBrowseInvokeId();
  if (id == 0 || !m_pBrowseTable->Insert(id, child)) return kErrNoHandles;
  uint8_t block[512];
  const uint32_t n = child->CopyNodeId(block, sizeof(block));
  MxResult r = n != 0 && n <= sizeof(block) ? SendBrowse(id, block, n) : MX_E_INVALID_PARAM;
  if (MxFailed(r)) {
    m_pBrowseTable->Remove(id);
    return kErrAborted;
  }
  return MX_OK;
}

MxResult COpcUaClient::BrowseAllFolders() {
  uint32_t pos = 0;
  const char* name = nullptr;
  IOpcUaClientItem* item = nullptr;
  MxResult r = MX_OK;
  while (MxSucceeded(m_names.Next(&pos, &name, &item))) {
    if (item != nullptr && item->GetItemType() == kOpcUaItemFolder) {
      MxResult b = RequestBrowse(item);
      if (MxFailed(b)) r = b;
    }
  }
  return r;
}

void COpcUaClient::OnBrowseConfirm(uint32_t invokeId, uint32_t result, uint32_t length, const uint8_t* data) {
  void* v = nullptr;
  const bool known = m_pBrowseTable != nullptr && m_pBrowseTable->Remove(invokeId, &v);
  auto* requester = static_cast<IOpcUaClientItem*>(v);
  if (!known || requester == nullptr)
    Log(kLnkLogError, "Process Browsing Response FAILED! Unknown invokeId 0x%X in BrowseRequestTable", invokeId);
  if (result != 0) {
    if (requester == nullptr) {
      Log(kLnkLogError, "Browsing Node(s) FAILED ! (errCode 0x%X)", result);
    } else {
      char name[128];
      ChildName(requester, name, sizeof(name));
      Log(kLnkLogError, "Browsing Response for Node %s FAILED ! (errCode 0x%X)", name, result);
    }
    return;
  }
  if (requester == nullptr || length < 8) return;
  const uint32_t count = Rd32(data + 4);
  uint64_t off = 8;
  auto need = [&](uint64_t n) { return off + n <= length; };
  auto text = [&](const uint8_t** p, uint32_t* n) {
    if (!need(4)) return false;
    *n = Rd32(data + off);
    off += 4;
    if (!need(*n)) return false;
    *p = data + off;
    off += *n;
    return true;
  };
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* name = nullptr;
    const uint8_t* skip = nullptr;
    uint32_t nameLen = 0, n = 0;
    if (!text(&name, &nameLen)) break;
    if (!need(7)) break;
    off += 7;
    if (!text(&skip, &n)) break;
    if (!need(13)) break;
    off += 13;
    if (!text(&skip, &n)) break;
    if (!need(4)) break;
    off += 4;
    if (!text(&skip, &n)) break;
    const uint8_t* target = data + off;
    const uint32_t targetLen = NodeIdBlockLength(target, length - off);
    if (targetLen == 0) break;
    off += targetLen;
    if (!need(4)) break;
    off += 4;
    if (!text(&skip, &n)) break;
    const uint32_t typeLen = NodeIdBlockLength(data + off, length - off);
    if (typeLen == 0) break;
    off += typeLen;
    OnBrowseReference(requester, reinterpret_cast<const char*>(name), nameLen, target, targetLen);
  }
}

void COpcUaClient::OnBrowseReference(IOpcUaClientItem* requester, const char* name, uint32_t nameLength,
                                     const uint8_t* block, uint32_t blockLength) {
  INamedItemRegistry* reg = nullptr;
  if (MxFailed(requester->QueryInterface(OpcUaIids::NamedItemRegistry, reinterpret_cast<void**>(&reg))) ||
      reg == nullptr)
    return;
  char key[256];
  IOpcUaClientItem* child = nullptr;
  if (nameLength < sizeof(key)) {
    std::memcpy(key, name, nameLength);
    key[nameLength] = '\0';
    reg->Lookup(key, &child);
  }
  reg->Release();
  if (child == nullptr) return;
  if (child->GetItemType() == kOpcUaItemMethod) {
    const uint8_t* own = nullptr;
    uint32_t ownLen = 0;
    requester->GetNodeId(&own, &ownLen);
    child->SetNodeId(block, blockLength, own, ownLen);
  } else {
    child->SetNodeId(block, blockLength, nullptr, 0);
  }
  if (child->GetItemType() == kOpcUaItemFolder) RequestBrowse(child);
}

// ---- confirmations --------------------------------------------------------------------------

void COpcUaClient::UpdateLatency(uint64_t sendTime, uint32_t first) {
  if (sendTime == 0) return;
  const uint64_t now = Now();
  if (now == 0) return;
  const uint32_t t = static_cast<uint32_t>(static_cast<int64_t>(now - sendTime) / 1000);
  m_latency[first] = t;
  if (t < m_latency[first + 1]) m_latency[first + 1] = t;
  if (t > m_latency[first + 2]) m_latency[first + 2] = t;
}

void COpcUaClient::LnkReadWriteCon(const HopAddr&, uint32_t invokeId, uint32_t result, uint32_t length,
                                   const uint8_t* data) {
  if (data == nullptr) length = 0;
  if (invokeId != OpcUaInvoke::Connect && invokeId != OpcUaInvoke::Disconnect && m_nOutstanding > 0)
    --m_nOutstanding;
  namespace I = OpcUaInvoke;
  if (invokeId == I::Connect) return OnConnectConfirm(result, length, data);
  if (invokeId == I::Disconnect) return OnDisconnectConfirm(result);
  if (invokeId == I::GetNamespaces) return OnNamespacesConfirm(result, length, data);
  if (invokeId >= I::GetNodeHandles && invokeId < I::ReadList)
    return OnHandlesConfirm(invokeId - I::GetNodeHandles, result, length, data);
  if (invokeId >= I::ReadList && invokeId < I::Subscription)
    return OnReadListConfirm(invokeId - I::ReadList, result, length, data);
  if (invokeId >= I::Subscription && invokeId < I::WriteList) return OnSubscriptionConfirm(result, length, data);
  if (invokeId >= I::WriteList && invokeId < I::BrowseFirst)
    return OnWriteListConfirm(invokeId - I::WriteList, result, length, data);
  if (invokeId >= I::BrowseFirst && invokeId <= I::BrowseLast) return OnBrowseConfirm(invokeId, result, length, data);
  if (IOpcUaClientItem* child = FindChild(invokeId)) child->OnConfirm(static_cast<MxResult>(result), length, data);
}

void COpcUaClient::OnConnectConfirm(uint32_t result, uint32_t length, const uint8_t* data) {
  if (result == 0 && length == 4) {
    m_nSessionHandle = Rd32(data);
    m_bConnected = 1;
    m_bConnectFailArmed = 0;
    m_connectTimer.Start(0);
    ModuleMemFree(m_pConnectedUrl);
    m_pConnectedUrl = nullptr;
    if (m_pEndpointUrl != nullptr) {
      const size_t n = std::strlen(m_pEndpointUrl);
      m_pConnectedUrl = static_cast<char*>(ModuleMemAlloc(n + 1));
      if (m_pConnectedUrl != nullptr) std::memcpy(m_pConnectedUrl, m_pEndpointUrl, n + 1);
    }
    ++m_counters[OpcUaCnt::Connects];
    Log(kLnkLogInfo, "Successfully connected to %s. ", m_pEndpointUrl != nullptr ? m_pEndpointUrl : "");
  } else {
    if (m_bConnectFailArmed && !m_bShutdownSeen) {
      m_bConnectFailArmed = 0;
      const char* url = m_pEndpointUrl != nullptr ? m_pEndpointUrl : "";
      if (result == kSvcNotRunning)
        Log(kLnkLogError, "Could not connect to %s (errCode 0x%X), DiVuzAdOruzez not running !", url, result);
      else if (result == kSvcCertificates)
        Log(kLnkLogError, "Could not connect to %s (errCode 0x%X), check Certificates on each side !", url, result);
      else
        Log(kLnkLogError, "Could not connect to %s (errCode 0x%X) !", url, result);
    }
    ++m_counters[OpcUaCnt::ConnectFailures];
  }
  m_bConnectPending = 0;
}

void COpcUaClient::OnDisconnectConfirm(uint32_t result) {
  if (result == 0) {
    Log(kLnkLogInfo, "Disconnected from %s.", m_pConnectedUrl != nullptr ? m_pConnectedUrl : "");
    ++m_counters[OpcUaCnt::Disconnects];
  } else {
    ++m_counters[OpcUaCnt::DisconnectFailures];
  }
  m_connectTimer.Start(0);
  m_bDisconnecting = 0;
  m_bConnected = 0;
  m_nSessionHandle = 0;
}

void COpcUaClient::OnNamespacesConfirm(uint32_t result, uint32_t length, const uint8_t* data) {
  if (result == 0 && length >= 2) {
    for (uint32_t i = 0; i < m_nNamespaces; ++i) {
      Namespace& e = m_pNamespaces[i];
      if (e.serverIndex != kUnresolved) continue;
      e.serverIndex = HopGetU16(data);
      if (e.serverIndex != e.position) m_bNsIndexDiffers = 1;
      break;
    }
    ++m_counters[OpcUaCnt::NamespacesResolved];
  } else if (!m_bDisconnecting) {
    ++m_counters[OpcUaCnt::NamespaceFailures];
    Log(kLnkLogError, "Error while resolving namespace !");
    m_nConnState = OpcUaConn::Reset;
  }
  m_bNsRequestPending = 0;
}

void COpcUaClient::OnHandlesConfirm(uint32_t i, uint32_t result, uint32_t length, const uint8_t* data) {
  if (i >= m_nReadLists) return;
  ReadList& l = m_pReadLists[i];
  l.flags &= ~kListHandlePending;
  const uint32_t k = l.count;
  // An answer must carry a status and a handle for every node of the list.
  if (result == 0 && static_cast<uint64_t>(length) < 8ull * k) result = LnkErr::DataInvalid;
  if (result == 0) {
    uint32_t errors = 0;
    const bool reported = (l.flags & kListHandleError) != 0;
    for (uint32_t j = 0; j < k; ++j) {
      const uint32_t status = Rd32(data + 4ull * j);
      IOpcUaClientItem* child = FindChild(l.keys[j]);
      if (status != 0) {
        if (child != nullptr) child->OnHandleError(status);
        if (!reported && errors == 0) {
          char name[128];
          ChildName(child, name, sizeof(name));
          Log(kLnkLogError, "Error getting node handle(s) (list request %d of %d) ! (eg. for %s (errCode 0x%08X)) !",
              static_cast<int>(i + 1), static_cast<int>(m_nReadLists), name, status);
        }
        l.flags |= kListHandleError;
        ++errors;
      } else {
        const uint32_t handle = Rd32(data + 4ull * k + 4ull * j);
        Wr32(l.rlBody + 8 + 4ull * j, handle);
        if (child != nullptr) {
          child->SetHandle(handle);
          if (m_pHandles != nullptr && !m_pHandles->Insert(handle, child) && m_pHandles->Grow(0))
            m_pHandles->Insert(handle, child);
        }
      }
    }
    if (errors != 0) {
      ++m_counters[OpcUaCnt::ListHandleErrors];
      Log(kLnkLogDetail, "Aquired %d node handle(s) of %d requested (list request %d of %d) !",
          static_cast<int>(k - errors), static_cast<int>(k), static_cast<int>(i + 1),
          static_cast<int>(m_nReadLists));
    } else {
      if (m_nReadLists == 1)
        Log(kLnkLogInfo, "Aquired all node handles.");
      else
        Log(kLnkLogInfo, "Aquired all node handles (list request %d of %d).", static_cast<int>(i + 1),
            static_cast<int>(m_nReadLists));
      ++m_counters[OpcUaCnt::ListHandlesOk];
      l.flags |= kListHandles;
    }
  } else if (!m_bDisconnecting) {
    Log(kLnkLogError, "Error while getting node handle(s) (errCode 0x%08X) !", result);
    l.flags |= kListHandleError;
    ++m_counters[OpcUaCnt::ListHandleErrors];
  }
  bool done = true, anyError = false;
  for (uint32_t j = 0; j < m_nReadLists; ++j) {
    const uint32_t f = m_pReadLists[j].flags;
    if (!(f & (kListHandles | kListHandleError))) done = false;
    if (f & kListHandleError) anyError = true;
  }
  if (done && anyError) {
    Log(kLnkLogError, "Error while getting node handle(s) ! Reset Connection !");
    m_nConnState = OpcUaConn::Reset;
  }
}

void COpcUaClient::ConnectionError(uint32_t result, const char* ownText) {
  switch (result) {
    case kSvcClosed:
      Log(kLnkLogError, "Connection was closed, or host not reachable (errCode 0x%X), reset connection !", result);
      break;
    case kSvcTimeout: Log(kLnkLogError, "Received timeout event (errCode 0x%X), reset connection !", result); break;
    case kSvcInvalidHandle:
      Log(kLnkLogError, "Received invalid handle event (errCode 0x%X), reset connection !", result);
      break;
    case kSvcInvalidNodeHandle:
      Log(kLnkLogError, "Received invalid node handle event (errCode 0x%X), reset connection !", result);
      break;
    default:
      LnkLogFmt(GetLogSink(), kLnkLogError, ownText, result);
      if (result == kSvcNotRunning) m_nConnState = OpcUaConn::Reset;
      return;
  }
  m_nConnState = OpcUaConn::Reset;
}

void COpcUaClient::OnReadListConfirm(uint32_t i, uint32_t result, uint32_t length, const uint8_t* data) {
  if (i >= m_nReadLists) return;
  ReadList& l = m_pReadLists[i];
  UpdateLatency(l.sendTime, 2);
  if (result == 0) {
    const uint32_t k = l.count;
    const uint64_t heads = 16ull * k;
    uint64_t off = heads;
    for (uint32_t j = 0; j < k && 16ull * j + 16 <= length; ++j) {
      const uint8_t* header = data + 16ull * j;
      const uint32_t vlen = Rd32(header + 4);
      // The child sees only the bytes that arrived for its slot.
      const uint64_t left = off < length ? length - off : 0;
      const uint32_t avail = static_cast<uint32_t>(vlen < left ? vlen : left);
      uint32_t needed = 0;
      IOpcUaClientItem* child = FindChild(l.keys[j]);
      if (child != nullptr) {
        const uint8_t* value = off < length ? data + off : data + length;
        const MxResult r = child->OnReadValue(header, value, avail, Rd32(header), 0, &needed);
        if (MxFailed(r)) {
          char name[128];
          ChildName(child, name, sizeof(name));
          Log(kLnkLogError, "ReadList failed on Node: \"%s\" (errCode 0x%08X) !", name, Rd32(header));
        }
      }
      off += vlen > needed ? vlen : needed;
    }
    ++m_counters[OpcUaCnt::ReadListOk];
  } else if (!m_bDisconnecting) {
    ++m_counters[OpcUaCnt::ReadListFailures];
    ConnectionError(result, "ReadList failed (errCode 0x%X) !");
  }
  l.flags &= ~kListReadPending;
  if (AllReadTimersExpired()) STATUS_SET(2u, false);
}

void COpcUaClient::OnSubscriptionConfirm(uint32_t result, uint32_t length, const uint8_t* data) {
  if (m_pSub == nullptr || m_pSubRequest == nullptr) return;
  // The answer is the revised header followed by the subscription id.
  if (result == 0 && length < 20) result = LnkErr::DataInvalid;
  if (result != 0) {
    if (!m_bDisconnecting) {
      Log(kLnkLogError, "Received subscription data is invalid (errCode 0x%X), reset connection !", result);
      m_nConnState = OpcUaConn::Reset;
    }
    return;
  }
  const uint32_t id = Rd32(data + length - 4);
  m_pSub->id = id;
  const uint8_t* req = m_pSubRequest;
  const bool same = Rd32(req) == Rd32(data) && Rd32(req + 4) == Rd32(data + 4) && Rd32(req + 8) == Rd32(data + 8) &&
                    req[12] == data[12] && req[13] == data[13];
  if (same) {
    Log(kLnkLogInfo, "Subscription created, Id: 0x%X.", id);
  } else {
    Log(kLnkLogDetail, "Subscription Details Returned for Id: 0x%X", id);
    Log(kLnkLogDetail, "changed the following internally:");
    if (Rd32(req + 4) != Rd32(data + 4))
      Log(kLnkLogDetail, "\t\t- LifetimeCount: %d -> %d", static_cast<int>(Rd32(req + 4)),
          static_cast<int>(Rd32(data + 4)));
    if (Rd32(req + 8) != Rd32(data + 8))
      Log(kLnkLogDetail, "\t\t- MaxKeepAliveCount: %d -> %d", static_cast<int>(Rd32(req + 8)),
          static_cast<int>(Rd32(data + 8)));
    if (req[12] != data[12]) Log(kLnkLogDetail, "\t\t- MaxNotificationPerPublish: %d -> %d", req[12], data[12]);
    if (req[13] != data[13]) Log(kLnkLogDetail, "\t\t- Priority: %d -> %d", req[13], data[13]);
    if (Rd32(req) != Rd32(data))
      Log(kLnkLogDetail, "\t\t- PublishIntervall: %d -> %d", static_cast<int>(Rd32(req)),
          static_cast<int>(Rd32(data)));
    std::memcpy(m_pSubRequest, data, 16);
  }
  RestartSupervision();
}

void COpcUaClient::OnWriteListConfirm(uint32_t i, uint32_t result, uint32_t length, const uint8_t* data) {
  if (i >= m_nWriteLists) return;
  WriteList& w = m_pWriteLists[i];
  UpdateLatency(w.sendTime, 5);
  if (result == 0) {
    for (uint32_t j = 0; j < w.itemCount; ++j) {
      IOpcUaClientItem* child = FindChild(w.keys[j]);
      if (child == nullptr) continue;
      // Items without a status in a short answer are released as discarded.
      const bool have = 8ull * j + 8 <= length;
      const uint64_t status = have ? HopGetU64(data + 8ull * j) : kOpcUaWriteStatusReset;
      if (MxFailed(child->OnWriteStatus(status))) {
        char name[128];
        ChildName(child, name, sizeof(name));
        const uint32_t lo = static_cast<uint32_t>(status), hi = static_cast<uint32_t>(status >> 32);
        if (hi != 0)
          Log(kLnkLogError, "WriteList failed on Node: \"%s\" (errCode 0x%08X | 0x%08X) !", name, lo, hi);
        else
          Log(kLnkLogError, "WriteList failed on Node: \"%s\" (errCode 0x%08X) !", name, lo);
        ++m_counters[OpcUaCnt::WriteListFailures];
      }
    }
    ++m_counters[OpcUaCnt::WriteListOk];
  } else if (!m_bDisconnecting) {
    ++m_counters[OpcUaCnt::WriteListFailures];
    ConnectionError(result, "WriteList failed (errCode 0x%X) !");
  }
  w.pending = 0;
  bool anyPending = false;
  for (uint32_t j = 0; j < m_nWriteLists; ++j)
    if (m_pWriteLists[j].pending) anyPending = true;
  if (!anyPending) {
    m_bWritePassPending = 0;
    ResetWriteLists();
  }
}

// ---- indications ----------------------------------------------------------------------------

void COpcUaClient::LnkReadInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                              uint32_t length) {
  if (group >= 0xF000 && group <= 0xFFFF)
    return CLnkWatchServerModule::LnkReadInd(source, invokeId, group, offset, length);
  if (State() != kMxStateOp) {
    LnkReadRes(source, invokeId, LnkErr::InvalidState, 0, nullptr);
    return;
  }
  const uint32_t code = group & 0xFFFF;
  if (!(group & 0x80000000u) || (code != 1 && code != 2)) {
    LnkReadRes(source, invokeId, LnkErr::GroupNotServed, 0, nullptr);
    return;
  }
  const void* block = code == 1 ? static_cast<const void*>(m_counters) : static_cast<const void*>(m_latency);
  const uint32_t size = code == 1 ? sizeof(m_counters) : sizeof(m_latency);
  if (length < size) {
    LnkReadRes(source, invokeId, LnkErr::SizeWrong, 0, nullptr);
    return;
  }
  LnkReadRes(source, invokeId, 0, size, block);
}

void COpcUaClient::OnSubscriptionData(uint32_t length, const uint8_t* data) {
  if (length < 4) return;
  const uint32_t n = Rd32(data);
  const uint64_t heads = 4ull + 20ull * n;
  if (heads > length) return;
  uint64_t off = heads;
  for (uint32_t j = 0; j < n; ++j) {
    const uint8_t* header = data + 4 + 16ull * j;
    const uint32_t handle = Rd32(data + 4 + 16ull * n + 4ull * j);
    const uint32_t vlen = Rd32(header + 4);
    const uint64_t left = off < length ? length - off : 0;
    const uint32_t avail = static_cast<uint32_t>(vlen < left ? vlen : left);
    uint32_t needed = 0;
    void* v = nullptr;
    if (m_pHandles != nullptr && m_pHandles->Find(handle, &v) && v != nullptr) {
      auto* child = static_cast<IOpcUaClientItem*>(v);
      const uint8_t* value = off < length ? data + off : data + length;
      const MxResult r = child->OnReadValue(header, value, avail, Rd32(header), 0, &needed);
      if (MxFailed(r)) {
        char name[128];
        ChildName(child, name, sizeof(name));
        Log(kLnkLogError, "ReadList failed on Node: \"%s\" (errCode 0x%08X) !", name, Rd32(header));
      }
      RestartSupervision();
    }
    off += vlen > needed ? vlen : needed;
  }
}

void COpcUaClient::LnkWriteInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                               uint32_t length, const uint8_t* data) {
  if (group >= 0xF000 && group <= 0xFFFF)
    return CLnkWatchServerModule::LnkWriteInd(source, invokeId, group, offset, length, data);
  if (State() != kMxStateOp) {
    LnkWriteRes(source, invokeId, LnkErr::InvalidState);
    return;
  }
  const uint32_t code = group & 0xFFFF;
  uint32_t answer = 0;
  if (!(group & 0x80000000u)) {
    answer = LnkErr::GroupNotServed;
  } else {
    switch (code) {
      case 0: std::memset(m_counters, 0, sizeof(m_counters)); break;
      case 1: {
        // The log block holds the "%s" format and at most kWhole text bytes; a longer
        // text is cut with a marker rather than dropped by the log.
        constexpr uint32_t kWhole = kLnkLogDataEnd - kLnkLogHeadSize - sizeof("%s") - 1;
        constexpr char kCut[] = "...";
        char text[kWhole + 1];
        const void* nul = length != 0 ? std::memchr(data, 0, length) : nullptr;
        const uint32_t textLength = nul != nullptr ? uint32_t(static_cast<const uint8_t*>(nul) - data) : length;
        const uint32_t n = textLength < kWhole ? textLength : kWhole;
        if (n != 0) std::memcpy(text, data, n);
        text[n] = '\0';
        if (textLength > kWhole) std::memcpy(text + kWhole - (sizeof(kCut) - 1), kCut, sizeof(kCut));
        Log(kLnkLogError, "%s", text);
        break;
      }
      case 3: OnSubscriptionData(length, data); break;
      case 4: {
        if (length < 4) {
          answer = LnkErr::SizeWrong;
          break;
        }
        const uint32_t id = Rd32(data);
        if (offset == kSvcSubscriptionInvalid)
          Log(kLnkLogError, "Subscription (Id: 0x%X) got invalid (errCode 0x%X), reset Connection!", id, offset);
        else
          Log(kLnkLogError, "Subscription (Id: 0x%X) status changed (0x%X), reset Connection!", id, offset);
        m_nConnState = OpcUaConn::Reset;
        break;
      }
      case 5:
        if (m_pSub != nullptr) {
          m_pSub->flags |= 1;
          m_pSub->missed = 0;
          RestartSupervision();
        }
        break;
      case 6: {
        if (length < 8) {
          answer = LnkErr::SizeWrong;
          break;
        }
        if (m_bConnectPending || m_bDisconnecting) break;
        const uint32_t status = Rd32(data), hr = Rd32(data + 4);
        switch (status) {
          case 0:
          case 3: Log(kLnkLogError, "Connection was closed, reset connection !"); break;
          case 2: Log(kLnkLogError, "Connection monitoring watchdog timeout, reset connection !"); break;
          case 4:
            m_bShutdownSeen = 1;
            Log(kLnkLogError, "Connection was closed, received Shutdown Event !");
            break;
          case 5: Log(kLnkLogError, "Connection was closed, unable to reuse session, reset connection !"); break;
          case 0xDEAD: Log(kLnkLogError, "Connection was closed (hr: 0x%08X), reset connection !", hr); break;
          default: break;
        }
        m_nConnState = OpcUaConn::Reset;
        break;
      }
      default: answer = LnkErr::GroupNotServed; break;
    }
  }
  LnkWriteRes(source, invokeId, answer);
}

uint8_t* COpcUaClient::ResolveAreaPointer(uint32_t group, uint32_t offset, uint32_t size, uint32_t* flags) {
  uint8_t* area = nullptr;
  uint32_t areaSize = 0;
  if (group == 0xF020 || group == 0xF021) {
    area = m_pInput;
    areaSize = m_nInputSize;
  } else if (group == 0xF030 || group == 0xF031) {
    area = m_pOutput;
    areaSize = m_nOutputSize;
  }
  if (area == nullptr || uint64_t(offset) + size > areaSize) return nullptr;
  if (flags != nullptr) *flags |= kLnkAreaNoCache;
  return area + offset;
}
