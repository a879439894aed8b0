// COpcUaRtClient: construction, parameters, interfaces, children and the object
// state steps.
#include "client/opcua_rt_client.h"
#include "module/base/mx_result_text.h"

#include <cstdarg>
#include <cstring>
#include <new>

#include "client/opcua_node_common.h"
#include "client/opcua_rt_session.h"
#include "module/base/mx_format.h"
#include "module/messaging/lnk_log.h"
#include "module/base/opcua_status_text.h"

using opcua_item::SetTextParam;

namespace {

// Returned by GetObjPara and SetObjPara for any nonzero context.
constexpr MxResult kErrGroup = MxModuleError(LnkErr::GroupNotServed);
// Capacities of the maps made in OnInitToPreop; kBuckets is the bucket count of every one of them.
constexpr uint32_t kNodeMapEntries = 100000;
constexpr uint32_t kNameBuckets = 100000;
constexpr uint32_t kBuckets = 97;
constexpr uint32_t kPendingCallEntries = 100;
constexpr uint32_t kPendingRequestEntries = 200;
constexpr uint32_t kScratchSize = 65535;
// Room for the item header plus 1024 value bytes; m_nValueDirty starts at that value part.
constexpr uint32_t kValueBufferSize = kOpcUaItemHeaderSize + 1024;
constexpr uint32_t kMaxAcks = 32;
const char* const kSessionName = "OpcUa Rt Client Session";

// Gives null both when allocation fails and when the map reports itself invalid, so callers only
// need to test for null.
HashMapU32* NewMap(uint32_t entries) {
  auto* map = MxNew<HashMapU32>(entries, kBuckets);
  if (map != nullptr && !map->IsValid()) {
    MxDelete(map);
    map = nullptr;
  }
  return map;
}

}  // namespace

MxResult CreateOpcUaRtClient(const MxGuid&, const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  // The object is handed out only through QueryInterface; an interface it does not support deletes
  // it again.
  auto* obj = new (std::nothrow) COpcUaRtClient();
  if (obj == nullptr) return MX_E_NO_MEMORY;
  MxResult r = static_cast<IMxObject*>(obj)->QueryInterface(iid, out);
  if (MxFailed(r)) delete obj;
  return r;
}

// Writes the default publishing interval, lifetime and keep-alive into m_mode bytes 1, 5 and 9, so
// the Mode parameter reads them before any mode block arrives.
COpcUaRtClient::COpcUaRtClient() : COpcUaTaskDevice(MxClsid(0x031300A0)) {
  // The subscription settings in use until a mode block gives others.
  HopPutU32(m_mode + 1, m_nPublishingInterval);
  HopPutU32(m_mode + 5, m_nLifetimeCount);
  HopPutU32(m_mode + 9, m_nMaxKeepAliveCount);
  m_readTimer.Start(0);
  m_writeTimer.Start(0);
  m_supervision.Start(0);
  m_retryTimer.Start(0);
  m_publishTimer.Start(0);
  m_refusalLine.timer.Start(0);
  m_eventLine.timer.Start(0);
  m_resetLine.timer.Start(0);
}

COpcUaRtClient::~COpcUaRtClient() {
  // The session is stepped down and released before the tables it may report into are freed;
  // parent and router go last.
  ReleaseSession();
  FreeMaps();
  FreeReadLists();
  ReleaseWriteTable();
  FreeNamespaceTableParam();
  m_names.Destroy();
  ModuleMemFree(m_pEndpointUrl);
  ModuleMemFree(m_pUserName);
  ModuleMemFree(m_pPassword);
  DetachFromTask();
  if (m_pParent != nullptr) m_pParent->Release();
  if (m_pRouter != nullptr) m_pRouter->Release();
}

// ---- logging ----------------------------------------------------------------------------

void COpcUaRtClient::Log(uint32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // A failure to log is dropped, as there is nowhere else to report it.
  MxIgnore(LnkLogFmtV(GetLogSink(), level, format, args), "nowhere else to log to");
  va_end(args);
}

// Cyclic paths log a message only when it differs from the last one logged.
void COpcUaRtClient::LogOnce(const char* format, ...) {
  // The buffer has the size of m_lastLog, so the copy below moves the whole, possibly truncated,
  // text and the next comparison sees the same bytes.
  char text[sizeof(m_lastLog)];
  va_list args;
  va_start(args, format);
  MxVsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (std::strcmp(text, m_lastLog) == 0) return;
  std::memcpy(m_lastLog, text, sizeof(text));
  Log(kLnkLogError, "%s", text);
}

