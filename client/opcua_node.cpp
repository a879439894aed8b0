/*
 * Maps one variable of the remote server into the process image of the parent client device and
 * keeps the two in step. SetObjPara collects the node id, item type, array dimensions, status flag
 * and runtime context, and the runtime context yields the input and output areas. The state
 * changes attach the parent, register the name, size the shadow and element buffers, and at SAFEOP
 * to OP fetch the device, its intervals and the image areas. Each CycleUpdate first obtains a
 * handle, then sends timed reads and writes the output whenever it differs from the shadow, whole
 * or element by element. The device's answers come back through OnConfirm, OnReadValue and
 * OnWriteStatus, which clear the pending flags, fill the input area or the write status word, and
 * pass values on to a redirect target when one is set.
 */
#include "client/opcua_node.h"

#include <cstring>
#include <new>

#include "module/base/mx_result_text.h"

using namespace opcua_item;

namespace {
// The OPC UA attribute id of Value, used for every read and write.
constexpr uint32_t kAttributeValue = 13;
constexpr uint32_t kStatusInputHead = 12;  // item data (8) and status (4)
// Connection state in which CycleUpdate writes only while the control word has kCtrlReadRequest
// set, and then writes as forced.
constexpr uint32_t kConnectionReadOnRequest = 5;
constexpr uint8_t kCtrlReadRequest = 0x02;
// Without this bit in the device's control word no node writes.
constexpr uint8_t kCtrlWriteEnable = 0x04;
// Bucket count of the registry that only folder nodes create at INIT to PREOP.
constexpr uint32_t kFolderRegistryBuckets = 1000;
}  // namespace

COpcUaNode::COpcUaNode(const MxGuid& classId) : COpcUaChildObject(classId) {
  // Both timers start with no interval; later starts use m_nReadInterval and m_nWriteInterval.
  m_readTimer.Start(0);
  m_writeTimer.Start(0);
}

COpcUaNode::~COpcUaNode() {
  // Teardown runs in the reverse order of OnInitToPreop, and the reference held on a redirect
  // target is dropped.
  ReleaseAreas();
  UnregisterName();
  ReleaseParent();
  if (m_pRedirect != nullptr) m_pRedirect->Release();
  m_registry.Destroy();
  FreeBuffers();
  m_nodeId.Free();
  m_text.Free();
  m_dimensions.Free();
}

MxResult COpcUaNode::QueryInterfaceEx(const MxGuid& iid, void** out) {
  // Only the folder registry interface is answered here, by this object itself; every other id
  // goes to the base.
  if (iid != OpcUaIids::NamedItemRegistry) return COpcUaChildObject::QueryInterfaceEx(iid, out);
  *out = static_cast<INamedItemRegistry*>(this);
  AddRef();
  return MX_OK;
}

// ---- parameters ----------------------------------------------------------------------

