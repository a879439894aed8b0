// COpcUaRtClient: the write side: the write table filled by the nodes, Write
// requests in up to 20 slots, the results back to the nodes that were written.
//
// A value is sent in the node's own DataType (from the DataType read); a value that
// does not convert exactly into it is refused before it is sent. A slot whose Write
// gets no answer within its supervision time is freed and its nodes are released.
#include <cstdio>
#include <cstring>

#include "client/opcua_node_common.h"
#include "client/opcua_rt_client.h"
#include "module/messaging/lnk_log.h"
#include "opcua/types/status_text.h"

using opcua_item::Le32;

namespace {
constexpr uint32_t kScratchSize = 65535;
constexpr uint32_t kMaxDimensions = 32;
constexpr uint32_t kSlotMask = 0x1F;
constexpr uint32_t kOpcUaBadNodeIdInvalid = 0x80330000u;
constexpr uint32_t kOpcUaBadIndexRangeInvalid = 0x80360000u;
constexpr uint32_t kOpcUaBadCommunicationError = 0x80050000u;
constexpr uint32_t kOpcUaBadUnexpectedError = 0x80010000u;
bool IsBad(uint32_t status) { return (status & 0x80000000u) != 0; }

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

void COpcUaRtClient::ReportWrite(uint32_t key, uint32_t status) {
  IOpcUaClientItem* node = FindNode(key);
  if (status != uint32_t(kOpcUaWriteStatusReset)) Count(IsBad(status) ? OpcUaCnt::WriteListFailures : OpcUaCnt::WriteListOk);
  if (node == nullptr) return;
  MxResult r = node->OnWriteStatus(status);
  if (IsBad(status) && status != uint32_t(kOpcUaWriteStatusReset)) {
    char name[64];
    NodeName(node, name, sizeof(name));
    LogOnce("WriteList failed on Node: \"%s\": %s (errCode 0x%08X) !", name, OpcUa_StatusCodeToString(status),
            status);
  } else if (MxFailed(r) && status != uint32_t(kOpcUaWriteStatusReset)) {
    char name[64];
    NodeName(node, name, sizeof(name));
    LogOnce("WriteList failed on Node: \"%s\": %s (errCode 0x%08X) !", name,
            OpcUa_StatusCodeToString(static_cast<uint32_t>(r)), static_cast<uint32_t>(r));
  }
}

// The index range of an element entry: "i" or "first:last" per dimension, joined by ','.
MxResult COpcUaRtClient::SetIndexRange(const WriteEntry& e, OpcUaString* range) {
  char text[kMaxDimensions * 24];
  size_t at = 0;
  for (uint32_t d = 0; d < e.dimensionCount; ++d) {
    const uint32_t first = Le32(e.dimensions + 8 * d);
    const uint32_t last = Le32(e.dimensions + 8 * d + 4);
    const int n = first == last ? std::snprintf(text + at, sizeof text - at, "%s%u", d != 0 ? "," : "", first)
                                : std::snprintf(text + at, sizeof text - at, "%s%u:%u", d != 0 ? "," : "", first, last);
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
    dims[i] = e.element ? 1 : Le32(e.dimensions + 8 * i + 4);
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
  if (pending == nullptr || values.Resize(int32_t(m_nWriteEntries)) < 0) {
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
  pending->timer.Start(m_nWriteInterval * 2 + 100);
  MxResult r = m_pSession->Write(pending->handle, &view);
  if (MxFailed(r) || !m_pPendingWrites->Insert(slot, pending)) {
    for (uint32_t i = 0; i < count; ++i) ReportWrite(pending->keys[i], kOpcUaBadCommunicationError);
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

// Pending writes end with the given status for their nodes (RESET releases them
// without a status in their image).
void COpcUaRtClient::AbandonPendingWrites(uint32_t status) {
  if (m_pPendingWrites == nullptr) return;
  uint32_t slot = 0;
  void* value = nullptr;
  while (m_pPendingWrites->First(&slot, &value)) {
    auto* pending = static_cast<PendingWrite*>(value);
    for (uint32_t i = 0; i < pending->count; ++i) {
      Count(OpcUaCnt::WriteListFailures);
      ReportWrite(pending->keys[i], status);
    }
    FinishPendingWrite(pending, slot);
  }
}

void COpcUaRtClient::StepWrites() {
  if (m_pOutput != nullptr && (m_pOutput[0] & 0x04) != 0) {
    uint32_t key = 0;
    void* value = nullptr;
    for (bool ok = m_pNodes->First(&key, &value); ok; ok = m_pNodes->Next(&key, &value))
      static_cast<IOpcUaClientItem*>(value)->CycleUpdate(m_pTaskContext, true);
  }
  // A write without answer in its supervision time frees its slot and its nodes.
  if (m_pPendingWrites->Count() != 0) {
    uint32_t slot = 0;
    void* value = nullptr;
    for (bool ok = m_pPendingWrites->First(&slot, &value); ok; ok = m_pPendingWrites->Next(&slot, &value)) {
      auto* pending = static_cast<PendingWrite*>(value);
      if (!pending->timer.IsExpired()) continue;
      for (uint32_t i = 0; i < pending->count; ++i) ReportWrite(pending->keys[i], kOpcUaBadTimeout);
      FinishPendingWrite(pending, slot);
    }
  }
  if (m_nWriteEntries != 0 && m_pFreeSlots->Count() != 0) SendWriteTable();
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
  for (uint32_t i = 0; i < pending->count; ++i) {
    uint32_t status = IsBad(serviceResult) ? serviceResult : i < got ? results[i].value : kOpcUaBadUnexpectedError;
    ReportWrite(pending->keys[i], status);
  }
  FinishPendingWrite(pending, slot);
  return MX_OK;
}
