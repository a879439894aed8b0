// COpcUaRtClient: the read side: namespace array, read lists, the data types of the
// nodes and the server's type definitions, and values delivered into the nodes.
#include <cstring>
#include <new>

#include "client/opcua_node_common.h"
#include "client/opcua_rt_client.h"
#include "client/opcua_rt_session.h"
#include "module/base/mx_format.h"
#include "module/messaging/lnk_log.h"
#include "module/base/opcua_status_text.h"

namespace {

constexpr uint32_t kAttributeValue = 13;
constexpr uint32_t kAttributeDataType = 14;
constexpr uint32_t kAttributeDataTypeDefinition = 23;
constexpr int32_t kTimestampsServer = 1;
constexpr int32_t kTimestampsNeither = 3;
constexpr uint32_t kValueRoom = 1024;
constexpr uint32_t kMaxDefinitionRounds = 16;

bool IsBad(uint32_t status) { return (status & 0x80000000u) != 0; }
// What the server or the session answers when this one answer is larger than this
// client takes: BadResponseTooLarge, BadTcpMessageTooLarge, BadEncodingLimitsExceeded
// (a dropped connection gives its requests none of them).
bool IsAnswerTooLarge(uint32_t status) {
  return status == kOpcUaBadResponseTooLarge || status == kOpcUaBadTcpMessageTooLarge ||
         status == kOpcUaBadEncodingLimitsExceeded;
}
constexpr uint32_t kReadListCapacity = OpcUaRtReq::ReadListLast - OpcUaRtReq::ReadListFirst + 1;
const char* const kReadListFailed = "ReadList failed on Node: \"%s\": %s (errCode 0x%08X) !";

}  // namespace

// ---- namespace array ------------------------------------------------------------------------

MxResult COpcUaRtClient::ReadNamespaceArray() {
  OpcUaArray<ReadValueId> ids;
  if (MxFailed(ids.Resize(1))) return MX_E_NO_MEMORY;
  ids[0].NodeId.SetNumeric(0, 2255);
  ids[0].AttributeId = kAttributeValue;
  MxResult r = m_pSession->Read(OpcUaRtReq::NamespaceArray, 0.0, kTimestampsNeither, &ids);
  if (MxSucceeded(r)) ++m_nOutstanding;
  return r;
}

// ---- read lists -----------------------------------------------------------------------------

MxResult COpcUaRtClient::NewReadList(ReadList* list, uint32_t nodes) {
  *list = ReadList{};
  list->ids = MxNew<OpcUaArray<ReadValueId>>();
  list->keys = static_cast<uint32_t*>(ModuleMemAlloc(size_t(nodes) * 4));
  list->nodes = static_cast<IOpcUaClientItem**>(ModuleMemAlloc(size_t(nodes) * sizeof(IOpcUaClientItem*)));
  if (list->ids == nullptr || list->keys == nullptr || list->nodes == nullptr || MxFailed(list->ids->Resize(int32_t(nodes))))
    return MX_E_NO_MEMORY;
  return MX_OK;
}

void COpcUaRtClient::FreeReadList(ReadList* list) {
  MxDelete(list->ids);
  ModuleMemFree(list->keys);
  ModuleMemFree(list->nodes);
  ModuleMemFree(list->encoded);
  *list = ReadList{};
}

void COpcUaRtClient::FreeReadLists() {
  for (uint32_t i = 0; i < m_nReadLists; ++i) FreeReadList(&m_pReadLists[i]);
  ModuleMemFree(m_pReadLists);
  ModuleMemFree(m_pLoggedStatus);
  m_pReadLists = nullptr;
  m_pLoggedStatus = nullptr;
  m_nReadLists = 0;
  m_nSplitsDue = 0;
  m_nListNodes = 0;
  m_dataTypes.Clear();
  m_definitionTypes.Clear();
  m_requestedTypes.Clear();
  m_nDefinitionRounds = 0;
}