MxResult COpcUaNode::SetObjPara(uint32_t paramId, uint32_t length, const void* data, uint32_t context) {
  // Only context 0 is served.
  if (context != 0) return MxModuleError(LnkErr::GroupNotServed);
  if (length != 0 && data == nullptr) return MX_E_POINTER;
  const uint8_t* d = static_cast<const uint8_t*>(data);
  if (paramId & 0x80000000u) {
    // Ids with the high bit address the image areas; a read-only node accepts a parameter of area
    // 1 and ignores it.
    if (ImageParamArea(paramId) == 1 && m_readOnly) return MX_OK;
    return ImageParamSet(ImageAreaOf(paramId), paramId, length, data);
  }
  // The layout of the image areas is fixed while the areas are in use.
  if (State() == kMxStateOp && (paramId == OpcUaNodePid::RuntimeContext || paramId == OpcUaNodePid::Dimensions ||
                                paramId == OpcUaNodePid::StatusFlag || paramId == OpcUaNodePid::ReadOnly))
    return MX_E_INVALID_STATE;
  switch (paramId) {
    case OpcUaNodePid::NodeId:
      // An empty node id is accepted and keeps the current one.
      if (length == 0) return MX_OK;
      if (!NodeIdBlockValid(data, length)) return MX_E_DATA_INVALID;
      return m_nodeId.Assign(data, length);
    case OpcUaNodePid::ItemType:
      if (length != 4) return MX_E_SIZE;
      m_nItemType = HopGetU32(d);
      return MX_OK;
    case OpcUaNodePid::Dimensions: {
      // The length is rounded down to whole 8-byte words: 20 bytes keep 16, giving
      // m_nDimensionCount 2.
      MxResult r = m_dimensions.Assign(data, length - length % 8);
      if (MxFailed(r)) return r;
      m_nDimensionCount = m_dimensions.length / 8;
      return MX_OK;
    }
    case OpcUaNodePid::Text:
      return m_text.Assign(data, length);
    case OpcUaNodePid::StatusFlag:
      if (length != 1) return MX_E_SIZE;
      m_statusFlag = d[0];
      return MX_OK;
    case OpcUaNodePid::Monitoring:
      if (length != sizeof(m_monitoring)) return MX_E_SIZE;
      std::memcpy(m_monitoring, d, sizeof(m_monitoring));
      return MX_OK;
    case OpcUaNodePid::ReadOnly:
      if (length != 1) return MX_E_SIZE;
      m_readOnly = d[0] != 0;
      return MX_OK;
    case OpcUaNodePid::RuntimeContext:
      // A 16-byte context marks the node read-only and a 32-byte one gives it an output area; the
      // rest of m_context is zeroed so that a shorter context leaves no old bytes behind.
      if (length != 16 && length != 32) return MX_E_SIZE;
      std::memset(m_context, 0, sizeof(m_context));
      std::memcpy(m_context, d, length);
      m_readOnly = length == 16;
      AreasFromContext(m_context, length, &m_input, &m_output);
      return MX_OK;
    default:
      // Unknown ids go to the component base.
      return CMxComponentObject::SetObjPara(paramId, length, data, context);
  }
}

MxResult COpcUaNode::GetObjPara(uint32_t paramId, uint32_t* length, void** data, uint32_t context) {
  // Only context 0 is served.
  if (context != 0) return MxModuleError(LnkErr::GroupNotServed);
  if (length == nullptr || data == nullptr) return MX_E_POINTER;
  if (paramId & 0x80000000u) {
    // Mirrors SetObjPara: a read-only node answers area 1 with MX_OK and nothing filled in.
    if (ImageParamArea(paramId) == 1 && m_readOnly) return MX_OK;
    return ImageParamGet(ImageAreaOf(paramId), paramId, length, data);
  }
  switch (paramId) {
    case OpcUaNodePid::NodeId:
      return GetParamValue(m_nodeId.data, m_nodeId.length, length, data);
    case OpcUaNodePid::ItemType:
      return GetParamValue(&m_nItemType, 4, length, data);
    case OpcUaNodePid::Text:
      *data = m_text.text;
      *length = m_text.length;
      return MX_OK;
    case OpcUaNodePid::StatusFlag:
      return GetParamValue(&m_statusFlag, 1, length, data);
    case OpcUaNodePid::Monitoring:
      return GetParamValue(m_monitoring, sizeof(m_monitoring), length, data);
    case OpcUaNodePid::ReadOnly:
      return GetParamValue(&m_readOnly, 1, length, data);
    case OpcUaNodePid::RuntimeContext:
      // The length follows m_readOnly, 16 when read-only and otherwise 32, whatever length was
      // set.
      return GetParamValue(m_context, m_readOnly ? 16u : 32u, length, data);
    default:
      return CMxComponentObject::GetObjPara(paramId, length, data, context);
  }
}

// ---- state changes -------------------------------------------------------------------