// ---- interfaces ---------------------------------------------------------------------------

MxResult COpcUaRtClient::QueryInterfaceEx(const MxGuid& iid, void** out) {
  *out = nullptr;
  if (iid == OpcUaIids::DeviceBox) {
    *out = static_cast<IOpcUaDeviceBox*>(this);
  } else if (iid == OpcUaIids::ClientDevice) {
    *out = static_cast<IOpcUaClientDevice*>(this);
  } else if (iid == OpcUaIids::NamedItemRegistry) {
    *out = static_cast<INamedItemRegistry*>(this);
  } else if (iid == OpcUaIids::RtSessionCallback) {
    *out = static_cast<IOpcUaRtSessionCallback*>(this);
  } else if (iid == OpcUaIids::CyclicRegistry) {
    // Children take their image areas from the same task object as the client, through
    // a parent whose kind was checked (another kind's {03130002} is another interface).
    return m_pParent != nullptr ? m_pParent->QueryInterface(iid, out) : MX_E_IF_NOT_SUPPORTED;
  } else {
    return MX_E_IF_NOT_SUPPORTED;
  }
  // Only interfaces of this object are counted here; the forwarded one is counted by the parent.
  AddRef();
  return MX_OK;
}

// ---- parameters -----------------------------------------------------------------------------

void COpcUaRtClient::FreeNamespaceTableParam() {
  FreeNamespaceTable(m_pNamespaceTable, m_nNamespaceTable);
  m_pNamespaceTable = nullptr;
  m_nNamespaceTable = 0;
}

// Tells the caller whether to log. A new text logs at once; the same text only counts until the
// slot's timer runs out, then logs with its count. For example, after one logged line the same
// text twice more within the window gives false twice, and a fourth after expiry logs "(3 times
// since the last report)".
bool COpcUaRtClient::TakeRepeatedLine(RepeatedLine* slot, const char* text, char* out, uint32_t outSize) {
  // The comparison is bounded by the slot's text size, so a text longer than the slot counts as
  // the same once its stored prefix matches.
  const bool same = std::strncmp(text, slot->text, sizeof slot->text) == 0;
  if (same) {
    ++slot->repeats;
    if (!slot->timer.IsExpired()) return false;
    MxSnprintf(out, outSize, "%s (%u times since the last report)", text, slot->repeats);
  } else {
    MxSnprintf(out, outSize, "%s", text);
  }
  MxSnprintf(slot->text, sizeof slot->text, "%s", text);
  // Every logged line resets the count and restarts the window.
  slot->repeats = 0;
  slot->timer.Start(kOpcUaRtRepeatLogMs);
  return true;
}

void COpcUaRtClient::LogRepeated(RepeatedLine* slot, const char* format, ...) {
  char text[sizeof slot->text];
  va_list args;
  va_start(args, format);
  MxVsnprintf(text, sizeof(text), format, args);
  va_end(args);
  // At most what one protocol log block holds after its "%s" format.
  char line[kLnkLogDataEnd - kLnkLogHeadSize - 3];
  if (TakeRepeatedLine(slot, text, line, sizeof line)) Log(kLnkLogError, "%s", line);
}

// A refused parameter goes to the runtime's log, where the project's parameter failures
// are; the same refusal again is only counted.
void COpcUaRtClient::LogParamRefusal(const char* format, ...) {
  char text[sizeof m_refusalLine.text];
  va_list args;
  va_start(args, format);
  MxVsnprintf(text, sizeof(text), format, args);
  va_end(args);
  // 48 bytes more than the text leave room for the repeat-count suffix.
  char line[sizeof text + 48];
  if (TakeRepeatedLine(&m_refusalLine, text, line, sizeof line)) LogServer(kMxLogError, "%s", line);
}

// Each line names the status of the nodes it counts: another status starts a line of
// its own.
void COpcUaRtClient::TallyUnread(uint32_t status, uint32_t nodes) {
  // A change of status with counts pending writes the line for the old status first; for example 5
  // unread at status A, then 2 at status B, gives a line for A's 5 and starts counting B.
  if ((m_tally.unread != 0 || m_tally.unwritten != 0) && status != m_tally.status) FlushTally();
  m_tally.status = status;
  m_tally.unread += nodes;
}

void COpcUaRtClient::TallyUnwritten(uint32_t status, uint32_t nodes) {
  if ((m_tally.unread != 0 || m_tally.unwritten != 0) && status != m_tally.status) FlushTally();
  m_tally.status = status;
  m_tally.unwritten += nodes;
}