// Lists of the nodes that carry values (folders and methods are left out), in the
// order of the node map; each node's handle is its object id.
MxResult COpcUaRtClient::BuildReadLists() {
  FreeReadLists();
  ForgetUnregisteredOversized();
  struct Usable {
    uint32_t key;
    IOpcUaClientItem* node;
  };
  uint32_t key = 0;
  void* value = nullptr;
  uint32_t count = 0;
  for (bool ok = m_pNodes->First(&key, &value); ok; ok = m_pNodes->Next(&key, &value)) {
    auto* node = static_cast<IOpcUaClientItem*>(value);
    uint32_t type = node->GetItemType();
    if (type == kOpcUaItemFolder || type == kOpcUaItemMethod) continue;
    const uint8_t* block = nullptr;
    uint32_t length = 0;
    if (MxFailed(node->GetNodeId(&block, &length)) || !opcua_item::NodeIdBlockValid(block, length)) continue;
    ++count;
  }
  if (count == 0) return MX_E_NOT_FOUND;
  const uint32_t perList = m_nNodesPerList != 0 ? m_nNodesPerList : count;
  const uint64_t lists = (uint64_t(count) + perList - 1) / perList;
  if (lists > OpcUaRtReq::ReadListLast - OpcUaRtReq::ReadListFirst + 1) return MX_E_INVALID_PARAM;
  auto* table = static_cast<ReadList*>(ModuleMemAlloc(size_t(lists) * sizeof(ReadList)));
  if (table == nullptr) return MX_E_NO_MEMORY;
  for (uint64_t i = 0; i < lists; ++i) table[i] = ReadList{};
  m_pReadLists = table;
  m_nReadLists = uint32_t(lists);
  if (MxFailed(m_dataTypes.Resize(int32_t(count)))) return MX_E_NO_MEMORY;
  m_pLoggedStatus = static_cast<uint32_t*>(ModuleMemAlloc(size_t(count) * 2 * sizeof(uint32_t)));
  if (m_pLoggedStatus == nullptr) return MX_E_NO_MEMORY;
  std::memset(m_pLoggedStatus, 0, size_t(count) * 2 * sizeof(uint32_t));
  for (uint32_t i = 0; i < m_nReadLists; ++i) {
    const MxResult r = NewReadList(&table[i], i + 1 < m_nReadLists ? perList : count - i * perList);
    if (MxFailed(r)) return r;
  }
  uint32_t position = 0;
  for (bool ok = m_pNodes->First(&key, &value); ok && position < count; ok = m_pNodes->Next(&key, &value)) {
    auto* node = static_cast<IOpcUaClientItem*>(value);
    uint32_t type = node->GetItemType();
    if (type == kOpcUaItemFolder || type == kOpcUaItemMethod) continue;
    const uint8_t* block = nullptr;
    uint32_t length = 0;
    if (MxFailed(node->GetNodeId(&block, &length)) || !opcua_item::NodeIdBlockValid(block, length)) continue;
    ReadList& list = table[position / perList];
    uint32_t j = position % perList;
    ReadValueId& id = (*list.ids)[j];
    if (!NodeIdFromBlock(block, length, &id.NodeId)) {
      char name[64];
      NodeName(node, name, sizeof(name));
      Log(kLnkLogError, "ReadList: Node \"%s\" has no usable NodeId !", name);
    }
    id.AttributeId = kAttributeValue;
    list.keys[j] = key;
    list.nodes[j] = node;
    node->SetHandle(key);
    MxIgnore(node->SetDataTypeIndex(position), "the node handles its own failure");
    if (list.timestamps == 0) {
      IMxObject* obj = nullptr;
      if (MxSucceeded(node->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&obj)))) {
        uint8_t flag = 0;
        uint32_t len = 1;
        void* p = &flag;
        if (MxSucceeded(obj->GetObjPara(OpcUaRtClientPid::NodeStatusFlag, &len, &p, 0)) && len == 1)
          list.timestamps = *static_cast<uint8_t*>(p);
        obj->Release();
      }
    }
    ++position;
  }
  m_nListNodes = position;
  for (uint32_t i = 0; i < m_nReadLists; ++i) EncodeReadList(&table[i]);
  IsolateOversizedNodes();
  return MX_OK;
}

// A list is read again and again with the same ReadValueIds: they are encoded once.
// Without memory the list is encoded for every read instead.
void COpcUaRtClient::EncodeReadList(ReadList* list) {
  uint32_t size = 0;
  if (MxFailed(list->ids->Encode(nullptr, &size, kOpcUaMeasureUnbounded)) || size == 0) return;
  auto* bytes = static_cast<uint8_t*>(ModuleMemAlloc(size));
  uint32_t at = 0;
  if (bytes == nullptr || MxFailed(list->ids->Encode(bytes, &at, size)) || at != size) {
    ModuleMemFree(bytes);
    return;
  }
  list->encoded = bytes;
  list->encodedLength = size;
}

