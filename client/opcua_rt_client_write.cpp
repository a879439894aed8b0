// COpcUaRtClient: the write side: the write table filled by the nodes, Write
// requests in up to 20 slots, the results back to the nodes that were written.
// A write that was not confirmed is written again (the node's newest value) once the
// client operates again.
//
// A value is sent in the node's own DataType (from the DataType read); a value that
// does not convert exactly into it is refused before it is sent.
#include <cstring>

#include "client/opcua_node_common.h"
#include "client/opcua_rt_client.h"
#include "module/base/mx_format.h"
#include "module/messaging/lnk_log.h"
#include "module/base/opcua_status_text.h"


namespace {
constexpr uint32_t kScratchSize = 65535;
constexpr uint32_t kMaxDimensions = 32;
constexpr uint32_t kSlotMask = 0x1F;
constexpr uint32_t kOpcUaBadNodeIdInvalid = 0x80330000u;
constexpr uint32_t kOpcUaBadIndexRangeInvalid = 0x80360000u;
constexpr uint32_t kOpcUaBadUnexpectedError = 0x80010000u;
bool IsBad(uint32_t status) { return (status & 0x80000000u) != 0; }
const char* const kWriteListFailed = "WriteList failed on Node: \"%s\": %s (errCode 0x%08X) !";

// Simple data types of namespace 0 that travel as a built-in type.
uint32_t BuiltInOf(const OpcUaNodeId& type) {
  if (type.NamespaceIndex() != 0 || type.Kind() != kOpcUaIdNumeric) return 0;
  switch (type.Numeric()) {
    case 288:    // IntegerId
    case 289:    // Counter
      return kOpcUaTypeUInt32;
    case 290:    // Duration
      return kOpcUaTypeDouble;
    case 294:    // UtcTime
      return kOpcUaTypeDateTime;
    case 295:    // LocaleId
    case 291:    // NumericRange
    case 12877:  // NormalizedString
    case 12878:  // DecimalString
    case 12879:  // DurationString
    case 12880:  // TimeString
    case 12881:  // DateString
      return kOpcUaTypeString;
    default:
      return type.Numeric() >= kOpcUaTypeBoolean && type.Numeric() <= kOpcUaTypeDiagnosticInfo ? type.Numeric() : 0;
  }
}
}  // namespace

MxResult COpcUaRtClient::QueueNodeWrite(uint32_t, uint32_t attributeId, const void* value, uint32_t length,
                                        const uint8_t* dimensions, uint32_t dimensionCount, uint32_t key) {
  return QueueWrite(key, attributeId, value, length, dimensions, dimensionCount, false);
}

MxResult COpcUaRtClient::WriteNode(uint32_t, uint32_t attributeId, const void* value, uint32_t length,
                                   const uint8_t* indices, uint32_t dimensionCount, uint32_t key) {
  if (dimensionCount == 0) return MX_E_INVALID_PARAM;
  return QueueWrite(key, attributeId, value, length, indices, dimensionCount, true);
}

MxResult COpcUaRtClient::QueueWrite(uint32_t key, uint32_t attributeId, const void* value, uint32_t length,
                                    const uint8_t* dimensions, uint32_t dimensionCount, bool element) {
  if ((length != 0 && value == nullptr) || (dimensionCount != 0 && dimensions == nullptr)) return MX_E_POINTER;
  if (dimensionCount > kMaxDimensions) return MX_E_INVALID_PARAM;
  if (m_nWriteEntries == m_nWriteCapacity) {
    uint32_t capacity = m_nWriteCapacity == 0 ? 16 : m_nWriteCapacity * 2;
    auto* grown = static_cast<WriteEntry*>(ModuleMemAlloc(size_t(capacity) * sizeof(WriteEntry)));
    if (grown == nullptr) return MX_E_NO_MEMORY;
    if (m_nWriteEntries != 0) std::memcpy(grown, m_pWriteEntries, size_t(m_nWriteEntries) * sizeof(WriteEntry));
    ModuleMemFree(m_pWriteEntries);
    m_pWriteEntries = grown;
    m_nWriteCapacity = capacity;
  }
  WriteEntry e{key, attributeId, nullptr, length, dimensionCount, nullptr, element};
  e.value = static_cast<uint8_t*>(ModuleMemAlloc(length != 0 ? length : 1));
  if (e.value == nullptr) return MX_E_NO_MEMORY;
  if (length != 0) std::memcpy(e.value, value, length);
  if (dimensionCount != 0) {
    e.dimensions = static_cast<uint8_t*>(ModuleMemAlloc(size_t(dimensionCount) * 8));
    if (e.dimensions == nullptr) {
      ModuleMemFree(e.value);
      return MX_E_NO_MEMORY;
    }
    std::memcpy(e.dimensions, dimensions, size_t(dimensionCount) * 8);
  }
  m_pWriteEntries[m_nWriteEntries++] = e;
  return MX_OK;
}