// Goes through m_eventLine, so the same summary in each cycle is counted rather than logged again,
// and the tally starts afresh afterwards.
void COpcUaRtClient::FlushTally() {
  if (m_tally.unread == 0 && m_tally.unwritten == 0) return;
  // A write is repeated because its answer did not come: the server may have applied it
  // before the answer was lost, and then applies it twice.
  LogRepeated(&m_eventLine, "OPCUA: %s (errCode 0x%08X): %u Nodes not read, %u Node writes to repeat%s !",
              OpcUa_StatusCodeToString(m_tally.status), m_tally.status, m_tally.unread, m_tally.unwritten,
              m_tally.unwritten != 0 ? " (a write whose answer was lost may already have been applied)" : "");
  m_tally = {};
}

void COpcUaRtClient::LogNodeFailure(IOpcUaClientItem* node, bool write, uint32_t status, const char* format) {
  if (node == nullptr) return;
  uint32_t position = 0;
  // Keeps the last status per list position and direction at index 2*position (+1 for a write);
  // the same status again is not logged, while a node without a position in the list is logged
  // every time.
  if (m_pLoggedStatus != nullptr && MxSucceeded(node->GetDataTypeIndex(&position)) && position < m_nListNodes) {
    uint32_t& logged = m_pLoggedStatus[2 * position + (write ? 1 : 0)];
    if (logged == status) return;
    logged = status;
  }
  char name[64];
  NodeName(node, name, sizeof(name));
  Log(kLnkLogError, format, name, OpcUa_StatusCodeToString(status), status);
}

uint32_t COpcUaRtClient::BackstopMs(uint32_t hintMs) const {
  // Takes the larger of hint and service timeout plus twice the margin, in 64 bits and capped at
  // 0xFFFFFFFF; for example hint 5000 with a timeout of 10000 gives 10000 plus twice the margin.
  const uint64_t ms =
      uint64_t(hintMs > m_nServiceTimeout ? hintMs : m_nServiceTimeout) + 2 * kOpcUaRtSupervisionMarginMs;
  return ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(ms);
}

// Count, then per entry a length and that many bytes, nothing after the last entry.
// A refused table leaves the one set before.
MxResult COpcUaRtClient::SetNamespaceTableParam(const uint8_t* data, uint32_t size) {
  OpcUaNamespaceParse p = ParseNamespaceTable(data, size);
  // A table that parses but leaves bytes over is freed and refused; the entry named is the one
  // after the last.
  if (MxSucceeded(p.result) && p.used != size) {
    FreeNamespaceTable(p.entries, p.count);
    p.result = MX_E_SIZE;
    p.why = "bytes after the last entry";
    p.entry = p.count;
  }
  if (MxFailed(p.result)) {
    LogParamRefusal("Namespace table refused ('%s' OID 0x%08X): %s (entry %u, LEN = %u), hr = %s", ObjectName(),
                    ObjectId(), p.why, p.entry, size, MxResultText(p.result).text);
    return p.result;
  }
  // The old table is freed only once the new one has parsed, so a refusal keeps it.
  FreeNamespaceTableParam();
  m_pNamespaceTable = p.entries;
  m_nNamespaceTable = p.count;
  return MX_OK;
}

// Byte 0 the mode; in mode 2 bytes 1 to 16 the subscription settings, taken from a
// block of 17 bytes or more (bytes after them are not read). Mode 2 in a shorter block
// keeps the settings it had; one line says so when the block holds part of them.
MxResult COpcUaRtClient::SetModeParam(const uint8_t* d, uint32_t length) {
  // Fewer than 4 bytes is refused; otherwise the mode byte is taken for every mode.
  if (length < 4) return MX_E_SIZE;
  m_mode[0] = d[0];
  if (d[0] != 2) return MX_OK;
  if (length < sizeof(m_mode)) {
    // Exactly 4 bytes keep the settings silently; 5 to 16 bytes log that they were not taken.
    if (length > 4)
      LogParamRefusal("Subscription settings not taken ('%s' OID 0x%08X): mode 2 with %u bytes, the settings are "
                      "bytes 1 to 16 (LEN = 17 or more); kept: %u ms, lifetime %u, keep-alive %u",
                      ObjectName(), ObjectId(), length, m_nPublishingInterval, m_nLifetimeCount,
                      m_nMaxKeepAliveCount);
    return MX_OK;
  }
  // The raw bytes go into m_mode so that reading Mode returns them as written, and the fields
  // below are decoded from the same bytes.
  std::memcpy(m_mode + 1, d + 1, sizeof(m_mode) - 1);
  m_nPublishingInterval = HopGetU32(d + 1);
  m_nLifetimeCount = HopGetU32(d + 5);
  m_nMaxKeepAliveCount = HopGetU32(d + 9);
  m_nMaxNotifications = d[13];
  m_nPriority = d[14];
  m_bSourceTimestamps = d[15];
  return MX_OK;
}