MxResult COpcUaNode::PrepareBuffers() {
  // The output layout may still change with the parameters of PREOP to SAFEOP, so
  // the shadow and the element layout follow the current sizes.
  uint32_t outSize = m_readOnly ? 0 : m_output.size;
  // The shadow is reallocated only when it is missing or its size differs from the output; it
  // starts zeroed, so the first comparison is against zeros.
  if (m_pShadow == nullptr || m_nShadowSize != outSize) {
    ModuleMemFree(m_pShadow);
    m_pShadow = nullptr;
    m_nShadowSize = 0;
    if (outSize != 0) {
      m_pShadow = static_cast<uint8_t*>(ModuleMemAlloc(outSize));
      if (m_pShadow == nullptr) return MX_E_NO_MEMORY;
      std::memset(m_pShadow, 0, outSize);
      m_nShadowSize = outSize;
    }
  }
  // The element layout is rebuilt on every call from the current dimensions.
  m_nElementCount = 1;
  m_nElementSize = 0;
  ModuleMemFree(m_pIndexBuffer);
  m_pIndexBuffer = nullptr;
  if (m_nDimensionCount != 0) {
    // The element count is the product of each dimension's length word, saturated at 0xFFFFFFFF,
    // and a zero product counts as 1. Example: lengths 3 and 4 give 12; with the status flag and a
    // 52-byte output the value is 48 bytes, so each element takes 4.
    uint64_t count = 1;
    for (uint32_t i = 0; i < m_nDimensionCount && count != 0; ++i) {
      count *= HopGetU32(m_dimensions.data + 8 * i + 4);
      if (count > 0xFFFFFFFFull) count = 0xFFFFFFFFull;
    }
    if (count == 0) count = 1;
    m_nElementCount = static_cast<uint32_t>(count);
    // Elements divide the value, not the status word in front of it.
    uint32_t valueSize = outSize > ValueOffset() ? outSize - ValueOffset() : 0;
    m_nElementSize = valueSize / m_nElementCount;
    // One 8-byte word per dimension, zeroed, filled by WriteElements before each element write.
    m_pIndexBuffer = static_cast<uint8_t*>(ModuleMemAlloc(uint64_t(m_nDimensionCount) * 8));
    if (m_pIndexBuffer == nullptr) return MX_E_NO_MEMORY;
    std::memset(m_pIndexBuffer, 0, uint64_t(m_nDimensionCount) * 8);
  }
  return MX_OK;
}

void COpcUaNode::FreeBuffers() {
  // The element count and size stay as they are; the next PrepareBuffers resets them.
  ModuleMemFree(m_pShadow);
  m_pShadow = nullptr;
  m_nShadowSize = 0;
  ModuleMemFree(m_pIndexBuffer);
  m_pIndexBuffer = nullptr;
}

MxResult COpcUaNode::OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) {
  MxResult r = CMxComponentObject::OnInitToPreop(server, params, paramsSize);
  if (MxFailed(r)) return r;
  r = AttachParent();
  // Only a folder gets a registry for its browsed children.
  if (MxSucceeded(r) && m_nItemType == kOpcUaItemFolder) r = m_registry.Create(kFolderRegistryBuckets);
  // An unnamed node cannot be found by name; it stays out of the registry.
  if (MxSucceeded(r) && NameRegistrable()) r = RegisterName();
  if (MxSucceeded(r)) r = PrepareBuffers();
  // Any failure undoes every step, the base's included, so the object is left as it was in INIT.
  if (MxFailed(r)) {
    UnregisterName();
    m_registry.Destroy();
    FreeBuffers();
    ReleaseParent();
    MxIgnore(CMxComponentObject::OnPreopToInit(), "the base's teardown cannot fail");
  }
  return r;
}