void COpcUaRtClient::ReleaseWriteTable() {
  for (uint32_t i = 0; i < m_nWriteEntries; ++i) {
    ModuleMemFree(m_pWriteEntries[i].value);
    ModuleMemFree(m_pWriteEntries[i].dimensions);
  }
  m_nWriteEntries = 0;
}

// Queued writes that will not be sent any more: their nodes are released.
void COpcUaRtClient::DropQueuedWrites() {
  for (uint32_t i = 0; i < m_nWriteEntries; ++i) ReportWrite(m_pWriteEntries[i].key, uint32_t(kOpcUaWriteStatusReset));
  ReleaseWriteTable();
}

// The result the server gave for one node's write (or why it was not sent): counted,
// given to the node and, when bad, logged once for the node.
void COpcUaRtClient::ReportWrite(uint32_t key, uint32_t status) {
  IOpcUaClientItem* node = FindNode(key);
  const bool released = status == uint32_t(kOpcUaWriteStatusReset);
  if (!released) Count(IsBad(status) ? OpcUaCnt::WriteListFailures : OpcUaCnt::WriteListOk);
  if (node == nullptr) return;
  MxResult r = node->OnWriteStatus(released ? kOpcUaWriteStatusReset : uint64_t(status));
  if (released) return;
  if (IsBad(status) || MxFailed(r))
    LogNodeFailure(node, true, IsBad(status) ? status : r.Word(), kWriteListFailed);
}

// Writes that were not confirmed (no answer, the request refused whole, not sent):
// their nodes show the status and write their newest value again once they may; the
// event is logged with the count of its nodes.
void COpcUaRtClient::ReportUnconfirmed(const uint32_t* keys, uint32_t count, uint32_t status) {
  if (count == 0) return;
  TallyUnwritten(status, count);
  for (uint32_t i = 0; i < count; ++i) {
    Count(OpcUaCnt::WriteListFailures);
    IOpcUaClientItem* node = FindNode(keys[i]);
    // A node that takes no status is a failure of its own.
    const MxResult r = node != nullptr ? node->OnWriteStatus(OpcUaWriteRetry(status)) : MX_OK;
    if (MxFailed(r)) LogNodeFailure(node, true, r.Word(), kWriteListFailed);
  }
}

// The index range of an element entry: "i" or "first:last" per dimension, joined by ','.
MxResult COpcUaRtClient::SetIndexRange(const WriteEntry& e, OpcUaString* range) {
  char text[kMaxDimensions * 24];
  size_t at = 0;
  for (uint32_t d = 0; d < e.dimensionCount; ++d) {
    const uint32_t first = HopGetU32(e.dimensions + 8 * d);
    const uint32_t last = HopGetU32(e.dimensions + 8 * d + 4);
    const int n = first == last ? MxSnprintf(text + at, sizeof text - at, "%s%u", d != 0 ? "," : "", first)
                                : MxSnprintf(text + at, sizeof text - at, "%s%u:%u", d != 0 ? "," : "", first, last);
    if (n < 0 || size_t(n) >= sizeof text - at) return MX_E_SIZE;
    at += size_t(n);
  }
  return range->Assign(text, int32_t(at));
}

