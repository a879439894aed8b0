/*
 * Implements a child item through which a task calls one method of the remote server. SetObjPara
 * stores the node ids, namespace URIs, argument descriptors and time-out, and the state changes
 * attach the parent, register with the device and allocate the image areas. CycleUpdate then moves
 * through the call steps once per cycle: look up namespace indexes, request a method handle, wait
 * for the execute byte to change, then call under a time-out. OnConfirm receives both the handle
 * answer and the call answer. m_nCallStep, m_handleRequestPending and m_nMethodHandle are the
 * state that the cycle and the confirmations share, and Report writes the resulting status into
 * the input area.
 */
#include "client/opcua_method.h"

#include <cstring>
#include <new>

using namespace opcua_item;

namespace {
// Wait in milliseconds before a new handle request after the previous one was refused.
constexpr uint32_t kHandleRetryMs = 1000;
// Offset of that size field inside each 24-byte output-descriptor record, read by TakeOutputs.
constexpr uint32_t kOutputSizeField = 20;  // value size in an argument record
}  // namespace

COpcUaMethod::COpcUaMethod() : COpcUaChildObject(MxClsid(0x03130085)) {
  m_callTimer.Start(0);
  m_retryTimer.Start(0);
}

// Performs the same releases as a failed OnInitToPreop, so an object destroyed in any state gives
// back its areas, name, parent and configuration.
COpcUaMethod::~COpcUaMethod() {
  ReleaseAreas();
  UnregisterName();
  ReleaseParent();
  FreeConfiguration();
}

MxResult COpcUaMethod::QueryInterfaceEx(const MxGuid& iid, void** out) {
  // Only the method-item interface is answered here; every other id goes to the base class.
  if (iid != MxIids::OpcUaRtMethodItem) return COpcUaChildObject::QueryInterfaceEx(iid, out);
  *out = static_cast<IOpcUaRtMethodItem*>(this);
  AddRef();
  return MX_OK;
}

// ---- parameters ----------------------------------------------------------------------

// A descriptor is its argument count and one record per argument: a count that the
// records do not match would send other arguments than the task wrote (or none), or
// place the outputs wrongly. A descriptor too short for a count is one without
// arguments, as an empty one.
bool COpcUaMethod::DescriptorOk(const char* which, const uint8_t* data, uint32_t length) {
  // Descriptors of 0 to 3 bytes are accepted, and SetObjPara then stores an argument count of 0.
  if (length < 4) return true;  // no count: no arguments
  const uint64_t count = HopGetU32(data);
  // Computed in 64 bits, so a count of 0xFFFFFFFF cannot wrap. Example: a count of 2 needs 4 + 2 *
  // 24 = 52 bytes; a 52-byte descriptor passes and a 50-byte one is refused.
  const uint64_t needed = 4 + count * kArgumentRecordSize;
  if (needed == length) return true;
  LogServer(kMxLogError,
            "'%s' (0x%08X): %s descriptor of %u bytes refused: its count of %llu arguments needs %llu bytes (4, then %u "
            "per argument record)",
            ObjectName(), ObjectId(), which, length, static_cast<unsigned long long>(count),
            static_cast<unsigned long long>(needed), kArgumentRecordSize);
  return false;
}