MxResult COpcUaRtClient::GetObjPara(uint32_t paramId, uint32_t* length, void** data, uint32_t context) {
  if (context != 0) return kErrGroup;
  if (length == nullptr || data == nullptr) return MX_E_POINTER;
  namespace P = OpcUaRtClientPid;
  // Ids with the top bit set address the process image rather than a named parameter.
  if (paramId >= 0x80000000u) return ImageParameter(paramId, false, length, data, nullptr);
  switch (paramId) {
    case P::EndpointUrl:
      *data = m_pEndpointUrl;
      *length = m_nEndpointUrlLen;
      return MX_OK;
    case P::ReadInterval: return GetCopy(length, data, &m_nReadInterval, 4);
    case P::WriteInterval: return GetCopy(length, data, &m_nWriteInterval, 4);
    case P::NodesPerList: return GetCopy(length, data, &m_nNodesPerList, 4);
    case P::WriteImmediately: return GetCopy(length, data, &m_bWriteImmediately, 1);
    case P::Statistics: return GetCopy(length, data, m_stats, sizeof(m_stats));
    case P::SecurityMode: return GetCopy(length, data, &m_nSecurityMode, 4);
    case P::SecurityPolicy: return GetCopy(length, data, &m_nSecurityPolicy, 4);
    case P::Reserved0D: return GetCopy(length, data, &m_nReserved0D, 4);
    case P::SessionTimeout: return GetCopy(length, data, &m_nSessionTimeout, 4);
    case P::ConnectRetry: return GetCopy(length, data, &m_nConnectRetry, 4);
    case P::Reserved12: return GetCopy(length, data, &m_nReserved12, 2);
    case P::Reserved13: return GetCopy(length, data, &m_nReserved13, 2);
    case P::DevicePort: return GetCopy(length, data, &m_nDevicePort, 2);
    case P::Mode: {
      // Mode 2 with the subscription settings it has; any other mode as a word.
      const uint8_t word[4] = {m_mode[0], 0, 0, 0};
      // For example mode 1 reads as the four bytes {1, 0, 0, 0}.
      return m_mode[0] == 2 ? GetCopy(length, data, m_mode, sizeof(m_mode)) : GetCopy(length, data, word, 4);
    }
    case P::UserTokenType: return GetCopy(length, data, &m_nUserTokenType, 4);
    case P::ServiceTimeout: return GetCopy(length, data, &m_nServiceTimeout, 4);
    case P::RuntimeContext: return GetCopy(length, data, m_runtimeContext, kRuntimeContextSize);
    default: return MX_E_PARAM_NOT_SERVED;
  }
}

MxResult COpcUaRtClient::SetObjPara(uint32_t paramId, uint32_t length, const void* data, uint32_t context) {
  if (context != 0) return kErrGroup;
  namespace P = OpcUaRtClientPid;
  // Zero length with null data passes, which lets an empty text be set.
  if (length != 0 && data == nullptr) return MX_E_POINTER;
  const auto* d = static_cast<const uint8_t*>(data);
  if (paramId >= 0x80000000u) return ImageParameter(paramId, true, &length, nullptr, data);
  switch (paramId) {
    case P::EndpointUrl: return SetTextParam(&m_pEndpointUrl, &m_nEndpointUrlLen, data, length);
    case P::ReadInterval: return SetScalar(&m_nReadInterval, length, data);
    case P::WriteInterval: return SetScalar(&m_nWriteInterval, length, data);
    // Accepted without storing anything.
    case P::Ignored: return MX_OK;
    case P::NodesPerList: return SetScalar(&m_nNodesPerList, length, data);
    case P::NamespaceTable: return SetNamespaceTableParam(d, length);
    case P::WriteImmediately: return SetScalar(&m_bWriteImmediately, length, data);
    case P::SecurityMode: return SetScalar(&m_nSecurityMode, length, data);
    case P::SecurityPolicy: return SetScalar(&m_nSecurityPolicy, length, data);
    case P::Reserved0D: return SetScalar(&m_nReserved0D, length, data);
    case P::SessionTimeout: return SetScalar(&m_nSessionTimeout, length, data);
    case P::ConnectRetry: return SetScalar(&m_nConnectRetry, length, data);
    case P::UserName: return SetTextParam(&m_pUserName, &m_nUserNameLen, data, length);
    case P::Password: return SetTextParam(&m_pPassword, &m_nPasswordLen, data, length);
    case P::Reserved12: return SetScalar(&m_nReserved12, length, data);
    case P::Reserved13: return SetScalar(&m_nReserved13, length, data);
    case P::DevicePort: return SetScalar(&m_nDevicePort, length, data);
    case P::Mode: return SetModeParam(d, length);
    case P::UserTokenType: return SetScalar(&m_nUserTokenType, length, data);
    case P::ServiceTimeout: return SetScalar(&m_nServiceTimeout, length, data);
    case P::RuntimeContext:
      // The runtime context is taken only at its exact size.
      if (length != kRuntimeContextSize) return MX_E_SIZE;
      std::memcpy(m_runtimeContext, d, kRuntimeContextSize);
      return MX_OK;
    // Unknown ids with bit 15 set succeed with nothing done; other unknown ids are not served.
    default: return (paramId & 0x8000u) ? MX_S_NOTHING_DONE : MX_E_PARAM_NOT_SERVED;
  }
}