void COpcUaRtClient::SendReadLists() {
  for (uint32_t i = 0; i < m_nReadLists; ++i) {
    const ReadList& list = m_pReadLists[i];
    const int32_t timestamps = list.timestamps != 0 ? kTimestampsServer : kTimestampsNeither;
    MxResult r;
    if (list.encoded != nullptr) {
      r = m_pSession->ReadEncoded(OpcUaRtReq::ReadListFirst + i, 0.0, uint32_t(timestamps), list.encoded,
                                  list.encodedLength);
    } else {
      // A view of the list's ids: the session empties it, the list keeps its elements.
      OpcUaArray<ReadValueId> view;
      view.Assign(*list.ids);
      r = m_pSession->Read(OpcUaRtReq::ReadListFirst + i, 0.0, uint32_t(timestamps), &view);
    }
    if (MxSucceeded(r))
      ++m_nOutstanding;
    else
      Count(OpcUaCnt::ReadListFailures);
  }
}

// ---- values into nodes ----------------------------------------------------------------------

void COpcUaRtClient::DeliverValue(IOpcUaClientItem* node, const OpcUaDataValue& dv, int64_t itemTime,
                                  const char* logFormat) {
  const uint32_t status = (dv.mask & OpcUaDataValue::kStatusCode) != 0 ? dv.status.value : 0;
  Count(IsBad(status) ? OpcUaCnt::ReadListFailures : OpcUaCnt::ReadListOk);
  if (node == nullptr) return;
  uint8_t* header = m_pValueBuffer;
  uint8_t* value = m_pValueBuffer + kOpcUaItemHeaderSize;
  uint32_t length = 0;
  MxResult r = MX_OK;
  // Text slots are only partly written: the rest must not carry an earlier value. The
  // conversion writes below the length it reports, so only that much is cleared next
  // time (clearing all of it cost more than the conversion of a small value).
  std::memset(value, 0, m_nValueDirty);
  m_nValueDirty = kValueRoom;
  if ((dv.mask & OpcUaDataValue::kValue) != 0) r = m_dictionary.VariantToTask(dv.value, value, &length, kValueRoom);
  if (MxSucceeded(r) && length <= kValueRoom) m_nValueDirty = length;
  if (MxFailed(r)) {
    if (logFormat != nullptr) LogNodeFailure(node, false, kOpcUaBadTypeMismatch, logFormat);
    return;
  }
  HopPutU32(header, status);
  HopPutU32(header + 4, length);
  HopPutU64(header + 8, static_cast<uint64_t>(itemTime));
  uint32_t needed = 0;
  r = node->OnReadValue(header, value, length, status, 0, &needed);
  // The node's own status, logged once; a status given to every node of a request
  // that got no answer is the client's event, logged with the count of its nodes.
  if (logFormat != nullptr && (IsBad(status) || MxFailed(r)))
    LogNodeFailure(node, false, IsBad(status) ? status : r.Word(), logFormat);
}

void COpcUaRtClient::OnReadListResponse(uint32_t list, uint32_t serviceResult,
                                        const OpcUaArray<OpcUaDataValue>& results) {
  if (list >= m_nReadLists) return;
  ReadList& l = m_pReadLists[list];
  const uint32_t n = uint32_t(l.ids->Count());
  const uint32_t got = results.Count() > 0 ? uint32_t(results.Count()) : 0;
  if (IsAnswerTooLarge(serviceResult)) {
    if (n > 1 && m_nReadLists + m_nSplitsDue < kReadListCapacity) {
      // Which node makes the answer too large is found by halving the list; its nodes
      // keep their last values until their half is read.
      if (l.split == 0) ++m_nSplitsDue;
      l.split = 1;
      return;
    }
    if (n == 1) {
      OpcUaDataValue bad;
      bad.mask = OpcUaDataValue::kStatusCode;
      bad.status.value = serviceResult;
      DeliverValue(l.nodes[0], bad, 0, nullptr);
      ReportTooLarge(l.keys[0], l.nodes[0], serviceResult);
      return;
    }
  }
  if (IsBad(serviceResult)) TallyUnread(serviceResult, n);
  for (uint32_t j = 0; j < n; ++j) {
    IOpcUaClientItem* node = l.nodes[j];
    if (IsBad(serviceResult) || j >= got) {
      // No value for the node: its status says why.
      OpcUaDataValue bad;
      bad.mask = OpcUaDataValue::kStatusCode;
      bad.status.value = IsBad(serviceResult) ? serviceResult : 0x80010000u;
      DeliverValue(node, bad, 0, IsBad(serviceResult) ? nullptr : kReadListFailed);
      continue;
    }
    const OpcUaDataValue& dv = results[j];
    int64_t time = l.timestamps != 0 && (dv.mask & OpcUaDataValue::kServerTimestamp) != 0 ? dv.serverTimestamp : 0;
    DeliverValue(node, dv, time, kReadListFailed);
  }
}