MxResult COpcUaMethod::SetObjPara(uint32_t paramId, uint32_t length, const void* data, uint32_t context) {
  if (context != 0) return MxModuleError(LnkErr::GroupNotServed);
  if (length != 0 && data == nullptr) return MX_E_POINTER;
  const uint8_t* d = static_cast<const uint8_t*>(data);
  // Ids with the top bit set address the image areas, not the configuration.
  if (paramId & 0x80000000u) return ImageParamSet(ImageAreaOf(paramId), paramId, length, data);
  switch (paramId) {
    case OpcUaMethodPid::MethodNodeId:
    case OpcUaMethodPid::ObjectNodeId:
      // An empty node id is accepted and leaves the stored one unchanged.
      if (length == 0) return MX_OK;
      if (!NodeIdBlockValid(data, length)) return MX_E_DATA_INVALID;
      return (paramId == OpcUaMethodPid::MethodNodeId ? m_methodNodeId : m_objectNodeId).Assign(data, length);
    case OpcUaMethodPid::ItemType:
      if (length != 4) return MX_E_SIZE;
      m_nItemType = HopGetU32(d);
      return MX_OK;
    case OpcUaMethodPid::MethodUri:
      return m_methodUri.Assign(data, length);
    case OpcUaMethodPid::ObjectUri:
      return m_objectUri.Assign(data, length);
    case OpcUaMethodPid::InputDescriptor: {
      if (!DescriptorOk("input", d, length)) return MX_E_SIZE;
      MxResult r = m_inputDescriptor.Assign(data, length);
      // The count is taken only after the copy succeeded, so the count and the stored descriptor
      // always come from the same data.
      if (MxSucceeded(r)) m_nInputCount = length >= 4 ? HopGetU32(d) : 0;
      return r;
    }
    case OpcUaMethodPid::OutputDescriptor: {
      if (!DescriptorOk("output", d, length)) return MX_E_SIZE;
      MxResult r = m_outputDescriptor.Assign(data, length);
      if (MxSucceeded(r)) m_nOutputCount = length >= 4 ? HopGetU32(d) : 0;
      return r;
    }
    case OpcUaMethodPid::CallTimeout:
      if (length != 4) return MX_E_SIZE;
      m_nCallTimeout = HopGetU32(d);
      return MX_OK;
    case OpcUaMethodPid::RuntimeContext:
      // The layout of the image areas is fixed while the areas are in use.
      if (State() == kMxStateOp) return MX_E_INVALID_STATE;
      if (length != kRuntimeContextSize) return MX_E_SIZE;
      std::memcpy(m_context, d, length);
      // Derives the input and output areas from the context; CycleUpdate, StartCall and
      // TakeOutputs use these areas.
      AreasFromContext(m_context, length, &m_input, &m_output);
      return MX_OK;
    default:
      return CMxComponentObject::SetObjPara(paramId, length, data, context);
  }
}

MxResult COpcUaMethod::GetObjPara(uint32_t paramId, uint32_t* length, void** data, uint32_t context) {
  if (context != 0) return MxModuleError(LnkErr::GroupNotServed);
  if (length == nullptr || data == nullptr) return MX_E_POINTER;
  if (paramId & 0x80000000u) return ImageParamGet(ImageAreaOf(paramId), paramId, length, data);
  switch (paramId) {
    case OpcUaMethodPid::MethodNodeId:
      return GetParamValue(m_methodNodeId.data, m_methodNodeId.length, length, data);
    case OpcUaMethodPid::ObjectNodeId:
      return GetParamValue(m_objectNodeId.data, m_objectNodeId.length, length, data);
    case OpcUaMethodPid::ItemType:
      return GetParamValue(&m_nItemType, 4, length, data);
    case OpcUaMethodPid::MethodUri:
      *data = m_methodUri.text;
      *length = m_methodUri.length;
      return MX_OK;
    case OpcUaMethodPid::RuntimeContext:
      return GetParamValue(m_context, kRuntimeContextSize, length, data);
    default:
      return CMxComponentObject::GetObjPara(paramId, length, data, context);
  }
}

// ---- state changes -------------------------------------------------------------------

void COpcUaMethod::FreeConfiguration() {
  m_objectNodeId.Free();
  m_methodNodeId.Free();
  m_objectUri.Free();
  m_methodUri.Free();
  m_inputDescriptor.Free();
  m_outputDescriptor.Free();
  m_nInputCount = 0;
  m_nOutputCount = 0;
}

// If attaching or registering fails, the steps are undone and the base is returned to init, so the
// object does not stay half set up.
MxResult COpcUaMethod::OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) {
  MxResult r = CMxComponentObject::OnInitToPreop(server, params, paramsSize);
  if (MxFailed(r)) return r;
  r = AttachParent();
  if (MxSucceeded(r) && NameRegistrable()) r = RegisterName();
  if (MxFailed(r)) {
    UnregisterName();
    FreeConfiguration();
    ReleaseParent();
    MxIgnore(CMxComponentObject::OnPreopToInit(), "the base's teardown cannot fail");
  }
  return r;
}