MxResult COpcUaNode::OnPreopToSafeop(const uint8_t* params, uint32_t paramsSize) {
  // The parameter list is applied before the buffers, because it may change the sizes that
  // PrepareBuffers follows.
  MxResult r = ApplyParameterList(params, paramsSize);
  if (MxFailed(r)) return r;
  r = PrepareBuffers();
  if (MxFailed(r)) return r;
  // The first two bytes of the node id hold the configured namespace position; it is kept here
  // because SetNamespaceIndex later overwrites those bytes with the server's index.
  m_nNamespacePosition = m_nodeId.length >= 2 ? HopGetU16(m_nodeId.data) : 0;
  return MX_OK;
}

MxResult COpcUaNode::OnSafeopToOp() {
  // The parent is needed for the write-immediately query below.
  if (m_pParent == nullptr) return MX_E_POINTER;
  // Parameters set in SAFEOP may have changed the layout.
  MxResult r = PrepareBuffers();
  if (MxFailed(r)) return r;
  r = QueryDevice();
  if (MxFailed(r)) return r;
  // The device's intervals are taken only when both are still 0.
  if (m_nReadInterval == 0 && m_nWriteInterval == 0)
    MxIgnore(m_pDevice->GetIntervals(&m_nReadInterval, &m_nWriteInterval), "fails only for a null pointer");
  r = RegisterWithDevice();
  if (MxFailed(r)) return r;
  if (m_nDimensionCount != 0) {
    uint8_t immediate = 0;
    uint32_t len = 1;
    void* p = &immediate;
    // A local byte is offered as the buffer, but the value is read through p, since the parent may
    // return a pointer of its own.
    if (MxSucceeded(m_pParent->GetObjPara(OpcUaNodePid::ParentWriteImmediately, &len, &p, 0)) && p != nullptr)
      m_writeImmediately = *static_cast<uint8_t*>(p);
  }
  MxIgnore(m_pDevice->GetCounterBlock(&m_pCounters), "fails only for a null pointer");
  // A redirected node keeps no image areas of its own.
  if (m_pRedirect == nullptr) return AllocateAreas(!m_readOnly);
  return MX_OK;
}

MxResult COpcUaNode::OnPreopToInit() {
  // The same teardown as the failure path of OnInitToPreop, before the base's own.
  UnregisterName();
  m_registry.Destroy();
  FreeBuffers();
  ReleaseParent();
  return CMxComponentObject::OnPreopToInit();
}

// ---- cycle ----------------------------------------------------------------------------