MxResult COpcUaRtClient::ImageParameter(uint32_t paramId, bool set, uint32_t* length, void** data,
                                        const void* in) {
  // The client's own areas start at offset 0; an area number other than 0 or 1 gives a null area,
  // which ImageParamGet and ImageParamSet refuse.
  opcua_item::ImageArea input{m_pInput, 0, m_nInputSize};
  opcua_item::ImageArea output{m_pOutput, 0, m_nOutputSize};
  const uint32_t area = opcua_item::ImageParamArea(paramId);
  const opcua_item::ImageArea* a = area == 0 ? &input : area == 1 ? &output : nullptr;
  if (set) return opcua_item::ImageParamSet(a, paramId, *length, in);
  return opcua_item::ImageParamGet(a, paramId, length, data);
}

// ---- children -------------------------------------------------------------------------------

// The map keeps no reference: a child unregisters before it goes away.
MxResult COpcUaRtClient::RegisterChild(uint32_t key, IOpcUaClientItem* child) {
  // The map exists only between OnInitToPreop and OnPreopToInit; a key already present is refused.
  if (m_pNodes == nullptr) return MX_E_INVALID_STATE;
  if (child == nullptr) return MX_E_POINTER;
  if (m_pNodes->Contains(key) || !m_pNodes->Insert(key, child)) return MxModuleError(LnkErr::General);
  return MX_OK;
}

MxResult COpcUaRtClient::UnregisterChild(uint32_t key, IOpcUaClientItem*) {
  if (m_pNodes == nullptr) return MX_E_INVALID_STATE;
  // The read lists keep the pointer beside the key, so each entry with this key is nulled and no
  // value goes to a child that has left.
  if (!m_pNodes->Remove(key)) return MxModuleError(LnkErr::General);
  // The read lists hold their nodes: one that goes gets no values any more.
  for (uint32_t i = 0; i < m_nReadLists; ++i) {
    ReadList& list = m_pReadLists[i];
    for (int32_t j = 0; j < list.ids->Count(); ++j)
      if (list.keys[j] == key) list.nodes[j] = nullptr;
  }
  return MX_OK;
}

IOpcUaClientItem* COpcUaRtClient::FindNode(uint32_t key) const {
  void* value = nullptr;
  if (m_pNodes == nullptr || !m_pNodes->Find(key, &value)) return nullptr;
  return static_cast<IOpcUaClientItem*>(value);
}

void COpcUaRtClient::NodeName(IOpcUaClientItem* node, char* buffer, uint32_t size) {
  // Without an object interface or name the buffer stays empty; size must be at least 1 because
  // the last byte is always written.
  buffer[0] = '\0';
  IMxObject* obj = nullptr;
  if (node != nullptr && MxSucceeded(node->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&obj)))) {
    MxIgnore(obj->GetObjectName(buffer, size), "the buffer starts empty and stays so");
    buffer[size - 1] = '\0';
    obj->Release();
  }
}

MxResult COpcUaRtClient::GetIntervals(uint32_t* readInterval, uint32_t* writeInterval) {
  if (readInterval != nullptr) *readInterval = m_nReadInterval;
  if (writeInterval != nullptr) *writeInterval = m_nWriteInterval;
  return MX_OK;
}