MxResult COpcUaMethod::OnPreopToSafeop(const uint8_t* params, uint32_t paramsSize) {
  MxResult r = ApplyParameterList(params, paramsSize);
  if (MxFailed(r)) return r;
  // Keeps the namespace words as configured, before the Namespaces step overwrites them with
  // looked-up indexes; GetNamespacePosition hands these saved values out.
  m_nMethodPosition = m_methodNodeId.length >= 2 ? HopGetU16(m_methodNodeId.data) : 0;
  m_nObjectPosition = m_objectNodeId.length >= 2 ? HopGetU16(m_objectNodeId.data) : 0;
  return MX_OK;
}

MxResult COpcUaMethod::OnSafeopToOp() {
  // Op needs the parent to obtain the device; without the device, CycleUpdate does nothing.
  if (m_pParent == nullptr) return MX_E_POINTER;
  MxResult r = QueryDevice();
  if (MxFailed(r)) return r;
  r = RegisterWithDevice();
  if (MxFailed(r)) return r;
  MxIgnore(m_pDevice->GetCounterBlock(&m_pCounters), "fails only for a null pointer");
  return AllocateAreas(true);
}

MxResult COpcUaMethod::OnPreopToInit() {
  UnregisterName();
  FreeConfiguration();
  ReleaseParent();
  return CMxComponentObject::OnPreopToInit();
}

// ---- call steps ------------------------------------------------------------------------

void COpcUaMethod::Report(uint8_t busy, uint8_t done, uint8_t error, uint32_t code) {
  // The header needs 7 bytes: code at 0, done at 4, busy at 5, error at 6. The parameters come in
  // a different order (busy, done, error).
  if (m_input.base == nullptr || m_input.size < kMethodInputHead) return;
  HopPutU32(m_input.base, code);
  m_input.base[4] = done;
  m_input.base[5] = busy;
  m_input.base[6] = error;
}

MxResult COpcUaMethod::CycleUpdate(void*, bool) {
  // The device is found only in OnSafeopToOp; before that, no step runs.
  if (m_pDevice == nullptr) return MX_OK;
  switch (m_nCallStep) {
    case OpcUaCallStep::Resolve:
      // Clears the handle so that the Handle step waits for a new one, and reports busy meanwhile.
      m_nMethodHandle = 0;
      Report(1, 0, 0, 0);
      m_nCallStep = OpcUaCallStep::Namespaces;
      break;
    case OpcUaCallStep::Namespaces: {
      // A parent that leaves the indexes alone keeps the configured words.
      uint16_t methodIndex = m_methodNodeId.length >= 2 ? HopGetU16(m_methodNodeId.data) : 0;
      uint16_t objectIndex = m_objectNodeId.length >= 2 ? HopGetU16(m_objectNodeId.data) : 0;
      // The stored length minus one is passed, so the last stored byte is left out of the
      // looked-up text; an empty URI gives 0.
      MxResult r = m_pDevice->LookupNamespaceIndex(m_methodUri.text, m_methodUri.length ? m_methodUri.length - 1 : 0,
                                                   &methodIndex);
      // A failed lookup leaves the step at Namespaces, so it is tried again on the next cycle.
      if (MxFailed(r)) break;
      if (m_methodNodeId.length >= 2) HopPutU16(m_methodNodeId.data, methodIndex);
      r = m_pDevice->LookupNamespaceIndex(m_objectUri.text, m_objectUri.length ? m_objectUri.length - 1 : 0,
                                          &objectIndex);
      if (MxFailed(r)) break;
      if (m_objectNodeId.length >= 2) HopPutU16(m_objectNodeId.data, objectIndex);
      m_handleRequestPending = 0;
      m_nCallStep = OpcUaCallStep::Handle;
      break;
    }
    case OpcUaCallStep::Handle:
      if (m_handleRequestPending) {
        // Waits until OnConfirm has stored a non-zero handle.
        if (m_nMethodHandle == 0) break;
        m_handleRequestPending = 0;
        Report(0, 0, 0, 0);
        // The current byte is taken as the last one, so an execute already set when the handle
        // arrives starts no call; only a later change does.
        m_lastExecute = ExecuteByte();
        m_nCallStep = OpcUaCallStep::Ready;
      } else if (m_retryTimer.IsExpired()) {
        uint32_t methodLength = NodeIdBlockLength(m_methodNodeId);
        uint32_t objectLength = NodeIdBlockLength(m_objectNodeId);
        // Without a valid node-id block for both nodes no request is made, and the step stays at
        // Handle.
        if (methodLength == 0 || objectLength == 0) break;
        if (MxSucceeded(m_pDevice->GetMethodHandle(m_methodNodeId.data, methodLength, m_objectNodeId.data,
                                                   objectLength, ObjectId())))
          m_handleRequestPending = 1;
      }
      break;
    case OpcUaCallStep::Ready: {
      uint8_t execute = ExecuteByte();
      // Any change to a non-zero value starts a call. Example: a change from 1 to 2 starts one
      // just as a change from 0 to 1 does.
      if (execute == m_lastExecute) break;
      if (execute == 0) {
        // A return to 0 clears the status header and starts no call.
        Report(0, 0, 0, 0);
        m_lastExecute = 0;
        break;
      }
      StartCall(execute);
      break;
    }
    case OpcUaCallStep::Calling:
      if (m_callTimer.IsExpired()) {
        // On time-out the step goes back to Ready, so OnConfirm ignores an answer that arrives
        // later.
        Report(0, 1, 1, MX_E_TIMEOUT.Word());
        Count(OpcUaCnt::MethodCallFailures);
        m_nCallStep = OpcUaCallStep::Ready;
      }
      break;
    default:
      // An unknown step starts over from Resolve.
      m_nCallStep = OpcUaCallStep::Resolve;
      break;
  }
  return MX_OK;
}