// One table entry as a WriteValue in the node's DataType. *failure gets the status
// that the node is told when the value cannot be sent.
MxResult COpcUaRtClient::ConvertWriteEntry(const WriteEntry& e, WriteValue* out, uint8_t* scratch,
                                           uint32_t scratchSize, uint32_t* scratchUsed, uint32_t* failure) {
  IOpcUaClientItem* node = FindNode(e.key);
  const uint8_t* block = nullptr;
  uint32_t blockLength = 0;
  if (node == nullptr || MxFailed(node->GetNodeId(&block, &blockLength)) ||
      !NodeIdFromBlock(block, blockLength, &out->NodeId)) {
    *failure = kOpcUaBadNodeIdInvalid;
    return MX_E_INVALID_PARAM;
  }
  uint32_t index = 0;
  const OpcUaNodeId* type = MxSucceeded(node->GetDataTypeIndex(&index)) ? NodeDataType(index) : nullptr;
  if (type == nullptr) {
    *failure = kOpcUaBadDataTypeIdUnknown;
    return MX_E_NOT_FOUND;
  }
  OpcUaNodeId wireType;
  uint32_t builtIn = BuiltInOf(*type);
  if (builtIn != 0)
    wireType.SetNumeric(0, builtIn);
  else
    wireType = *type;
  uint32_t dims[kMaxDimensions];
  uint64_t elements = 1;
  for (uint32_t i = 0; i < e.dimensionCount; ++i) {
    // An element travels as an array of one in each dimension.
    dims[i] = e.element ? 1 : HopGetU32(e.dimensions + 8 * i + 4);
    if (dims[i] != 0) elements *= dims[i];
    if (elements > e.length + 1ull) break;
  }
  // A String takes the value's bytes (one element's share of them in an array).
  uint32_t slot = COpcUaRtTypeDictionary::kStringSlot;
  if (builtIn == kOpcUaTypeString) {
    if (elements == 0 || e.length % elements != 0) {
      *failure = kOpcUaBadTypeMismatch;
      return MX_E_SIZE;
    }
    slot = uint32_t(e.length / elements);
  }
  uint32_t taskOffset = 0;
  uint32_t used = 0;
  MxResult r = m_dictionary.TaskToVariant(&out->Value.value, wireType, e.dimensionCount, dims, e.value, &taskOffset,
                                          e.length, slot, scratch, scratchSize, &used);
  if (MxFailed(r) || taskOffset != e.length) {
    // The value's size does not match the server's type: nothing is sent.
    out->Value.value.Clear();
    *failure = r == COpcUaRtTypeDictionary::kUnknownType ? kOpcUaBadDataTypeIdUnknown : kOpcUaBadTypeMismatch;
    return MxFailed(r) ? r : MX_E_SIZE;
  }
  out->AttributeId = e.attributeId;
  out->Value.mask = OpcUaDataValue::kValue;
  if (e.element && MxFailed(SetIndexRange(e, &out->IndexRange))) {
    out->Value.value.Clear();
    *failure = kOpcUaBadIndexRangeInvalid;
    return MX_E_NO_MEMORY;
  }
  *scratchUsed = used;
  return MX_OK;
}

MxResult COpcUaRtClient::SendWriteTable() {
  uint32_t slot = 0;
  void* unused = nullptr;
  if (!m_pFreeSlots->First(&slot, &unused)) return MX_E_NOT_READY;
  m_pFreeSlots->Remove(slot);
  OpcUaArray<WriteValue> values;
  auto* pending = static_cast<PendingWrite*>(
      ModuleMemAlloc(sizeof(PendingWrite) + size_t(m_nWriteEntries) * sizeof(uint32_t)));
  if (pending == nullptr || MxFailed(values.Resize(int32_t(m_nWriteEntries)))) {
    ModuleMemFree(pending);
    m_pFreeSlots->Insert(slot, nullptr);
    return MX_E_NO_MEMORY;
  }
  uint32_t count = 0;
  uint32_t scratchAt = 0;
  for (uint32_t i = 0; i < m_nWriteEntries; ++i) {
    const WriteEntry& e = m_pWriteEntries[i];
    uint32_t used = 0;
    uint32_t failure = 0;
    if (MxFailed(ConvertWriteEntry(e, &values[count], m_pScratch + scratchAt, kScratchSize - scratchAt, &used,
                                   &failure))) {
      values[count].Value.value.Clear();
      ReportWrite(e.key, failure);
      continue;
    }
    scratchAt += used;
    pending->keys[count++] = e.key;
  }
  if (count == 0) {
    ModuleMemFree(pending);
    m_pFreeSlots->Insert(slot, nullptr);
    ReleaseWriteTable();
    return MX_OK;
  }
  // Only the converted entries go out.
  OpcUaArray<WriteValue> view;
  view.Borrow(values.Data(), int32_t(count));
  m_nWriteGeneration = (m_nWriteGeneration + 1) & 0x7F;
  pending->handle = slot | (m_nWriteGeneration << 5);
  pending->count = count;
  // The session supervises the answer; this only frees a slot it would never end.
  pending->timer.Start(BackstopMs(m_nWriteInterval));
  MxResult r = m_pSession->Write(pending->handle, &view);
  if (MxFailed(r) || !m_pPendingWrites->Insert(slot, pending)) {
    ReportUnconfirmed(pending->keys, count, kOpcUaBadCommunicationError);
    ModuleMemFree(pending);
    m_pFreeSlots->Insert(slot, nullptr);
    ReleaseWriteTable();
    return MxFailed(r) ? r : MX_E_NO_MEMORY;
  }
  // Writes are supervised by their slots and do not hold the reads back.
  m_writeTimer.Start(m_nWriteInterval);
  ReleaseWriteTable();
  return MX_OK;
}