MxResult COpcUaRtClient::GetCounterBlock(uint32_t** counters) {
  if (counters == nullptr) return MX_E_POINTER;
  *counters = m_stats;
  return MX_OK;
}

MxResult COpcUaRtClient::GetDiagnosticCounters(uint8_t* out) {
  if (out == nullptr) return MX_E_POINTER;
  std::memcpy(out, m_stats, sizeof(m_stats));
  return MX_OK;
}

MxResult COpcUaRtClient::GetHostName(char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return MX_E_POINTER;
  IMxSystemServices* system = nullptr;
  if (ObjectServer() == nullptr ||
      MxFailed(ObjectServer()->GetObject(kMxSystemServicesOid, MxIids::SystemServices,
                                         reinterpret_cast<void**>(&system))))
    return MX_E_CRYPTO;  // 0x9811071F: no system object
  MxResult r = system->GetHostName(buffer, size);
  system->Release();
  return r;
}

const OpcUaNodeId* COpcUaRtClient::NodeDataType(uint32_t index) const {
  // A negative Count is treated as empty, and an entry holding a null node id gives null.
  if (index >= uint32_t(m_dataTypes.Count() > 0 ? m_dataTypes.Count() : 0)) return nullptr;
  const OpcUaNodeId* t = m_dataTypes.At(index);
  return t->IsNull() ? nullptr : t;
}

bool COpcUaRtClient::NodeIdFromBlock(const uint8_t* block, uint32_t length, OpcUaNodeId* out) {
  if (!opcua_item::NodeIdBlockValid(block, length)) return false;
  // The head holds a 16-bit namespace at byte 0, the identifier type at byte 4 and its length at
  // byte 8; types 1 to 4 are string, numeric, GUID and byte string, and any other type is refused.
  const uint16_t ns = HopGetU16(block);
  const uint32_t type = HopGetU32(block + 4);
  const uint32_t n = HopGetU32(block + 8);
  const uint8_t* id = block + kNodeIdBlockHead;
  switch (type) {
    case 1:
      return MxSucceeded(out->SetString(ns, reinterpret_cast<const char*>(id), int32_t(n)));
    case 2:
      // Numeric and GUID identifiers must have exactly their fixed length of 4 or 16 bytes.
      if (n != 4) return false;
      out->SetNumeric(ns, HopGetU32(id));
      return true;
    case 3: {
      if (n != 16) return false;
      out->SetGuid(ns, MxGuid::Load(id));
      return true;
    }
    case 4:
      return MxSucceeded(out->SetByteString(ns, id, n));
    default:
      return false;
  }
}

// ---- state steps --------------------------------------------------------------------------

void COpcUaRtClient::FreeMaps() {
  // The node map owns nothing and is only deleted; the pending maps own their values, which are
  // freed entry by entry first.
  MxDelete(m_pNodes);
  MxDelete(m_pFreeSlots);
  if (m_pPendingWrites != nullptr) {
    uint32_t key = 0;
    void* value = nullptr;
    for (bool ok = m_pPendingWrites->First(&key, &value); ok; ok = m_pPendingWrites->Next(&key, &value))
      ModuleMemFree(value);
  }
  MxDelete(m_pPendingWrites);
  if (m_pPendingCalls != nullptr) {
    uint32_t key = 0;
    void* value = nullptr;
    for (bool ok = m_pPendingCalls->First(&key, &value); ok; ok = m_pPendingCalls->Next(&key, &value)) {
      auto* call = static_cast<PendingCall*>(value);
      // A pending call holds a reference to its item, released here before the call itself is
      // deleted.
      if (call->item != nullptr) call->item->Release();
      MxDelete(call);
    }
  }
  MxDelete(m_pPendingCalls);
  if (m_pPendingRequests != nullptr) {
    uint32_t key = 0;
    void* value = nullptr;
    for (bool ok = m_pPendingRequests->First(&key, &value); ok; ok = m_pPendingRequests->Next(&key, &value)) {
      auto* request = static_cast<PendingRequest*>(value);
      MxDelete(request->request);
      ModuleMemFree(request->bytes);
      MxDelete(request);
    }
  }
  MxDelete(m_pPendingRequests);
  // Every map pointer is cleared so a second call, or the destructor after OnPreopToInit, deletes
  // nothing twice.
  m_pNodes = m_pFreeSlots = m_pPendingWrites = m_pPendingCalls = m_pPendingRequests = nullptr;
  // What was learned of the nodes goes with them.
  ModuleMemFree(m_pOversized);
  m_pOversized = nullptr;
  m_nOversized = m_nOversizedRoom = 0;
  ModuleMemFree(m_pValueBuffer);
  ModuleMemFree(m_pScratch);
  ReleaseWriteTable();
  ModuleMemFree(m_pWriteEntries);
  m_pWriteEntries = nullptr;
  m_nWriteCapacity = 0;
  m_pValueBuffer = m_pScratch = nullptr;
  // Acknowledgements still queued go with the maps.
  m_acks.Clear();
}