void COpcUaMethod::StartCall(uint8_t execute) {
  // The input arguments follow the execute byte; an output area of 1 byte or less sends none.
  const uint8_t* arguments = m_output.size > 1 ? m_output.base + 1 : nullptr;
  const uint32_t argumentLength = m_output.size > 1 ? m_output.size - 1 : 0;
  // Room for the answer: computed wide and kept within 32 bits.
  int64_t readLength = int64_t(m_input.size) - 3 + int64_t(kArgumentRecordSize) * m_nOutputCount;
  if (readLength < 0) readLength = 0;
  if (readLength > int64_t(0xFFFFFFFF)) readLength = int64_t(0xFFFFFFFF);
  MxResult r = m_pDevice->CallMethod(m_nMethodHandle, m_inputDescriptor.data, m_inputDescriptor.length,
                                     m_outputDescriptor.data, m_outputDescriptor.length, arguments, argumentLength,
                                     static_cast<uint32_t>(readLength), ObjectId(), m_nCallTimeout);
  // Recorded even when the call fails, so a failed call is not repeated until the execute byte
  // changes again.
  m_lastExecute = execute;
  if (MxFailed(r)) {
    Report(0, 1, 1, r.Word());
    Count(OpcUaCnt::MethodCallFailures);
    return;
  }
  Report(1, 0, 0, 0);
  m_callTimer.Start(m_nCallTimeout);
  m_nCallStep = OpcUaCallStep::Calling;
}