// The node alone does not fit into an answer: one line names it and why, once for the
// node whatever connections and values come; each time again is counted, and logged
// with its count at most once a minute. The node is kept as one to read alone.
void COpcUaRtClient::ReportTooLarge(uint32_t key, IOpcUaClientItem* node, uint32_t status) {
  OversizedNode* known = FindOversized(key);
  if (known != nullptr) {
    ++known->repeats;
    if (!known->report.IsExpired()) return;
  }
  char name[64];
  NodeName(node, name, sizeof name);
  char repeats[48] = "";
  if (known != nullptr) MxSnprintf(repeats, sizeof repeats, " (%u times since the last report)", known->repeats);
  char line[kLnkLogDataEnd - kLnkLogHeadSize - 3];
  MxSnprintf(line, sizeof line, "ReadList failed on Node: \"%s\": %s (errCode 0x%08X) ! (its value alone is larger "
             "than an answer of %u bytes may be)%s", name, OpcUa_StatusCodeToString(status), status,
             kOpcUaRtReceiveBufferSize, repeats);
  Log(kLnkLogError, "%s", line);
  if (known == nullptr) known = AddOversized(key);
  if (known == nullptr) return;  // without memory: named again at its next answer
  known->repeats = 0;
  known->report.Start(kOpcUaRtRepeatLogMs);
}

COpcUaRtClient::OversizedNode* COpcUaRtClient::FindOversized(uint32_t key) {
  for (uint32_t i = 0; i < m_nOversized; ++i)
    if (m_pOversized[i].key == key) return &m_pOversized[i];
  return nullptr;
}

COpcUaRtClient::OversizedNode* COpcUaRtClient::AddOversized(uint32_t key) {
  if (m_nOversized == m_nOversizedRoom) {
    const uint32_t room = m_nOversizedRoom == 0 ? 4 : m_nOversizedRoom * 2;
    auto* grown = static_cast<OversizedNode*>(ModuleMemAlloc(size_t(room) * sizeof(OversizedNode)));
    if (grown == nullptr) return nullptr;
    for (uint32_t i = 0; i < m_nOversized; ++i) grown[i] = m_pOversized[i];
    ModuleMemFree(m_pOversized);
    m_pOversized = grown;
    m_nOversizedRoom = room;
  }
  OversizedNode& added = m_pOversized[m_nOversized++];
  added = OversizedNode{};
  added.key = key;
  return &added;
}

// A node that unregistered takes what was learned of it along: the table never holds
// more entries than nodes are registered.
void COpcUaRtClient::ForgetUnregisteredOversized() {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < m_nOversized; ++i)
    if (m_pNodes != nullptr && m_pNodes->Contains(m_pOversized[i].key)) m_pOversized[kept++] = m_pOversized[i];
  m_nOversized = kept;
}

// How many lists a list becomes when each node known too large is cut out to be read
// alone.
uint32_t COpcUaRtClient::PiecesWithOversizedAlone(const ReadList& list) {
  const uint32_t n = uint32_t(list.ids->Count());
  uint32_t pieces = 0;
  uint32_t begin = 0;
  for (uint32_t j = 0; j < n && n > 1; ++j) {
    if (FindOversized(list.keys[j]) == nullptr) continue;
    pieces += j > begin ? 2 : 1;
    begin = j + 1;
  }
  return pieces + (begin < n || pieces == 0 ? 1 : 0);
}

