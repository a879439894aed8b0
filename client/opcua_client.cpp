// Client device over the outside client service: creation, interfaces, parameters, children, state changes.
#include "client/opcua_client_internal.h"

#include <cstdarg>

#include "module/messaging/lnk_log.h"

using namespace opcua_client_detail;
using opcua_item::SetTextParam;

// *out is cleared first, so a caller sees null on every failure. The new object is deleted when it
// does not serve iid; on success the caller holds the reference that QueryInterface hands out.
MxResult CreateOpcUaClient(const MxGuid& classId, const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  auto* obj = new (std::nothrow) COpcUaClient();
  if (obj == nullptr) return MX_E_NO_MEMORY;
  MxResult r = static_cast<IMxObject*>(obj)->QueryInterface(iid, out);
  if (MxFailed(r)) delete obj;
  return r;
}

// Both timers start at 0 when the object is built. The service port starts at the default and is
// set to it again in OnInitToPreop.
COpcUaClient::COpcUaClient() : COpcUaTaskDevice(MxClsid(0x03130080)) {
  m_latency[3] = 0xFFFFFFFFu;
  m_latency[6] = 0xFFFFFFFFu;
  m_connectTimer.Start(0);
  m_writeTimer.Start(0);
  m_serviceAddr.port = OpcUaSvc::DefaultPort;
}

// Frees the same owned buffers and queues that OnPreopToInit frees. OnPreopToInit nulls its
// pointers, so running both frees nothing twice.
COpcUaClient::~COpcUaClient() {
  m_names.Destroy();
  FreeRequestQueues();
  FreeNamespaces();
  ModuleMemFree(m_pEndpointUrl);
  ModuleMemFree(m_pUserName);
  ModuleMemFree(m_pPassword);
  ReleaseInterfaces();
}

// Formats into the log sink. A logging failure is dropped because there is no other place to
// report it.
void COpcUaClient::Log(uint32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  MxIgnore(LnkLogFmtV(GetLogSink(), level, format, args), "nowhere else to log to");
  va_end(args);
}

// Returns 0 while the system services are not held (before OnInitToPreop or after their release)
// or when the call fails, so 0 reads as "time unknown".
uint64_t COpcUaClient::Now() {
  int64_t t = 0;
  if (m_pSysServices == nullptr || MxFailed(m_pSysServices->GetCurrentTime(&t))) return 0;
  return static_cast<uint64_t>(t);
}

// ---- interfaces ---------------------------------------------------------------------------

MxResult COpcUaClient::QueryInterfaceEx(const MxGuid& iid, void** out) {
  *out = nullptr;
  // The three interfaces of this object take a reference at the end of the method. The forwarded
  // interface does not, since the parent's QueryInterface answers for it.
  if (iid == OpcUaIids::DeviceBox) {
    *out = static_cast<IOpcUaDeviceBox*>(this);
  } else if (iid == OpcUaIids::ClientDevice) {
    *out = static_cast<IOpcUaClientDevice*>(this);
  } else if (iid == OpcUaIids::NamedItemRegistry) {
    *out = static_cast<INamedItemRegistry*>(this);
  } else if (iid == OpcUaIids::CyclicRegistry) {
    // Only through a parent whose kind was checked: another kind's {03130002} is another interface.
    return m_pParent != nullptr ? m_pParent->QueryInterface(iid, out) : MX_E_IF_NOT_SUPPORTED;
  } else {
    return MX_E_IF_NOT_SUPPORTED;
  }
  AddRef();
  return MX_OK;
}

// ---- parameters -----------------------------------------------------------------------------

MxResult COpcUaClient::GetObjPara(uint32_t paramId, uint32_t* length, void** data, uint32_t context) {
  // Only context 0 is served; any other context gets kErrGroup. The same check guards SetObjPara.
  if (context != 0) return kErrGroup;
  return GetParameter(paramId, length, data);
}