void COpcUaMethod::OnConfirm(uint32_t status, uint32_t length, const uint8_t* data) {
  // A null buffer is treated as an empty answer, so no read goes through it.
  if (length != 0 && data == nullptr) length = 0;
  if (m_nCallStep == OpcUaCallStep::Handle && m_handleRequestPending) {
    // A success with fewer than 4 bytes carries no handle and is treated as invalid data.
    if (status == 0 && length < 4) status = MX_E_DATA_INVALID.Word();
    if (status != 0) {
      // Busy stays set together with error, since a new request follows once the retry timer
      // expires.
      Report(1, 0, 1, status);
      Count(OpcUaCnt::HandleFailures);
      m_handleRequestPending = 0;
      m_retryTimer.Start(kHandleRetryMs);
      return;
    }
    // CycleUpdate sees the non-zero handle on its next cycle and moves to Ready.
    m_nMethodHandle = HopGetU32(data);
    Count(OpcUaCnt::HandlesObtained);
    return;
  }
  // Answers outside Calling are dropped, for example one that arrives after a time-out.
  if (m_nCallStep != OpcUaCallStep::Calling) return;
  m_nCallStep = OpcUaCallStep::Ready;
  if (status != 0) {
    Report(0, 1, 1, status);
    Count(OpcUaCnt::MethodCallFailures);
    // The handle is no longer valid: namespaces and handle are obtained again.
    if (status == kErrInvalidMethodHandle) m_nCallStep = OpcUaCallStep::Resolve;
    return;
  }
  TakeOutputs(length, data);
}

void COpcUaMethod::TakeOutputs(uint32_t length, const uint8_t* data) {
  // Answer: u32 count, 4 bytes, count records of 24 bytes, then the values; output i
  // takes the size its output-descriptor record gives. Nothing is copied unless every
  // value lies inside both the answer and the input area.
  const uint32_t count = m_nOutputCount;
  // The count in the answer must equal the configured output count, or nothing is taken.
  bool fits = length >= 4 && HopGetU32(data) == count;
  uint64_t total = 0;
  // Example: 2 outputs put the values at 8 + 48 = 56, and need a descriptor of at least 52 bytes.
  const uint64_t valuesAt = 8 + uint64_t(kArgumentRecordSize) * count;
  if (fits && 4 + uint64_t(kArgumentRecordSize) * count > m_outputDescriptor.length) fits = false;
  for (uint32_t i = 0; fits && i < count; ++i)
    total += HopGetU32(m_outputDescriptor.data + 4 + uint64_t(kArgumentRecordSize) * i + kOutputSizeField);
  // Example: sizes 4 and 8 give a total of 12, so the answer must have at least 68 bytes and the
  // input area at least 19.
  if (fits && (valuesAt + total > length || kMethodInputHead + total > m_input.size)) fits = false;
  if (!fits) {
    Report(0, 1, 1, MX_E_DATA_INVALID.Word());
    Count(OpcUaCnt::MethodCallFailures);
    return;
  }
  if (m_input.base != nullptr && total != 0)
    std::memcpy(m_input.base + kMethodInputHead, data + valuesAt, static_cast<size_t>(total));
  Report(0, 1, 0, 0);
  Count(OpcUaCnt::MethodCallsOk);
}

// ---- item data ------------------------------------------------------------------------

MxResult COpcUaMethod::Restart() {
  // The next cycle resolves namespaces and the handle again from the start.
  m_nCallStep = OpcUaCallStep::Resolve;
  return MX_OK;
}

void COpcUaMethod::SetHandle(uint32_t handle) {
  // A handle set from outside is picked up by the Handle step, which waits only for a non-zero
  // value.
  m_nMethodHandle = handle;
}

MxResult COpcUaMethod::SetMethodHandle(uint32_t handle) {
  m_nMethodHandle = handle;
  return MX_OK;
}

MxResult COpcUaMethod::SetNamespaceIndex(uint16_t methodIndex, uint16_t objectIndex) {
  if (m_methodNodeId.length >= 2) HopPutU16(m_methodNodeId.data, methodIndex);
  if (m_objectNodeId.length >= 2) HopPutU16(m_objectNodeId.data, objectIndex);
  return MX_OK;
}

void COpcUaMethod::GetNamespaceIndex(uint32_t* methodIndex, uint32_t* objectIndex) {
  if (methodIndex != nullptr) *methodIndex = m_methodNodeId.length >= 2 ? HopGetU16(m_methodNodeId.data) : 0;
  if (objectIndex != nullptr) *objectIndex = m_objectNodeId.length >= 2 ? HopGetU16(m_objectNodeId.data) : 0;
}

void COpcUaMethod::GetNamespacePosition(uint32_t* methodPosition, uint32_t* objectPosition) {
  if (methodPosition != nullptr) *methodPosition = m_nMethodPosition;
  if (objectPosition != nullptr) *objectPosition = m_nObjectPosition;
}