// Nodes known from before (an earlier connection) to be too large for an answer are
// read alone from the first pass on, so that the nodes read with them are not halved
// out of their lists again: each list is cut around them, in its place, the nodes
// keeping their order and positions. Without memory a list stays whole and is halved
// as its answers ask.
void COpcUaRtClient::IsolateOversizedNodes() {
  if (m_nOversized == 0) return;
  uint32_t pieces = 0;
  for (uint32_t i = 0; i < m_nReadLists; ++i) pieces += PiecesWithOversizedAlone(m_pReadLists[i]);
  if (pieces == m_nReadLists || pieces > kReadListCapacity) return;
  auto* table = static_cast<ReadList*>(ModuleMemAlloc(size_t(pieces) * sizeof(ReadList)));
  if (table == nullptr) return;
  uint32_t k = 0;
  for (uint32_t i = 0; i < m_nReadLists; ++i) {
    ReadList& list = m_pReadLists[i];
    if (PiecesWithOversizedAlone(list) == 1) {
      table[k++] = list;
      continue;
    }
    const uint32_t first = k;
    const uint32_t n = uint32_t(list.ids->Count());
    bool made = true;
    uint32_t begin = 0;
    for (uint32_t j = 0; j < n && made; ++j) {
      if (FindOversized(list.keys[j]) == nullptr) continue;
      if (j > begin) made = CopyReadListPart(list, begin, j - begin, &table[k++]);
      if (made) made = CopyReadListPart(list, j, 1, &table[k++]);
      begin = j + 1;
    }
    if (made && begin < n) made = CopyReadListPart(list, begin, n - begin, &table[k++]);
    if (!made) {
      for (uint32_t p = first; p < k; ++p) FreeReadList(&table[p]);
      k = first;
      table[k++] = list;
      continue;
    }
    FreeReadList(&list);
  }
  ModuleMemFree(m_pReadLists);
  m_pReadLists = table;
  m_nReadLists = k;
}

// Each list marked is replaced by its two halves, in its place: the nodes keep their
// order, their positions and their data types. Without memory the lists stay as they
// are and are read whole (and marked again when their answer is too large again).
void COpcUaRtClient::SplitReadLists() {
  const uint32_t due = m_nSplitsDue;
  m_nSplitsDue = 0;
  if (due == 0) return;
  auto* table = static_cast<ReadList*>(ModuleMemAlloc(size_t(m_nReadLists + due) * sizeof(ReadList)));
  uint32_t k = 0;
  for (uint32_t i = 0; i < m_nReadLists; ++i) {
    ReadList& list = m_pReadLists[i];
    const bool split = list.split != 0;
    list.split = 0;
    if (table == nullptr) continue;
    if (split && SplitReadList(list, &table[k], &table[k + 1])) {
      FreeReadList(&list);
      k += 2;
    } else {
      table[k++] = list;
    }
  }
  if (table == nullptr) return;
  ModuleMemFree(m_pReadLists);
  m_pReadLists = table;
  m_nReadLists = k;
}

bool COpcUaRtClient::SplitReadList(const ReadList& whole, ReadList* first, ReadList* second) {
  const uint32_t n = uint32_t(whole.ids->Count());
  const uint32_t half = n / 2;
  if (!CopyReadListPart(whole, 0, half, first)) return false;
  if (CopyReadListPart(whole, half, n - half, second)) return true;
  FreeReadList(first);
  return false;
}

// A new list of count nodes of whole from begin on, encoded; false without memory
// (nothing is left allocated).
bool COpcUaRtClient::CopyReadListPart(const ReadList& whole, uint32_t begin, uint32_t count, ReadList* part) {
  if (MxFailed(NewReadList(part, count))) {
    FreeReadList(part);
    return false;
  }
  for (uint32_t j = 0; j < count; ++j) {
    (*part->ids)[j].NodeId = (*whole.ids)[begin + j].NodeId;
    (*part->ids)[j].AttributeId = kAttributeValue;
    part->keys[j] = whole.keys[begin + j];
    part->nodes[j] = whole.nodes[begin + j];
  }
  part->timestamps = whole.timestamps;
  EncodeReadList(part);
  return true;
}