MxResult COpcUaClient::GetParameter(uint32_t paramId, uint32_t* length, void** data) {
  if (length == nullptr || data == nullptr) return MX_E_POINTER;
  namespace P = OpcUaClientPid;
  // Every id at or above ImageBase is treated as an image access and never reaches the switch.
  if (paramId >= P::ImageBase) return GetImageValue(paramId, length, data);
  switch (paramId) {
    // Hands out the internal buffer, not a copy. It stays valid only until the next set of the URL
    // or OnPreopToInit.
    case P::EndpointUrl:
      *data = m_pEndpointUrl;
      *length = m_nEndpointUrlLen;
      return MX_OK;
    // Each value is copied with its own fixed width: 4 bytes for most, 2 for the connect high
    // words and the device port, 1 for WriteImmediately.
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
  return SetParameter(paramId, length, data);
}

MxResult COpcUaClient::SetParameter(uint32_t paramId, uint32_t length, const void* data) {
  namespace P = OpcUaClientPid;
  // A null data pointer is refused only with a nonzero length, so a zero-length set may pass null
  // (as when clearing a text).
  if (length != 0 && data == nullptr) return MX_E_POINTER;
  const auto* d = static_cast<const uint8_t*>(data);
  if (paramId >= P::ImageBase) return SetImageValue(paramId, length, data);
  switch (paramId) {
    case P::EndpointUrl: {
      MxResult r = SetTextParam(&m_pEndpointUrl, &m_nEndpointUrlLen, data, length);
      if (MxFailed(r)) return r;
      // Outside Op the new URL simply waits for the next start. In Op every non-empty namespace
      // loses its resolved index, and the connection state goes to Reset with a rebuild requested.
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
      // The net id must be exactly 6 bytes. The flag stops OnInitToPreop from overwriting it with
      // the router's local address.
      if (length != 6) return MX_E_SIZE;
      std::memcpy(m_serviceAddr.netId, d, 6);
      m_bServiceNetIdSet = true;
      return MX_OK;
    case P::RuntimeContext:
      if (length != kRuntimeContextSize) return MX_E_SIZE;
      std::memcpy(m_runtimeContext, d, kRuntimeContextSize);
      return MX_OK;
    // Unknown ids with bit 0x8000 set are answered MX_S_NOTHING_DONE instead of
    // MX_E_PARAM_NOT_SERVED.
    default: return (paramId & 0x8000u) ? MX_S_NOTHING_DONE : MX_E_PARAM_NOT_SERVED;
  }
}

// Bits 24 to 29 of an image parameter id name the area, bit 30 asks for one bit, bits 0
// to 23 are the byte offset (the bit offset with bit 30).
namespace {
constexpr uint32_t kImageBitAccess = 0x40000000u;
// The low three bits of the bit offset pick the bit: bit offset 13 is byte 1 (after the divide by
// 8 below) with mask 1 << 5 = 0x20.
uint8_t ImageBitMask(uint32_t paramId) { return static_cast<uint8_t>(1u << ((paramId & 0xFFFFFF) % 8)); }
}  // namespace

MxResult COpcUaClient::GetImagePointer(uint32_t paramId, uint32_t* length, uint8_t** pointer) {
  if (paramId < OpcUaClientPid::ImageBase) return MX_E_PARAM_NOT_SERVED;
  // The area takes 6 bits, so areas 0 to 63 can be named, but GetAreaPointer serves only 0 and 1.
  const uint32_t area = (paramId >> 24) & 0x3F;
  const uint32_t offset = paramId & 0xFFFFFF;
  return GetAreaPointer(area, (paramId & kImageBitAccess) != 0 ? offset / 8 : offset, length, pointer, 0);
}

MxResult COpcUaClient::GetImageValue(uint32_t paramId, uint32_t* length, void** data) {
  uint8_t* p = nullptr;
  if ((paramId & kImageBitAccess) != 0) {
    uint32_t one = 1;
    MxResult r = GetImagePointer(paramId, &one, &p);
    if (MxFailed(r)) return r;
    // A buffer of length 0 is told the single byte it needs and gets MX_E_SIZE.
    if (*length < 1) {
      *length = 1;
      return MX_E_SIZE;
    }
    if (*data == nullptr) return MX_E_POINTER;
    *static_cast<uint8_t*>(*data) = (*p & ImageBitMask(paramId)) ? 1 : 0;
    *length = 1;
    return MX_OK;
  }
  uint32_t n = *length;
  if (n == 0) return MX_E_SIZE;
  // A get is clamped to what is left of the area.
  uint32_t room = 0;
  // The probe asks with room 0 and no pointer. Only a successful probe with a nonzero room smaller
  // than the request cuts n to room; otherwise the request goes ahead as asked.
  if (MxSucceeded(GetImagePointer(paramId, &room, nullptr)) && room != 0 && n > room) n = room;
  MxResult r = GetImagePointer(paramId, &n, &p);
  if (MxFailed(r)) return r;
  // *data is checked only after the area has resolved, so a bad id is reported before a null
  // buffer.
  if (*data == nullptr) return MX_E_POINTER;
  std::memcpy(*data, p, n);
  *length = n;
  return MX_OK;
}

MxResult COpcUaClient::SetImageValue(uint32_t paramId, uint32_t length, const void* data) {
  uint8_t* p = nullptr;
  if ((paramId & kImageBitAccess) != 0) {
    uint32_t one = 1;
    MxResult r = GetImagePointer(paramId, &one, &p);
    if (MxFailed(r)) return r;
    if (length < 1) return MX_E_SIZE;
    // Read-modify-write of the one byte: a nonzero first data byte sets the bit, zero clears it,
    // and the other seven bits keep their values.
    if (*static_cast<const uint8_t*>(data) != 0)
      *p = static_cast<uint8_t>(*p | ImageBitMask(paramId));
    else
      *p = static_cast<uint8_t>(*p & ~ImageBitMask(paramId));
    return MX_OK;
  }
  if (length == 0) return MX_E_SIZE;
  // Unlike a get, a set is not clamped: the length goes to GetImagePointer exactly as given.
  MxResult r = GetImagePointer(paramId, &length, &p);
  if (MxFailed(r)) return r;
  std::memcpy(p, data, length);
  return MX_OK;
}

MxResult COpcUaClient::GetAreaPointer(uint32_t area, uint32_t offset, uint32_t* length, uint8_t** pointer,
                                      uint32_t flags) {
  // Area 0 is the input image and area 1 the output image; any other area is MX_E_INVALID_PARAM.
  if (area == 0) return ::GetAreaPointer(m_pInput, m_nInputSize, offset, length, pointer, flags);
  if (area == 1) return ::GetAreaPointer(m_pOutput, m_nOutputSize, offset, length, pointer, flags);
  return MX_E_INVALID_PARAM;
}

MxResult COpcUaClient::SetRequestListConfig(const uint8_t* d, uint32_t size) {
  // Block layout: a u32 count of read lists. Each list is two u32 lengths, the gh body, two u32
  // lengths, the rl body and k u32 keys. Then a u32 count m of write lists, each with a pair of
  // u32 (items, data size).
  if (size < 4) return MX_E_SIZE;
  const uint32_t n = HopGetU32(d);
  // Old lists are freed before the block is checked, so a refused block leaves no lists at all. A
  // count of 0 clears the lists and ignores the write-list part.
  if (m_nReadLists != 0 || m_nWriteLists != 0) FreeLists();
  if (n == 0) return MX_OK;
  if (n > kMaxLists) return MX_E_DATA_INVALID;
  ReadList* lists = AllocZeroed<ReadList>(n);
  if (lists == nullptr) return MX_E_NO_MEMORY;
  // Offsets are 64-bit, so adding 32-bit lengths from the block cannot wrap past the size checks.
  uint64_t off = 4;
  MxResult r = MX_OK;
  uint32_t built = 0;
  // fail frees only the first `built` lists. built is raised before the allocation check, so a
  // list whose bodies were only partly allocated is freed as well.
  auto fail = [&](MxResult code) {
    FreeReadListArray(lists, built);
    return code;
  };
  for (uint32_t i = 0; i < n; ++i) {
    ReadList& l = lists[i];
    l.timer.Start(0);
    if (off + 8 > size) return fail(MX_E_SIZE);
    l.ghReadLength = HopGetU32(d + off);
    l.ghBodyLength = HopGetU32(d + off + 4);
    off += 8;
    if (off + l.ghBodyLength + 8 > size) return fail(MX_E_SIZE);
    const uint8_t* gh = d + off;
    off += l.ghBodyLength;
    l.rlReadLength = HopGetU32(d + off);
    l.rlBodyLength = HopGetU32(d + off + 4);
    off += 8;
    if (off + l.rlBodyLength > size) return fail(MX_E_SIZE);
    const uint8_t* rl = d + off;
    off += l.rlBodyLength;
    // Both bodies must hold the K entries that the answers are matched against.
    if (l.rlBodyLength < 8 || l.ghBodyLength < 10) return fail(MX_E_DATA_INVALID);
    // k is read from the rl body and must equal the count in the gh body. For k = 3 the rl body
    // needs at least 8 + 48 = 56 bytes and the gh body at least 10 + 36 = 46.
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
    for (uint32_t j = 0; j < k; ++j) l.keys[j] = HopGetU32(d + off + 4ull * j);
    off += 4ull * k;
  }
  if (off + 4 > size) return fail(MX_E_SIZE);
  const uint32_t m = HopGetU32(d + off);
  off += 4;
  if (m > kMaxLists) return fail(MX_E_DATA_INVALID);
  if (off + 8ull * m > size) return fail(MX_E_SIZE);
  // Nothing in the block carries the write lists' items: their sizes are bounded by
  // what the device can send. A full list must fit one request of the queue, and all
  // lists together what the queue holds at once.
  uint64_t total = 0;
  for (uint32_t i = 0; i < m; ++i) {
    const uint64_t items = HopGetU32(d + off + 8ull * i), data = HopGetU32(d + off + 8ull * i + 4);
    // One write list's request is 12 + 16 bytes per item plus its data: 10 items with 40 data
    // bytes give 212 bytes. That plus kQueueHead must fit one buffer, and the running total must
    // fit the whole queue.
    const uint64_t request = 12 + 16 * items + data;
    total += request;
    if (request + kQueueHead > m_nBufferSize || total > uint64_t(m_nBufferSize) * m_nQueueCapacity) {
      LogServer(kMxLogError,
                "RequestListConfig refused ('%s' OID 0x%08X): write list %u of %llu items and %llu bytes is larger "
                "than the device can send (%u bytes a request, %llu for all write lists)",
                ObjectName(), ObjectId(), i + 1, static_cast<unsigned long long>(items),
                static_cast<unsigned long long>(data), m_nBufferSize - kQueueHead,
                static_cast<unsigned long long>(uint64_t(m_nBufferSize) * m_nQueueCapacity));
      return fail(MX_E_DATA_INVALID);
    }
  }
  WriteList* wls = nullptr;
  if (m != 0) {
    wls = AllocZeroed<WriteList>(m);
    if (wls == nullptr) return fail(MX_E_NO_MEMORY);
    for (uint32_t i = 0; i < m; ++i) {
      WriteList& w = wls[i];
      w.maxItems = HopGetU32(d + off + 8ull * i);
      w.dataSize = HopGetU32(d + off + 8ull * i + 4);
      w.handles = AllocZeroed<uint32_t>(w.maxItems);
      w.lengths = AllocZeroed<uint32_t>(w.maxItems);
      w.itemWords = AllocZeroed<uint64_t>(w.maxItems);
      w.keys = AllocZeroed<uint32_t>(w.maxItems);
      w.data = AllocZeroed<uint8_t>(w.dataSize);
      // A failed allocation only records MX_E_NO_MEMORY and the loop goes on. The lists are
      // installed anyway and FreeLists then frees read and write lists together.
      if (w.handles == nullptr || w.lengths == nullptr || w.itemWords == nullptr || w.keys == nullptr ||
          w.data == nullptr)
        r = MX_E_NO_MEMORY;
    }
  }
  m_pReadLists = lists;
  m_nReadLists = n;
  m_pWriteLists = wls;
  m_nWriteLists = m;
  // The current write list starts at 1 when any write list exists, and at 0 when none does.
  m_nCurrentWriteList = m != 0 ? 1 : 0;
  if (MxFailed(r)) FreeLists();
  return r;
}

// Bytes after the last entry are not read. An empty entry is never requested.
MxResult COpcUaClient::SetNamespaceTable(const uint8_t* d, uint32_t size) {
  // A parse error leaves the old table in place; the old table is freed only once the new one has
  // parsed. Empty entries get index 0, matching the reset done when the URL changes in Op.
  OpcUaNamespaceParse p = ParseNamespaceTable(d, size);
  if (MxFailed(p.result)) return p.result;
  for (uint32_t i = 0; i < p.count; ++i)
    if (p.entries[i].length == 0) p.entries[i].serverIndex = 0;
  FreeNamespaces();
  m_pNamespaces = p.entries;
  m_nNamespaces = p.count;
  return MX_OK;
}

MxResult COpcUaClient::SetUpdateMode(const uint8_t* d, uint32_t size) {
  if (size < 4) return MX_E_SIZE;
  // Mode 2 with exactly one read list needs 17 bytes: the mode byte plus a 16-byte header copied
  // to the front of the subscription request. For any other list count only the mode is stored.
  if (d[0] == 2 && m_nReadLists == 1) {
    // The header is kept only when it came with the parameter.
    if (size < 17) return MX_E_SIZE;
    FreeSubscription();
    const ReadList& l = m_pReadLists[0];
    // The request is the 16-byte header plus the list's rl body when the list has items: an rl
    // body of 56 bytes gives 72.
    m_nSubRequestLength = 16 + (l.count != 0 ? l.rlBodyLength : 0);
    m_bSubWithoutItems = l.count == 0 ? 1 : 0;
    m_pSubRequest = AllocZeroed<uint8_t>(m_nSubRequestLength);
    m_pSub = AllocZeroed<Subscription>(1);
    // On allocation failure the lists are freed and the mode stays unchanged.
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

// ---- children -------------------------------------------------------------------------------

MxResult COpcUaClient::RegisterChild(uint32_t key, IOpcUaClientItem* child) {
  // The child table must already exist, and a key that is already present is refused with
  // kErrGeneral.
  if (m_pChildren == nullptr) return MX_E_INVALID_STATE;
  if (child == nullptr) return MX_E_POINTER;
  if (m_pChildren->Contains(key)) return kErrGeneral;
  // A failed insert grows the table once and retries once. The reference is taken only after a
  // successful insert, so a failure holds no reference to the child.
  if (!m_pChildren->Insert(key, child)) {
    if (!m_pChildren->Grow(0) || !m_pChildren->Insert(key, child)) return MX_E_NO_MEMORY;
  }
  child->AddRef();
  return MX_OK;
}

MxResult COpcUaClient::UnregisterChild(uint32_t key, IOpcUaClientItem*) {
  if (m_pChildren == nullptr) return MX_E_INVALID_STATE;
  void* v = nullptr;
  // The key alone picks the child. Remove hands back the stored pointer, which later identifies
  // the entries to drop.
  if (!m_pChildren->Remove(key, &v)) return kErrGeneral;
  // The handle and browse tables borrow the child: drop what still points at it.
  for (HashMapU32* t : {m_pHandles, m_pBrowseTable}) {
    if (t == nullptr) continue;
    // Both tables are scanned under their own lock, and entries are removed before the child is
    // released. Neither table is left pointing at a released child.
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

// Returns a borrowed pointer without AddRef; it stays valid only while the child is registered.
IOpcUaClientItem* COpcUaClient::FindChild(uint32_t key) {
  void* v = nullptr;
  if (m_pChildren == nullptr || !m_pChildren->Find(key, &v)) return nullptr;
  return static_cast<IOpcUaClientItem*>(v);
}

void COpcUaClient::ChildName(IOpcUaClientItem* child, char* buffer, uint32_t size) {
  // The buffer is emptied first, so it stays empty when the child is null or has no object
  // interface. The caller must pass size of at least 1.
  buffer[0] = '\0';
  IMxObject* obj = nullptr;
  if (child != nullptr && MxSucceeded(child->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&obj))) &&
      obj != nullptr) {
    MxIgnore(obj->GetObjectName(buffer, size), "the buffer starts empty and stays so");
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
  // Hands out the live counter array, which keeps changing; GetDiagnosticCounters below copies it
  // instead.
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
    // Only resolved entries match, by exact length and bytes. A zero-length uri matches an empty
    // entry, whose index is 0. The index is cut to 16 bits.
    if (e.serverIndex != kUnresolved && e.length == length && (length == 0 || std::memcmp(e.text, uri, length) == 0)) {
      *index = static_cast<uint16_t>(e.serverIndex);
      return MX_OK;
    }
  }
  return MX_E_NOT_FOUND;
}

// ---- state handlers -------------------------------------------------------------------------

void COpcUaClient::ReleaseInterfaces() {
  if (m_pCycReg != nullptr) m_pCycReg->Release();
  if (m_pImage != nullptr) m_pImage->Release();
  if (m_pParent != nullptr) m_pParent->Release();
  if (m_pRouter != nullptr) m_pRouter->Release();
  if (m_pSysServices != nullptr) m_pSysServices->Release();
  // Each pointer is nulled after its release, so a second call, as in the destructor after
  // OnPreopToInit, releases nothing twice.
  m_pCycReg = nullptr;
  m_pImage = nullptr;
  m_pParent = nullptr;
  m_pRouter = nullptr;
  m_pSysServices = nullptr;
}

// Order: base first, then router, system services, the parent (only when a parent id is set), the
// name table, the service address and the request queues. Any failure undoes all of it, including
// the base's own step.
MxResult COpcUaClient::OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) {
  MxResult r = CMxDeviceObject::OnInitToPreop(server, params, paramsSize);
  if (MxFailed(r)) return r;
  r = server->GetObject(kMxRouterOid, MxIids::Router, reinterpret_cast<void**>(&m_pRouter));
  if (MxSucceeded(r))
    r = server->GetObject(m_nSysServicesOid, MxIids::SystemServices, reinterpret_cast<void**>(&m_pSysServices));
  if (MxSucceeded(r) && ParentId() != 0)
    r = GetParentOfKind(MxParentKind::IoDevice, &m_pParent);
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
    MxIgnore(CMxDeviceObject::OnPreopToInit(), "the base's teardown cannot fail");
    return r;
  }
  // The text lengths are recomputed from the stored texts with strlen.
  m_nUserNameLen = m_pUserName != nullptr ? static_cast<uint32_t>(std::strlen(m_pUserName)) : 0;
  m_nPasswordLen = m_pPassword != nullptr ? static_cast<uint32_t>(std::strlen(m_pPassword)) : 0;
  return MX_OK;
}

MxResult COpcUaClient::OnPreopToSafeop(const uint8_t* params, uint32_t paramsSize) {
  return ApplyParameterList(params, paramsSize);
}

// The parent is looked up again if OnInitToPreop did not get one. Any failure other than
// Incompatible is reported as MX_E_INVALID_STATE.
MxResult COpcUaClient::OnSafeopToOp() {
  if (m_pParent == nullptr) {
    const MxResult r = GetParentOfKind(MxParentKind::IoDevice, &m_pParent);
    if (MxFailed(r)) return r == MxModuleError(LnkErr::Incompatible) ? r : MX_E_INVALID_STATE;
  }
  const MxResult r = AttachToTask(static_cast<IOpcUaDeviceBox*>(this), OpcUaClientPid::ParentNetId);
  if (MxFailed(r)) return r;
  m_nConnState = OpcUaConn::Idle;
  return MX_OK;
}

MxResult COpcUaClient::OnOpToSafeop(uint32_t, IMxObjectServer*, const uint8_t*, uint32_t) {
  // The argument is true unless a disconnect is already under way. Its result is dropped, and both
  // connection flags are cleared after the detach.
  MxIgnore(Disconnect(!m_bDisconnecting), "Disconnect counts a close it cannot send and gives the session up");
  // Back to the routing port's own address while the device port is not served.
  DetachFromTask();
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
  // The pointers and lengths are cleared after the free, so the destructor's later frees find only
  // nulls.
  m_pEndpointUrl = m_pUserName = m_pPassword = nullptr;
  m_nEndpointUrlLen = m_nUserNameLen = m_nPasswordLen = 0;
  FreeRequestQueues();
  return CMxDeviceObject::OnPreopToInit();
}