MxResult COpcUaNode::CycleUpdate(void*, bool hasReadLists) {
  // With no input area, a redirect target or no device, the node neither reads nor writes.
  if (m_input.size == 0 || m_pRedirect != nullptr || m_pDevice == nullptr) return MX_OK;
  const uint32_t key = ObjectId();
  // With read lists the node sends no handle request or read of its own.
  if (!hasReadLists) {
    if (m_nHandle == 0) {
      if (!m_handleRequestPending) {
        uint32_t blockLength = NodeIdBlockLength(m_nodeId);
        // The handle is requested once; OnConfirm clears the pending flag and stores the handle or
        // counts the failure.
        if (blockLength != 0 && MxSucceeded(m_pDevice->GetNodeHandle(m_nodeId.data, blockLength, key)))
          m_handleRequestPending = 1;
      }
    } else if (m_input.base != nullptr && !m_readOutstanding && m_readTimer.IsExpired()) {
      m_readOutstanding = 1;
      MxResult r = m_pDevice->ReadNode(m_nHandle, kAttributeValue, GetValueSize(), key);
      // A read that was not sent is not outstanding; it is tried again after the interval.
      if (MxFailed(r)) m_readOutstanding = 0;
      m_readTimer.Start(m_nReadInterval);
    }
  }

  const uint8_t* control = m_pDevice->GetControlWord();
  // Writes need a handle, the write-enable bit, a writable output, a shadow and no write still
  // unconfirmed.
  if (m_nHandle == 0 || control == nullptr || !(control[0] & kCtrlWriteEnable) || m_readOnly ||
      m_output.base == nullptr || m_pShadow == nullptr || m_writePending)
    return MX_OK;
  if (!m_writeTimer.IsExpired()) return MX_OK;

  const uint32_t offset = ValueOffset();
  // The output must hold at least the status word and match the shadow in size, or nothing is
  // written.
  if (m_output.size < offset || m_nShadowSize != m_output.size) return MX_OK;
  uint8_t* value = m_output.base + offset;
  uint8_t* shadow = m_pShadow + offset;
  const uint32_t valueSize = m_output.size - offset;

  bool forced = false;
  if (m_pDevice->GetConnectionState() == kConnectionReadOnRequest) {
    if (!(control[0] & kCtrlReadRequest)) return MX_OK;
    forced = true;
  }
  const bool changed = valueSize != 0 && std::memcmp(value, shadow, valueSize) != 0;
  // Nothing goes out unless the value differs from the shadow, the write is forced or it is the
  // first one.
  if (!m_forceFirstWrite && !changed && !forced) return MX_OK;
  // The first write pushes the initial value even when it equals the zero shadow,
  // element by element as well.
  if (m_forceFirstWrite) forced = true;
  m_forceFirstWrite = 0;

  // The whole value is written unless the node is an array the parent writes immediately and each
  // element has a size.
  if (m_nDimensionCount == 0 || !m_writeImmediately || m_nElementSize == 0) {
    m_writePending = 1;
    MxResult r = m_pDevice->QueueNodeWrite(m_nHandle, kAttributeValue, value, valueSize, m_dimensions.data,
                                           m_nDimensionCount, key);
    // The shadow is updated only after the write was queued, so a failed one is tried again next
    // cycle.
    if (MxFailed(r)) {
      m_writePending = 0;
      return MX_E_NO_MEMORY;
    }
    std::memcpy(shadow, value, valueSize);
  } else {
    bool wrote = false;
    MxResult r = WriteElements(value, shadow, forced, &wrote);
    if (MxFailed(r)) return r;
    // When no element differed, the write interval does not restart.
    if (!wrote) return MX_OK;
  }
  // The interval restarts only after something went out.
  m_writeTimer.Start(m_nWriteInterval);
  return MX_OK;
}

MxResult COpcUaNode::WriteElements(uint8_t* value, uint8_t* shadow, bool forced, bool* wrote) {
  const uint32_t size = m_nElementSize;
  // Only elements that differ from their shadow are written, unless the write is forced; each goes
  // out with its own index vector.
  for (uint32_t e = 0; e < m_nElementCount; ++e) {
    uint8_t* element = value + uint64_t(e) * size;
    uint8_t* old = shadow + uint64_t(e) * size;
    if (!forced && std::memcmp(element, old, size) == 0) continue;
    // Row-major index vector, the last dimension varying fastest.
    uint32_t divisor = m_nElementCount;
    uint32_t rest = e;
    for (uint32_t d = 0; d < m_nDimensionCount; ++d) {
      // Example: lengths 3 and 4 give 12 elements, and e = 7 gives index 1 with rest 3, then index
      // 3: the vector [1, 3].
      uint32_t length = HopGetU32(m_dimensions.data + 8 * d + 4);
      if (length == 0) length = 1;
      divisor /= length;
      if (divisor == 0) divisor = 1;
      uint32_t index = rest / divisor;
      rest %= divisor;
      // Each index is stored in the same 8-byte form as m_dimensions, with both words equal.
      HopPutU32(m_pIndexBuffer + 8 * d, index);
      HopPutU32(m_pIndexBuffer + 8 * d + 4, index);
    }
    m_writePending = 1;
    MxResult r =
        m_pDevice->WriteNode(m_nHandle, kAttributeValue, element, size, m_pIndexBuffer, m_nDimensionCount, ObjectId());
    // A failed write stops the loop; the elements sent before it keep their updated shadow.
    if (MxFailed(r)) {
      m_writePending = 0;
      return MX_E_NO_MEMORY;
    }
    std::memcpy(old, element, size);
    *wrote = true;
  }
  return MX_OK;
}