MxResult COpcUaRtClient::OnReadResponse(uint32_t serviceResult, uint32_t handle,
                                        const OpcUaArray<OpcUaDataValue>& results,
                                        const OpcUaArray<OpcUaDiagnosticInfo>&) {
  if (m_nOutstanding != 0) --m_nOutstanding;
  if (handle >= OpcUaRtReq::ReadListFirst && handle <= OpcUaRtReq::ReadListLast) {
    OnReadListResponse(handle - OpcUaRtReq::ReadListFirst, serviceResult, results);
    return MX_OK;
  }
  switch (handle) {
    case OpcUaRtReq::NamespaceArray: {
      if (m_nCycleState != OpcUaRtCycle::AwaitNamespaces) return MX_OK;
      const OpcUaDataValue* dv = results.Count() == 1 ? results.At(0) : nullptr;
      const bool good = !IsBad(serviceResult) && dv != nullptr && (dv->mask & OpcUaDataValue::kValue) != 0 &&
                        dv->value.IsArray() && dv->value.Type() == kOpcUaTypeString && dv->value.RawValue() != nullptr;
      uint32_t at = 0;
      CMxSpinLockGuard guard(m_nsLock);
      if (!good || MxFailed(m_namespaces.Decode(dv->value.RawValue(), &at, dv->value.RawValueLength())) ||
          m_namespaces.Count() < 1) {
        m_namespaces.Clear();
        EnterError("Read of the NamespaceArray", IsBad(serviceResult) ? serviceResult : kOpcUaBadTypeMismatch);
      }
      return MX_OK;
    }
    case OpcUaRtReq::DataTypes:
      return OnDataTypesResponse(serviceResult, results);
    case OpcUaRtReq::DataTypeDefinitions:
      OnDefinitionsResponse(serviceResult, results);
      return MX_OK;
    default:
      return MX_OK;
  }
}

// ---- data types -----------------------------------------------------------------------------

// Built-in types and the server types the dictionary holds need no definition read.
bool COpcUaRtClient::IsTypeKnown(const OpcUaNodeId& type) const {
  if (type.NamespaceIndex() == 0 && type.Kind() == kOpcUaIdNumeric && type.Numeric() <= kOpcUaTypeDiagnosticInfo)
    return true;
  if (m_dictionary.HasStructure(type) || m_dictionary.HasEnum(type)) return true;
  for (int32_t i = 0; i < m_requestedTypes.Count(); ++i)
    if (m_requestedTypes.At(uint32_t(i))->Equals(type)) return true;
  return false;
}

MxResult COpcUaRtClient::ReadDataTypes() {
  if (m_nListNodes == 0) return MX_OK;
  OpcUaArray<ReadValueId> ids;
  if (MxFailed(ids.Resize(int32_t(m_nListNodes)))) return MX_E_NO_MEMORY;
  uint32_t k = 0;
  for (uint32_t i = 0; i < m_nReadLists; ++i) {
    for (int32_t j = 0; j < m_pReadLists[i].ids->Count(); ++j, ++k) {
      ids[k].NodeId = (*m_pReadLists[i].ids)[uint32_t(j)].NodeId;
      ids[k].AttributeId = kAttributeDataType;
    }
  }
  MxResult r = m_pSession->Read(OpcUaRtReq::DataTypes, 0.0, kTimestampsNeither, &ids);
  if (MxSucceeded(r)) ++m_nOutstanding;
  return r;
}

MxResult COpcUaRtClient::ReadDataTypeDefinitions(const OpcUaNodeId* types, uint32_t count) {
  if (count == 0) return MX_OK;
  if (++m_nDefinitionRounds > kMaxDefinitionRounds) return MX_OK;
  OpcUaArray<ReadValueId> ids;
  // The request's order is kept to match the answer.
  if (MxFailed(ids.Resize(int32_t(count))) || MxFailed(m_definitionTypes.Resize(int32_t(count)))) return MX_E_NO_MEMORY;
  for (uint32_t i = 0; i < count; ++i) {
    ids[i].NodeId = types[i];
    ids[i].AttributeId = kAttributeDataTypeDefinition;
    m_definitionTypes[i] = types[i];
    // Each type is asked for once per connection, whatever the answer.
    if (MxFailed(m_requestedTypes.Append(types[i]))) return MX_E_NO_MEMORY;
  }
  MxResult r = m_pSession->Read(OpcUaRtReq::DataTypeDefinitions, 0.0, kTimestampsNeither, &ids);
  if (MxSucceeded(r)) {
    ++m_nOutstanding;
    m_supervision.Start(m_nSessionTimeout);
  }
  return r;
}