void COpcUaRtClient::StepSessionDown(uint32_t state) {
  // A refusal is logged but not returned, because teardown goes on either way.
  const MxResult r = m_pSessionObject->SetObjState(state, ObjectServer(), nullptr, 0);
  if (MxFailed(r))
    LogServer(kMxLogError, "'%s': the session object refused state %u: %s", ObjectName(), state, MxResultText(r).text);
}

void COpcUaRtClient::ReleaseSession() {
  if (m_pSessionObject != nullptr) {
    // The session object is stepped down to init before its reference is dropped.
    StepSessionDown(kMxStateInit);
    m_pSessionObject->Release();
  }
  if (m_pSession != nullptr) m_pSession->Release();
  m_pSessionObject = nullptr;
  m_pSession = nullptr;
}

MxResult COpcUaRtClient::OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) {
  if (server == nullptr) return MX_E_POINTER;
  // Gives the log source its name only when the object has one.
  if (ObjectName()[0] != 0) LnkLogSourceFromName(ObjectName(), m_logSource);
  MxResult r = CMxDeviceObject::OnInitToPreop(server, params, paramsSize);
  if (MxFailed(r)) return r;
  r = server->GetObject(kMxRouterOid, MxIids::Router, reinterpret_cast<void**>(&m_pRouter));
  // A parent is looked up only when one is configured; OnSafeopToOp tries again when there was
  // none.
  if (MxSucceeded(r) && ParentId() != 0)
    r = GetParentOfKind(MxParentKind::IoDevice, &m_pParent);
  if (MxSucceeded(r)) r = m_dictionary.Init();
  if (MxSucceeded(r)) r = m_names.Create(kNameBuckets);
  if (MxSucceeded(r)) {
    m_pNodes = NewMap(kNodeMapEntries);
    m_pFreeSlots = NewMap(OpcUaRtReq::WriteSlotCount);
    m_pPendingWrites = NewMap(OpcUaRtReq::WriteSlotCount);
    m_pPendingCalls = NewMap(kPendingCallEntries);
    m_pPendingRequests = NewMap(kPendingRequestEntries);
    m_pValueBuffer = static_cast<uint8_t*>(ModuleMemAlloc(kValueBufferSize));
    // The dirty count starts at the whole value part of the buffer.
    m_nValueDirty = kValueBufferSize - kOpcUaItemHeaderSize;
    m_pScratch = static_cast<uint8_t*>(ModuleMemAlloc(kScratchSize));
    if (m_pNodes == nullptr || m_pFreeSlots == nullptr || m_pPendingWrites == nullptr || m_pPendingCalls == nullptr ||
        m_pPendingRequests == nullptr || m_pValueBuffer == nullptr || m_pScratch == nullptr ||
        MxFailed(m_acks.Resize(kMaxAcks)))
      r = MX_E_NO_MEMORY;
    // Every write slot id starts out free; the value stored with it is null.
    for (uint32_t i = 0; MxSucceeded(r) && i < OpcUaRtReq::WriteSlotCount; ++i)
      m_pFreeSlots->Insert(OpcUaRtReq::WriteSlotFirst + i, nullptr);
  }
  if (MxSucceeded(r)) {
    IMxObjectFactory* factory = nullptr;
    r = server->QueryInterface(MxIids::ObjectFactory, reinterpret_cast<void**>(&factory));
    if (MxSucceeded(r)) {
      // The session object is created already in preop under this object's id.
      r = factory->CreateObject(OpcUaClsids::RtSession, OpcUaIids::RtSession, reinterpret_cast<void**>(&m_pSession),
                                kSessionName, ObjectId(), 0xFFFFFFFFu, kMxStatePreop);
      factory->Release();
      if (MxFailed(r)) m_pSession = nullptr;
    }
    if (MxSucceeded(r))
      r = m_pSession->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&m_pSessionObject));
  }
  // Any failed step undoes all the others and the base's own preop step, leaving the object as it
  // was in init.
  if (MxFailed(r)) {
    ReleaseSession();
    FreeMaps();
    m_names.Destroy();
    if (m_pParent != nullptr) m_pParent->Release();
    if (m_pRouter != nullptr) m_pRouter->Release();
    m_pParent = nullptr;
    m_pRouter = nullptr;
    MxIgnore(CMxDeviceObject::OnPreopToInit(), "the base's teardown cannot fail");
    return r;
  }
  return MX_OK;
}