// ---- confirmations and values ------------------------------------------------------

void COpcUaNode::OnConfirm(uint32_t status, uint32_t length, const uint8_t* data) {
  // A null data pointer is treated as no data.
  if (length != 0 && data == nullptr) length = 0;
  // A pending handle request takes the first confirmation.
  if (m_handleRequestPending) {
    m_handleRequestPending = 0;
    if (status != 0 || length < 4) {
      m_nHandle = 0;
      Count(OpcUaCnt::HandleFailures);
      return;
    }
    // The shadow takes the current output, so after this only later changes count as changed.
    if (!m_readOnly && m_output.base != nullptr && m_pShadow != nullptr && m_nShadowSize == m_output.size)
      std::memcpy(m_pShadow, m_output.base, m_output.size);
    m_nHandle = HopGetU32(data);
    Count(OpcUaCnt::HandlesObtained);
    return;
  }
  // A failure belongs to the outstanding read if there is one, and otherwise to a write.
  if (status != 0) {
    if (m_readOutstanding) {
      m_readOutstanding = 0;
      Count(OpcUaCnt::ChildReadFailures);
      // Only a status different from the last one is logged, so a repeated failure does not fill
      // the log.
      if (status != m_nLastReadStatus) {
        m_nLastReadStatus = status;
        LogServer(kMxLogError, "Read failed on Node: \"%s\" (errCode 0x%08X) !%s", ObjectName(),
                  status, MxResultMeaning(status).text);
      }
    } else {
      Count(OpcUaCnt::ChildWriteFailures);
      if (MxFailed(OnWriteStatus(status)))
        LogServer(kMxLogError, "Write failed on Node: \"%s\" (errCode 0x%08X) !%s", ObjectName(), m_nLastWriteStatus,
                  MxResultMeaning(m_nLastWriteStatus).text);
    }
    return;
  }
  // A success without data confirms a write.
  if (length == 0) {
    m_writePending = 0;
    return;
  }
  m_readOutstanding = 0;
  if (m_input.base != nullptr) {
    // Under the status flag the value goes behind the item data and status word.
    uint32_t offset = m_statusFlag ? kStatusInputHead : 0;
    if (m_input.size >= offset) {
      std::memset(m_input.base, 0, m_input.size);
      uint32_t room = m_input.size - offset;
      std::memcpy(m_input.base + offset, data, length < room ? length : room);
    }
  }
  // A redirect target receives the value as well.
  if (m_pRedirect != nullptr) m_pRedirect->OnConfirm(0, length, data);
  Count(OpcUaCnt::ChildValues);
}

MxResult COpcUaNode::OnReadValue(const uint8_t* header, const uint8_t* value, uint32_t length, uint32_t status,
                                 uint32_t flag, uint32_t* needed) {
  if (needed != nullptr) *needed = 0;
  if (length != 0 && value == nullptr) length = 0;
  const uint32_t valueSize = GetValueSize();
  // The slot size is reported whatever the status, so that the caller steps over it.
  if (needed != nullptr && length < valueSize) *needed = valueSize;
  // A redirected node passes the value or the failure on and leaves its own areas alone.
  if (m_pRedirect != nullptr) {
    if (MxFailed(MxResult::FromWord(status)))
      MxIgnore(m_pRedirect->OnHandleError(status), "the node redirected to handles its own failure");
    else
      MxIgnore(m_pRedirect->OnReadValue(header, value, length, 0, flag, nullptr),
               "the node redirected to handles its own failure");
  } else if (m_input.base != nullptr) {
    if (m_statusFlag) {
      uint8_t head[kStatusInputHead] = {};
      // The item data comes from bytes 8 to 15 of the header and the status from its first word,
      // or from the status argument when there is no header.
      if (header != nullptr) std::memcpy(head, header + 8, 8);
      HopPutU32(head + 8, header != nullptr ? HopGetU32(header) : status);
      uint32_t n = m_input.size < kStatusInputHead ? m_input.size : kStatusInputHead;
      std::memcpy(m_input.base, head, n);
      uint32_t copy = length < valueSize ? length : valueSize;
      if (copy != 0) std::memcpy(m_input.base + kStatusInputHead, value, copy);
    } else if (MxSucceeded(MxResult::FromWord(status))) {
      std::memset(m_input.base, 0, m_input.size);
      uint32_t copy = length < m_input.size ? length : m_input.size;
      if (copy != 0) std::memcpy(m_input.base, value, copy);
    }
  }
  // A status is returned as a failure only the first time it appears; repeats return MX_OK.
  if (status == m_nLastReadStatus) return MX_OK;
  m_nLastReadStatus = status;
  return MxResult::FromWord(status);
}