MxResult COpcUaRtClient::OnDataTypesResponse(uint32_t serviceResult, const OpcUaArray<OpcUaDataValue>& results) {
  // The node table the request was built from is gone.
  if (m_dataTypes.Count() <= 0 || m_nReadLists == 0) return MX_E_NOT_READY;
  if (IsBad(serviceResult)) return MX_OK;
  const uint32_t n = uint32_t(results.Count() < m_dataTypes.Count() ? results.Count() : m_dataTypes.Count());
  OpcUaArray<OpcUaNodeId> unknown;
  for (uint32_t j = 0; j < n; ++j) {
    const OpcUaDataValue& dv = results[j];
    if ((dv.mask & OpcUaDataValue::kValue) == 0 || dv.value.IsArray() || dv.value.Type() != kOpcUaTypeNodeId ||
        dv.value.Object() == nullptr)
      continue;
    const auto& type = *static_cast<const OpcUaNodeId*>(dv.value.Object());
    m_dataTypes[j] = type;
    bool listed = IsTypeKnown(type);
    for (int32_t k = 0; !listed && k < unknown.Count(); ++k) listed = unknown.At(uint32_t(k))->Equals(type);
    if (!listed && MxFailed(unknown.Append(type))) {
      EnterError("Read of the DataTypes", MX_E_NO_MEMORY.Word());
      return MX_E_NO_MEMORY;
    }
  }
  MxResult r = ReadDataTypeDefinitions(unknown.Data(), uint32_t(unknown.Count() > 0 ? unknown.Count() : 0));
  if (MxFailed(r)) EnterError("Read of the DataTypeDefinitions not sent", r.Word());
  return r == MX_E_NO_MEMORY ? r : MX_OK;
}

void COpcUaRtClient::OnDefinitionsResponse(uint32_t serviceResult, const OpcUaArray<OpcUaDataValue>& results) {
  if (IsBad(serviceResult)) return;
  const int32_t n = results.Count() < m_definitionTypes.Count() ? results.Count() : m_definitionTypes.Count();
  OpcUaArray<OpcUaNodeId> unknown;
  for (int32_t j = 0; j < n; ++j) {
    const OpcUaDataValue& dv = results[uint32_t(j)];
    const bool good = (dv.mask & OpcUaDataValue::kStatusCode) == 0 || !IsBad(dv.status.value);
    if (!good || (dv.mask & OpcUaDataValue::kValue) == 0 || dv.value.IsArray() ||
        dv.value.Type() != kOpcUaTypeExtensionObject || dv.value.Object() == nullptr)
      continue;
    const auto* object = static_cast<const OpcUaExtensionObject*>(dv.value.Object());
    const OpcUaExtensionObject* body = object->Body();
    if (body == nullptr) continue;
    const OpcUaNodeId& type = *m_definitionTypes.At(uint32_t(j));
    if (body->GetTypeId() == StructureDefinition::kTypeId) {
      const auto* def = static_cast<const StructureDefinition*>(body);
      if (MxFailed(m_dictionary.AddStructure(type, *def))) continue;
      if (!def->DefaultEncodingId.IsNull())
        MxIgnore(m_dictionary.AddAlias(def->DefaultEncodingId, type), "the type is still found by its own id");
      for (int32_t f = 0; f < def->Fields.Count(); ++f) {
        const OpcUaNodeId& fieldType = def->Fields[uint32_t(f)].DataType;
        bool listed = IsTypeKnown(fieldType);
        for (int32_t k = 0; !listed && k < unknown.Count(); ++k) listed = unknown.At(uint32_t(k))->Equals(fieldType);
        if (!listed && MxFailed(unknown.Append(fieldType))) {
          EnterError("Read of the DataTypeDefinitions", MX_E_NO_MEMORY.Word());
          return;
        }
      }
    } else if (body->GetTypeId() == EnumDefinition::kTypeId) {
      // Enumerations are found through their own data type as well.
      if (MxSucceeded(m_dictionary.AddEnum(type, *static_cast<const EnumDefinition*>(body))))
        MxIgnore(m_dictionary.AddAlias(type, type), "the enumeration is still found as a type");
    }
  }
  const MxResult r = ReadDataTypeDefinitions(unknown.Data(), uint32_t(unknown.Count() > 0 ? unknown.Count() : 0));
  if (MxFailed(r)) EnterError("Read of the DataTypeDefinitions not sent", r.Word());
}