void COpcUaMethod::GetText(const char** methodUri, uint32_t* methodLength, const char** objectUri,
                           uint32_t* objectLength) {
  if (methodUri != nullptr) *methodUri = m_methodUri.text;
  if (methodLength != nullptr) *methodLength = m_methodUri.length;
  if (objectUri != nullptr) *objectUri = m_objectUri.text;
  if (objectLength != nullptr) *objectLength = m_objectUri.length;
}

MxResult COpcUaMethod::SetText(const void* methodUri, uint32_t methodLength, const void* objectUri,
                               uint32_t objectLength) {
  if ((methodLength != 0 && methodUri == nullptr) || (objectLength != 0 && objectUri == nullptr)) return MX_E_POINTER;
  // When both texts are unchanged, nothing is copied again.
  if (m_methodUri.Equals(methodUri, methodLength) && m_objectUri.Equals(objectUri, objectLength)) return MX_OK;
  Text method, object;
  // Both copies are made before either stored text is replaced, so on failure the old pair stays
  // intact.
  if (MxFailed(method.Assign(methodUri, methodLength)) || MxFailed(object.Assign(objectUri, objectLength))) {
    method.Free();
    object.Free();
    return MX_E_NO_MEMORY;
  }
  m_methodUri.Free();
  m_objectUri.Free();
  m_methodUri = method;
  m_objectUri = object;
  return MX_OK;
}

MxResult COpcUaMethod::GetNodeId(const uint8_t** block, uint32_t* length) {
  if (block == nullptr || length == nullptr) return MX_E_POINTER;
  *block = m_methodNodeId.data;
  *length = m_methodNodeId.length;
  return MX_OK;
}

MxResult COpcUaMethod::SetNodeId(const void* methodBlock, uint32_t methodLength, const void* objectBlock,
                                 uint32_t objectLength) {
  if (!NodeIdBlockValid(methodBlock, methodLength) || !NodeIdBlockValid(objectBlock, objectLength))
    return MX_E_DATA_INVALID;
  // When both blocks are unchanged, nothing is copied again.
  if (m_methodNodeId.Equals(methodBlock, methodLength) && m_objectNodeId.Equals(objectBlock, objectLength))
    return MX_OK;
  Bytes method, object;
  // Both copies are made before either stored block is replaced, so on failure the old pair stays
  // intact.
  if (MxFailed(method.Assign(methodBlock, methodLength)) || MxFailed(object.Assign(objectBlock, objectLength))) {
    method.Free();
    object.Free();
    return MX_E_NO_MEMORY;
  }
  m_methodNodeId.Free();
  m_objectNodeId.Free();
  m_methodNodeId = method;
  m_objectNodeId = object;
  return MX_OK;
}

uint32_t COpcUaMethod::CopyNodeId(uint8_t* buffer, uint32_t size) {
  // The length is returned even when nothing is copied, so a caller with a buffer that is too
  // small or null learns the size it needs.
  uint32_t n = NodeIdBlockLength(m_objectNodeId);
  if (n != 0 && buffer != nullptr && n <= size) std::memcpy(buffer, m_objectNodeId.data, n);
  return n;
}

uint32_t COpcUaMethod::GetMethodNodeId(const uint8_t** block) {
  if (block != nullptr) *block = m_methodNodeId.data;
  return m_methodNodeId.length;
}

uint32_t COpcUaMethod::GetObjectNodeId(const uint8_t** block) {
  if (block != nullptr) *block = m_objectNodeId.data;
  return m_objectNodeId.length;
}

// ---- creator ---------------------------------------------------------------------------

MxResult CreateOpcUaMethod(const MxGuid& classId, const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  COpcUaMethod* method = new (std::nothrow) COpcUaMethod();
  if (method == nullptr) return MX_E_NO_MEMORY;
  MxResult r = static_cast<IMxObject*>(method)->QueryInterface(iid, out);
  // An object whose interface query fails is deleted here, and *out stays null.
  if (MxFailed(r)) {
    delete method;
    return r;
  }
  return MX_OK;
}