MxResult COpcUaNode::OnWriteStatus(uint64_t status) {
  m_writePending = 0;
  const bool retry = IsOpcUaWriteRetry(status);
  // A write that was not confirmed is not known to have reached the server: the
  // newest value goes out again, whole, as the first write does.
  if (retry) m_forceFirstWrite = 1;
  // Without the status flag there is no place for the status, and the reset status is not shown.
  if (!m_statusFlag || status == kOpcUaWriteStatusReset) return MX_OK;
  // Only the low 32 bits go into the status word.
  uint32_t word = static_cast<uint32_t>(status);
  if (m_output.base != nullptr && m_output.size >= 4) {
    HopPutU32(m_output.base, word);
    // Only the status word: a value the task changed since the write was queued still
    // differs from the shadow and is written next.
    if (m_pShadow != nullptr && m_nShadowSize == m_output.size) std::memcpy(m_pShadow, m_output.base, 4);
  }
  // Not the node's own failure: whoever gave it reports it.
  if (retry) return MX_OK;
  // A repeated status is reported once.
  if (word == m_nLastWriteStatus) return MX_OK;
  m_nLastWriteStatus = word;
  return MxResult::FromWord(word);
}

MxResult COpcUaNode::OnHandleError(uint32_t status) {
  // Under the flag the status goes into the input's status word and counts as handled.
  if (m_statusFlag) {
    if (m_input.base != nullptr && m_input.size >= kStatusInputHead) HopPutU32(m_input.base + 8, status);
    return MX_OK;
  }
  if (m_pRedirect != nullptr)
    MxIgnore(m_pRedirect->OnHandleError(status), "the node redirected to handles its own failure");
  // Without the flag the error is not handled here, and MX_E_NOTIMPL tells the caller so.
  return MX_E_NOTIMPL;
}

MxResult COpcUaNode::GetReadStatus(uint32_t* status) {
  if (status == nullptr) return MX_E_POINTER;
  if (!m_statusFlag) return MX_E_NOTIMPL;
  *status = (m_input.base != nullptr && m_input.size >= kStatusInputHead) ? HopGetU32(m_input.base + 8) : 0;
  return MX_OK;
}

// ---- item data ------------------------------------------------------------------------

void COpcUaNode::SetHandle(uint32_t handle) {
  m_nHandle = handle;
}

uint32_t COpcUaNode::GetValueSize() {
  if (!m_statusFlag) return m_input.size;
  // The head is never counted as value: an input of 10 bytes with the flag gives 0.
  return m_input.size > kStatusInputHead ? m_input.size - kStatusInputHead : 0;
}

MxResult COpcUaNode::SetNamespaceIndex(uint16_t index, uint16_t) {
  // The node id must hold the two bytes of the index; the second argument is ignored.
  if (m_nodeId.length < 2) return MX_E_NOT_INITIALISED;
  HopPutU16(m_nodeId.data, index);
  return MX_OK;
}