void COpcUaRtClient::FinishPendingWrite(PendingWrite* pending, uint32_t slotKey) {
  m_pPendingWrites->Remove(slotKey);
  ModuleMemFree(pending);
  m_pFreeSlots->Insert(slotKey, nullptr);
}

// Pending writes whose answer will not be waited for any more are not confirmed.
void COpcUaRtClient::AbandonPendingWrites(uint32_t status) {
  if (m_pPendingWrites == nullptr) return;
  uint32_t slot = 0;
  void* value = nullptr;
  while (m_pPendingWrites->First(&slot, &value)) {
    auto* pending = static_cast<PendingWrite*>(value);
    ReportUnconfirmed(pending->keys, pending->count, status);
    FinishPendingWrite(pending, slot);
  }
}

void COpcUaRtClient::StepWrites() {
  if (m_pOutput != nullptr && (m_pOutput[0] & 0x04) != 0) {
    uint32_t key = 0;
    void* value = nullptr;
    for (bool ok = m_pNodes->First(&key, &value); ok; ok = m_pNodes->Next(&key, &value))
      MxIgnore(static_cast<IOpcUaClientItem*>(value)->CycleUpdate(m_pTaskContext, true),
               "the node handles its own failure");
  }
  // A write without answer in its supervision time frees its slot and its nodes.
  if (m_pPendingWrites->Count() != 0) {
    uint32_t slot = 0;
    void* value = nullptr;
    for (bool ok = m_pPendingWrites->First(&slot, &value); ok; ok = m_pPendingWrites->Next(&slot, &value)) {
      auto* pending = static_cast<PendingWrite*>(value);
      if (!pending->timer.IsExpired()) continue;
      ReportUnconfirmed(pending->keys, pending->count, kOpcUaBadTimeout);
      FinishPendingWrite(pending, slot);
    }
  }
  if (m_nWriteEntries != 0 && m_pFreeSlots->Count() != 0)
    MxIgnore(SendWriteTable(), "failed writes are reported per node; a table not built is sent next cycle");
}

MxResult COpcUaRtClient::OnWriteResponse(uint32_t serviceResult, uint32_t handle,
                                         const OpcUaArray<OpcUaStatusCode>& results,
                                         const OpcUaArray<OpcUaDiagnosticInfo>&) {
  if (m_pPendingWrites == nullptr || m_nReadLists == 0) return MX_E_NOT_READY;
  if (handle < OpcUaRtReq::WriteSlotFirst || handle > OpcUaRtReq::WriteHandleLast) return MX_OK;
  const uint32_t slot = OpcUaRtReq::WriteSlotFirst | (handle & kSlotMask);
  void* value = nullptr;
  // An answer to a write that was already given up is not counted twice.
  if (!m_pPendingWrites->Find(slot, &value) || static_cast<PendingWrite*>(value)->handle != handle) return MX_OK;
  auto* pending = static_cast<PendingWrite*>(value);
  const uint32_t got = results.Count() > 0 ? uint32_t(results.Count()) : 0;
  if (IsBad(serviceResult)) {
    ReportUnconfirmed(pending->keys, pending->count, serviceResult);
  } else {
    for (uint32_t i = 0; i < pending->count; ++i)
      ReportWrite(pending->keys[i], i < got ? results[i].value : kOpcUaBadUnexpectedError);
  }
  FinishPendingWrite(pending, slot);
  return MX_OK;
}