MxResult COpcUaRtClient::OnPreopToSafeop(const uint8_t* params, uint32_t paramsSize) {
  // Parameters are applied before the session moves, so it starts with them; a failure after the
  // session has moved steps it back to preop.
  MxResult r = ApplyParameterList(params, paramsSize);
  if (MxFailed(r)) return r;
  if (m_pSessionObject == nullptr) return MX_E_INVALID_STATE;
  r = m_pSessionObject->SetObjState(kMxStateSafeop, ObjectServer(), nullptr, 0);
  if (MxSucceeded(r)) r = m_pSession->Initialize(static_cast<IOpcUaRtSessionCallback*>(this), ObjectId());
  if (MxFailed(r)) StepSessionDown(kMxStatePreop);
  return r;
}

MxResult COpcUaRtClient::OnSafeopToOp() {
  if (m_pSessionObject == nullptr) return MX_E_INVALID_STATE;
  // Its image and cycle come from the I/O device it lives under: without one it says
  // so, as the client device does.
  if (m_pParent == nullptr) {
    // Incompatible is passed on as it is; any other failure to find the parent becomes
    // MX_E_INVALID_STATE.
    const MxResult r = GetParentOfKind(MxParentKind::IoDevice, &m_pParent);
    if (MxFailed(r)) return r == MxModuleError(LnkErr::Incompatible) ? r : MX_E_INVALID_STATE;
  }
  MxResult r = AttachToTask(static_cast<IOpcUaDeviceBox*>(this), OpcUaRtClientPid::ParentNetId);
  if (MxSucceeded(r)) {
    r = m_pSessionObject->SetObjState(kMxStateOp, ObjectServer(), nullptr, 0);
    // Refused by the session, the client leaves the task again, so op is entered fully or not at
    // all.
    if (MxFailed(r)) DetachFromTask();
  }
  if (MxFailed(r)) return r;
  // The cycle starts from its reset state each time op is entered.
  m_nCycleState = OpcUaRtCycle::Reset;
  m_bConnectWait = 0;  // the first connect goes out at once
  return MX_OK;
}

MxResult COpcUaRtClient::OnOpToSafeop(uint32_t, IMxObjectServer*, const uint8_t*, uint32_t) {
  // Disconnect comes before the tables are reset, so that pending requests get their answers while
  // the tables still exist.
  m_nCycleState = OpcUaRtCycle::CountReset;
  // Every request still pending is answered (lost channel) while the tables exist.
  if (m_pSession != nullptr)
    m_pSession->Disconnect();
  ResetToZero();
  DropQueuedWrites();
  // Pass-through requests that were never sent are refused now.
  uint32_t key = 0;
  void* value = nullptr;
  // The loop always takes the map's first entry, so it ends only as FinishPendingRequest removes
  // each entry it finishes.
  while (m_pPendingRequests != nullptr && m_pPendingRequests->First(&key, &value))
    FinishPendingRequest(key, static_cast<PendingRequest*>(value), LnkErr::InvalidState.Number(), 0, nullptr);
  if (m_pSessionObject != nullptr) StepSessionDown(kMxStateSafeop);
  // Leaving the task comes last, after the session has been stepped down.
  DetachFromTask();
  return MX_OK;
}

MxResult COpcUaRtClient::OnSafeopToPreop() {
  // Only the session moves; maps and tables stay until OnPreopToInit.
  if (m_pSessionObject != nullptr) StepSessionDown(kMxStatePreop);
  return MX_OK;
}

MxResult COpcUaRtClient::OnPreopToInit() {
  // The session goes first, then the read lists and tables, then the maps, mirroring OnInitToPreop
  // in reverse.
  ReleaseSession();
  FreeReadLists();
  ReleaseWriteTable();
  FreeMaps();
  m_namespaces.Clear();
  m_dataTypes.Clear();
  m_definitionTypes.Clear();
  m_names.Destroy();
  if (m_pParent != nullptr) m_pParent->Release();
  if (m_pRouter != nullptr) m_pRouter->Release();
  m_pParent = nullptr;
  m_pRouter = nullptr;
  return CMxDeviceObject::OnPreopToInit();
}