void COpcUaNode::GetNamespaceIndex(uint32_t* index, uint32_t* second) {
  if (index != nullptr) *index = m_nodeId.length >= 2 ? HopGetU16(m_nodeId.data) : 0;
  // A node has a single index, so the second one is always 0xFFFFFFFF.
  if (second != nullptr) *second = 0xFFFFFFFFu;
}

void COpcUaNode::GetNamespacePosition(uint32_t* position, uint32_t* second) {
  if (position != nullptr) *position = m_nNamespacePosition;
  if (second != nullptr) *second = 0xFFFFFFFFu;
}

void COpcUaNode::GetText(const char** text, uint32_t* length, const char** second, uint32_t* secondLength) {
  if (text != nullptr) *text = m_text.text;
  if (length != nullptr) *length = m_text.length;
  if (second != nullptr) *second = nullptr;
  if (secondLength != nullptr) *secondLength = 0;
}

MxResult COpcUaNode::SetText(const void* text, uint32_t length, const void*, uint32_t) {
  if (length != 0 && text == nullptr) return MX_E_POINTER;
  // Unchanged text is kept without reassigning.
  if (m_text.Equals(text, length)) return MX_OK;
  return m_text.Assign(text, length);
}

MxResult COpcUaNode::GetNodeId(const uint8_t** block, uint32_t* length) {
  if (block == nullptr || length == nullptr) return MX_E_POINTER;
  *block = m_nodeId.data;
  *length = m_nodeId.length;
  return MX_OK;
}

MxResult COpcUaNode::SetNodeId(const void* block, uint32_t length, const void*, uint32_t) {
  // The block is checked before it is compared or stored.
  if (!NodeIdBlockValid(block, length)) return MX_E_DATA_INVALID;
  if (m_nodeId.Equals(block, length)) return MX_OK;
  return m_nodeId.Assign(block, length);
}

uint32_t COpcUaNode::CopyNodeId(uint8_t* buffer, uint32_t size) {
  // The needed length is returned even when the buffer is too small and nothing was copied, so a
  // caller can retry with n bytes.
  uint32_t n = NodeIdBlockLength(m_nodeId);
  if (n != 0 && buffer != nullptr && n <= size) std::memcpy(buffer, m_nodeId.data, n);
  return n;
}

MxResult COpcUaNode::SetRedirect(IOpcUaClientItem* redirect) {
  // A null argument clears the redirect and drops its reference.
  if (redirect == nullptr) {
    if (m_pRedirect != nullptr) m_pRedirect->Release();
    m_pRedirect = nullptr;
    return MX_OK;
  }
  // Only one redirect target at a time; a second is refused until the first is cleared.
  if (m_pRedirect != nullptr) return MxModuleError(LnkErr::NoMoreHandles);
  redirect->AddRef();
  m_pRedirect = redirect;
  return MX_OK;
}

MxResult COpcUaNode::GetDataTypeIndex(uint32_t* index) {
  if (index == nullptr) return MX_E_POINTER;
  *index = m_nDataTypeIndex;
  return MX_OK;
}

MxResult COpcUaNode::SetDataTypeIndex(uint32_t index) {
  m_nDataTypeIndex = index;
  return MX_OK;
}

MxResult COpcUaNode::Register(const char* name, IOpcUaClientItem* item) { return m_registry.Register(name, item); }

// ---- creator ---------------------------------------------------------------------------

MxResult CreateOpcUaNode(const MxGuid& classId, const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  // Every node class id makes the same class, which reports the id it was made for.
  COpcUaNode* node = new (std::nothrow) COpcUaNode(classId);
  if (node == nullptr) return MX_E_NO_MEMORY;
  MxResult r = static_cast<IMxObject*>(node)->QueryInterface(iid, out);
  // When the requested interface is refused, the node is deleted directly.
  if (MxFailed(r)) {
    delete node;
    return r;
  }
  return MX_OK;
}
