/*
 * Provides OPC UA fields from the runtime's symbol information to the PubSub device.
 * COpcUaProvider keeps its parameters and attaches to a device parent in the Preop-to-SafeOp step.
 * It registers there by namespace index when both flags are zero, and resolves its target id to a
 * symbol server that answers type and owner queries for string node ids. A list of named 64-bit
 * values, filled through EnterName, lasts until the object returns to Init. COpcUaLnkProvider adds
 * a target of its own, a box port registered as a device child, and field-information requests.
 */
#include "pubsub/opcua_provider.h"

#include <cstring>
#include <new>

#include "module/messaging/hop_addr.h"
#include "module/object/mx_param_value.h"
#include "opcua/types/opcua_types.h"
#include "runtime/pubsub_runtime_if.h"

namespace {
constexpr MxGuid kSymbolOwnerIid = MxIid(0x0300002E);

template <class T>
MxResult CreateProviderOf(const MxGuid& iid, void** out, T* object) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  if (object == nullptr) return MX_E_NO_MEMORY;
  object->AddRef();
  const MxResult r = object->QueryInterface(iid, out);
  object->Release();
  return r;
}

}  // namespace

// Only string node ids yield a symbol name. The string must be non-empty, leave room for the
// terminator, and be at most kLnkMaxSymbolName bytes. With size 8, a 7-byte string fits and an
// 8-byte one does not.
bool OpcUaNodeSymbolName(const OpcUaNodeId* node, char* buffer, uint32_t size) {
  if (node == nullptr || buffer == nullptr || size == 0 || node->Kind() != kOpcUaIdString) return false;
  const OpcUaString& s = node->StringId();
  if (s.Size() <= 0 || static_cast<uint32_t>(s.Size()) >= size || static_cast<uint32_t>(s.Size()) > kLnkMaxSymbolName)
    return false;
  std::memcpy(buffer, s.Data(), static_cast<size_t>(s.Size()));
  buffer[s.Size()] = 0;
  return true;
}

// ---- names entered by the type walks -----------------------------------------------------

struct COpcUaProvider::NameNode {
  NameNode* next;
  uint64_t value;
  // Each node is allocated as sizeof(NameNode) plus the name length, so this one declared byte
  // holds the terminator.
  char name[1];
};

// Upper bound on entries in the name list.
constexpr uint32_t kProviderNameCapacity = 1000;

COpcUaProvider::COpcUaProvider(const MxGuid& classId) : CMxComponentObject(classId) {}

COpcUaProvider::~COpcUaProvider() {
  ReleaseTarget();
  if (m_pDevice != nullptr) m_pDevice->Release();
  ModuleMemFree(m_pNamespaceText);
  ModuleMemFree(m_pProviderText);
  FreeNames();
}

void COpcUaProvider::FreeNames() {
  while (m_pNames != nullptr) {
    NameNode* n = m_pNames;
    m_pNames = n->next;
    ModuleMemFree(n);
  }
  m_nNames = 0;
}

// *entry points at the value to store and receives the address of the stored one. A name already
// listed keeps its old value and returns its address. A new name is copied into a node at the head
// of the list, with **entry as its value. The address stays valid until RemoveName or FreeNames
// frees the node.
MxResult COpcUaProvider::EnterName(const char* name, uint64_t** entry) {
  if (name == nullptr || entry == nullptr || *entry == nullptr) return MX_E_POINTER;
  for (NameNode* n = m_pNames; n != nullptr; n = n->next)
    if (std::strcmp(n->name, name) == 0) {
      *entry = &n->value;
      return MX_OK;
    }
  if (m_nNames >= kProviderNameCapacity) return MxModuleError(LnkErr::NoMoreHandles);
  // strnlen stops one past the limit, so an overlong name is detected without reading all of it.
  const size_t length = strnlen(name, kLnkMaxSymbolName + 1);
  if (length > kLnkMaxSymbolName) return MX_E_INVALID_PARAM;
  auto* n = static_cast<NameNode*>(ModuleMemAlloc(sizeof(NameNode) + length));
  if (n == nullptr) return MX_E_NO_MEMORY;
  n->value = **entry;
  std::memcpy(n->name, name, length);
  n->name[length] = 0;
  n->next = m_pNames;
  m_pNames = n;
  ++m_nNames;
  *entry = &n->value;
  return MX_OK;
}

MxResult COpcUaProvider::RemoveName(const char* name) {
  if (name == nullptr) return MX_E_POINTER;
  // Walking the link pointers unlinks the head and inner nodes the same way.
  for (NameNode** p = &m_pNames; *p != nullptr; p = &(*p)->next)
    if (std::strcmp((*p)->name, name) == 0) {
      NameNode* n = *p;
      *p = n->next;
      ModuleMemFree(n);
      --m_nNames;
      return MX_OK;
    }
  return MX_E_NOT_FOUND;
}

MxResult COpcUaProvider::FindName(const char* name, uint64_t* value) {
  if (name == nullptr || value == nullptr) return MX_E_POINTER;
  for (NameNode* n = m_pNames; n != nullptr; n = n->next)
    if (std::strcmp(n->name, name) == 0) {
      *value = n->value;
      return MX_OK;
    }
  return MX_E_NOT_FOUND;
}

// ---- interfaces and parameters -----------------------------------------------------------

MxResult COpcUaProvider::QueryInterfaceEx(const MxGuid& iid, void** out) {
  *out = nullptr;
  if (iid != OpcUaPsIids::Provider) return MX_E_NOINTERFACE;
  *out = static_cast<IOpcUaProvider*>(this);
  AddRef();
  return MX_OK;
}

// Copies length bytes plus a terminator, so data need not be NUL-terminated. Length 0 stores null,
// and the old text is freed only after the copy succeeds.
MxResult COpcUaProvider::SetText(char** text, const void* data, uint32_t length) {
  char* copy = nullptr;
  if (length != 0) {
    copy = static_cast<char*>(ModuleMemAlloc(size_t(length) + 1));
    if (copy == nullptr) return MX_E_NO_MEMORY;
    std::memcpy(copy, data, length);
    copy[length] = 0;
  }
  ModuleMemFree(*text);
  *text = copy;
  return MX_OK;
}

MxResult COpcUaProvider::SetObjPara(uint32_t paramId, uint32_t length, const void* data, uint32_t context) {
  if (context != 0) return MxModuleError(LnkErr::GroupNotServed);
  if (length != 0 && data == nullptr) return MX_E_POINTER;
  // Fixed-size parameters must arrive with exactly their size, e.g. 2 bytes for the namespace
  // index.
  auto fixed = [&](auto* target, uint32_t size) -> MxResult {
    if (length != size) return MX_E_SIZE;
    mxparam::Read(target, data, size);
    return MX_OK;
  };
  switch (paramId) {
    case OpcUaProvPid::NamespaceIndex: return fixed(&m_nNamespace, 2);
    case OpcUaProvPid::NamespaceText: return SetText(&m_pNamespaceText, data, length);
    case OpcUaProvPid::ProviderText: return SetText(&m_pProviderText, data, length);
    case OpcUaProvPid::Target: return fixed(&m_nTarget, 4);
    // The 6 bytes split into a 32-bit word and a 16-bit word; GetObjPara rebuilds the same layout.
    case OpcUaProvPid::Address:
      if (length != 6) return MX_E_SIZE;
      m_address = HopGetU32(static_cast<const uint8_t*>(data));
      m_addressWord = HopGetU16(static_cast<const uint8_t*>(data) + 4);
      return MX_OK;
    case OpcUaProvPid::Port: return fixed(&m_nPort, 2);
    case OpcUaProvPid::FlagA: return fixed(&m_bFlagA, 1);
    case OpcUaProvPid::FlagB: return fixed(&m_bFlagB, 1);
    default: return (paramId & 0x8000u) != 0 ? MX_S_NOTHING_DONE : MX_E_PARAM_NOT_SERVED;
  }
}

MxResult COpcUaProvider::GetObjPara(uint32_t paramId, uint32_t* length, void** data, uint32_t context) {
  if (context != 0) return MxModuleError(LnkErr::GroupNotServed);
  // Every read needs a caller buffer in *data.
  if (length == nullptr || data == nullptr || *data == nullptr) return MX_E_POINTER;
  // An unset text reads as an empty string of length 0.
  auto text = [&](const char* t) -> MxResult {
    const uint32_t n = t != nullptr ? static_cast<uint32_t>(std::strlen(t)) : 0;
    return GetCopy(length, data, t != nullptr ? t : "", n);
  };
  uint8_t address[6];
  switch (paramId) {
    case OpcUaProvPid::NamespaceIndex: return GetCopy(length, data, &m_nNamespace, 2);
    case OpcUaProvPid::NamespaceText: return text(m_pNamespaceText);
    case OpcUaProvPid::ProviderText: return text(m_pProviderText);
    case OpcUaProvPid::Target: return GetCopy(length, data, &m_nTarget, 4);
    case OpcUaProvPid::Address:
      HopPutU32(address, m_address);
      HopPutU16(address + 4, m_addressWord);
      return GetCopy(length, data, address, 6);
    case OpcUaProvPid::Port: return GetCopy(length, data, &m_nPort, 2);
    case OpcUaProvPid::FlagA: return GetCopy(length, data, &m_bFlagA, 1);
    case OpcUaProvPid::FlagB: return GetCopy(length, data, &m_bFlagB, 1);
    default: return MX_E_PARAM_NOT_SERVED;
  }
}

// ---- states -------------------------------------------------------------------------------

MxResult COpcUaProvider::OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) {
  if (server == nullptr) return MX_E_POINTER;
  return CMxComponentObject::OnInitToPreop(server, params, paramsSize);
}

MxResult COpcUaProvider::OnPreopToSafeop(const uint8_t* params, uint32_t paramsSize) {
  MxResult r = ApplyParameterList(params, paramsSize);
  if (MxFailed(r)) return r;
  IMxObject* parent = nullptr;
  // The parent must be a PubSub device, and m_pDevice keeps the reference from QueryInterface. A
  // query that succeeds but yields null becomes MX_E_NOINTERFACE.
  r = GetParentOfKind(MxParentKind::PubSubDevice, &parent);
  if (MxSucceeded(r)) {
    r = parent->QueryInterface(OpcUaPsIids::Device, reinterpret_cast<void**>(&m_pDevice));
    parent->Release();
  }
  if (MxFailed(r) || m_pDevice == nullptr) {
    m_pDevice = nullptr;
    return MxFailed(r) ? r : MX_E_NOINTERFACE;
  }
  // Registration happens only when both flags are zero; m_bRegistered records it for the undo
  // paths.
  if (m_bFlagA == 0 && m_bFlagB == 0) {
    r = m_pDevice->RegisterProvider(static_cast<IOpcUaProvider*>(this));
    if (MxFailed(r)) {
      m_pDevice->Release();
      m_pDevice = nullptr;
      return r;
    }
    m_bRegistered = 1;
  }
  // If the target cannot be resolved, the registration is undone and the device dropped, so a
  // failed step leaves nothing registered.
  r = ResolveTarget();
  if (MxFailed(r)) {
    if (m_bRegistered) MxIgnore(m_pDevice->UnregisterProvider(m_nNamespace), "teardown: nothing left to undo");
    m_bRegistered = 0;
    m_pDevice->Release();
    m_pDevice = nullptr;
  }
  return r;
}

MxResult COpcUaProvider::OnSafeopToPreop() {
  ReleaseTarget();
  if (m_pDevice != nullptr) {
    // Unregisters only what OnPreopToSafeop registered, going by m_bRegistered.
    if (m_bRegistered && m_bFlagA == 0)
      MxIgnore(m_pDevice->UnregisterProvider(m_nNamespace), "teardown: nothing left to undo");
    m_bRegistered = 0;
    m_pDevice->Release();
    m_pDevice = nullptr;
  }
  return MX_OK;
}

MxResult COpcUaProvider::OnPreopToInit() {
  // The name list survives SafeOp and Preop; it is emptied only here and in the destructor.
  FreeNames();
  return CMxComponentObject::OnPreopToInit();
}

void COpcUaProvider::ReleaseTarget() {
  if (m_pTarget != nullptr) m_pTarget->Release();
  m_pTarget = nullptr;
}

MxResult COpcUaProvider::ResolveTarget() {
  // Does nothing without a target id, when the target is already held, or without an object
  // server. If the lookup fails, the readiness object decides: when it reports ready, the step
  // succeeds with m_pTarget still null. Otherwise the miss is logged and returned, as
  // MX_E_NOT_FOUND when the lookup succeeded but gave null.
  if (m_nTarget == 0 || m_pTarget != nullptr || ObjectServer() == nullptr) return MX_OK;
  void* p = nullptr;
  const MxResult r = ObjectServer()->GetObject(m_nTarget, MxIids::SymbolServer, &p);
  if (MxSucceeded(r) && p != nullptr) {
    m_pTarget = static_cast<IMxSymbolServer*>(p);
    return MX_OK;
  }
  // Not there yet while the runtime is still starting: tried again later.
  IMxReadiness* ready = nullptr;
  bool isReady = false;
  if (MxSucceeded(ObjectServer()->GetObject(kMxReadinessOid, MxIids::Readiness, reinterpret_cast<void**>(&ready))) &&
      ready != nullptr) {
    isReady = MxSucceeded(ready->IsReady());
    ready->Release();
  }
  if (isReady) return MX_OK;
  if (m_pDevice != nullptr)
    m_pDevice->Log(OpcUaPsLog::Error, this, "Provider %s (ns=%d) MxCom object not found.",
                   m_pNamespaceText != nullptr ? m_pNamespaceText : "", static_cast<int>(m_nNamespace));
  return MxFailed(r) ? r : MX_E_NOT_FOUND;
}

// ---- type information ---------------------------------------------------------------------

MxResult COpcUaProvider::GetTypeDesc(const void* fieldNode, OpcUaFieldTypeDesc* desc) {
  // Until the target is resolved, type and handle queries fail with MX_E_NOT_INITIALISED.
  if (m_pTarget == nullptr) return MX_E_NOT_INITIALISED;
  char name[kLnkMaxSymbolName + 1];
  if (!OpcUaNodeSymbolName(static_cast<const OpcUaNodeId*>(fieldNode), name, sizeof(name))) return MX_E_INVALID_PARAM;
  return SymbolToTypeDesc(m_pTarget, this, name, desc, nullptr);
}

MxResult COpcUaProvider::ReleaseSymbolHandle(uint32_t handle, uint32_t, uint32_t) {
  if (m_pTarget == nullptr) return MX_E_NOT_INITIALISED;
  // Handle 0 is refused with MX_E_CRYPTO before the target sees it.
  if (handle == 0) return MX_E_CRYPTO;
  return m_pTarget->ReleaseHandle(handle);
}

uint32_t COpcUaProvider::GetSymbolOwner(const void* symbolNode) {
  // The owner is asked of the target's second interface; 0 when it cannot tell.
  char name[kLnkMaxSymbolName + 1];
  if (m_pTarget == nullptr || !OpcUaNodeSymbolName(static_cast<const OpcUaNodeId*>(symbolNode), name, sizeof(name)))
    return 0;
  void* p = nullptr;
  if (MxFailed(m_pTarget->QueryInterface(kSymbolOwnerIid, &p)) || p == nullptr) return 0;
  auto* access = static_cast<IMxSymbolAccess*>(p);
  uint32_t task = 0;
  if (MxFailed(access->GetOwnerTask(name, static_cast<uint32_t>(std::strlen(name)), &task))) task = 0;
  access->Release();
  return task;
}

MxResult COpcUaProvider::FindType(const char* name, LnkTypeInfo* info) {
  // Every failure, including missing inputs, is reported as MX_E_NOT_FOUND. The entry's first
  // 32-bit word is taken as its length.
  IMxSymbolServer* server = SymbolServer();
  if (server == nullptr || name == nullptr || info == nullptr) return MX_E_NOT_FOUND;
  const uint8_t* entry = nullptr;
  if (MxFailed(server->GetDataTypeEntry(name, &entry)) || entry == nullptr) return MX_E_NOT_FOUND;
  info->entry = entry;
  info->entryLength = HopGetU32(entry);
  info->encodingId = nullptr;
  return MX_OK;
}

// ---- the provider over the runtime's symbol information ----------------------------------

COpcUaLnkProvider::COpcUaLnkProvider() : COpcUaProvider(MxClsid(0x03130096)) {}

COpcUaLnkProvider::~COpcUaLnkProvider() {
  if (m_pServer != nullptr) m_pServer->Release();
}

MxResult COpcUaLnkProvider::QueryInterfaceEx(const MxGuid& iid, void** out) {
  *out = nullptr;
  if (iid == OpcUaPsIids::FieldInfo)
    *out = static_cast<IOpcUaFieldInfo*>(this);
  else if (iid == OpcUaPsIids::Box)
    *out = static_cast<IOpcUaPubSubBox*>(this);
  else
    return COpcUaProvider::QueryInterfaceEx(iid, out);
  AddRef();
  return MX_OK;
}

MxResult COpcUaLnkProvider::SetObjPara(uint32_t paramId, uint32_t length, const void* data, uint32_t context) {
  // Target with context 0 is kept in m_nOwnTarget and never reaches the base's m_nTarget.
  if (paramId == OpcUaProvPid::Target && context == 0) {
    if (length != 4) return MX_E_SIZE;
    if (data == nullptr) return MX_E_POINTER;
    m_nOwnTarget = HopGetU32(static_cast<const uint8_t*>(data));
    return MX_OK;
  }
  return COpcUaProvider::SetObjPara(paramId, length, data, context);
}

MxResult COpcUaLnkProvider::GetObjPara(uint32_t paramId, uint32_t* length, void** data, uint32_t context) {
  if (paramId == OpcUaProvPid::Target && context == 0) {
    if (length == nullptr || data == nullptr || *data == nullptr) return MX_E_POINTER;
    return GetCopy(length, data, &m_nOwnTarget, 4);
  }
  return COpcUaProvider::GetObjPara(paramId, length, data, context);
}

// Runs the base step first, then looks up its own symbol server; a miss is logged and the base
// step undone.
MxResult COpcUaLnkProvider::OnPreopToSafeop(const uint8_t* params, uint32_t paramsSize) {
  MxResult r = COpcUaProvider::OnPreopToSafeop(params, paramsSize);
  if (MxFailed(r)) return r;
  if (m_nOwnTarget != 0 && m_pServer == nullptr) {
    void* p = nullptr;
    r = ObjectServer()->GetObject(m_nOwnTarget, MxIids::SymbolServer, &p);
    if (MxFailed(r) || p == nullptr) {
      Device()->Log(OpcUaPsLog::Error, this, "Provider %s (ns=%d) MxCom object not found.", ObjectName(),
                    static_cast<int>(GetNamespaceIndex()));
      MxIgnore(COpcUaProvider::OnSafeopToPreop(), "undoing a failed step; its failure is returned");
      return MxFailed(r) ? r : MX_E_NOT_FOUND;
    }
    m_pServer = static_cast<IMxSymbolServer*>(p);
  }
  // A box id is taken from the device only once. It survives SafeOp to Preop, so later passes
  // register the same port again.
  if (m_nBoxId == 0) r = Device()->NextFreePort(&m_nBoxId);
  if (MxSucceeded(r)) r = Device()->RegisterChild(m_nBoxId, static_cast<IOpcUaPubSubBox*>(this));
  if (MxFailed(r)) {
    if (m_pServer != nullptr) m_pServer->Release();
    m_pServer = nullptr;
    MxIgnore(COpcUaProvider::OnSafeopToPreop(), "undoing a failed step; its failure is returned");
    return r;
  }
  m_bBoxRegistered = 1;
  uint8_t netId[6] = {};
  if (MxFailed(Device()->GetNetId(netId))) std::memset(netId, 0, sizeof(netId));
  // The port address joins the device's net id with the box id; if the device cannot supply the
  // net id, zeros are used.
  Port().SetAddress(HopAddr_Make(netId, m_nBoxId));
  return MX_OK;
}

MxResult COpcUaLnkProvider::OnSafeopToPreop() {
  // Queued field requests are dropped before the server they refer to is released.
  m_fieldRequests.Clear();
  if (m_bBoxRegistered && Device() != nullptr)
    MxIgnore(Device()->UnregisterChild(m_nBoxId, static_cast<IOpcUaPubSubBox*>(this)),
             "teardown: nothing left to undo");
  m_bBoxRegistered = 0;
  if (m_pServer != nullptr) m_pServer->Release();
  m_pServer = nullptr;
  return COpcUaProvider::OnSafeopToPreop();
}

MxResult COpcUaLnkProvider::ReleaseSymbolHandle(uint32_t handle, uint32_t, uint32_t) {
  if (m_pServer == nullptr) return MX_E_NOT_INITIALISED;
  if (handle == 0) return MX_E_CRYPTO;
  // The handle's queued request is removed before the handle itself is released.
  m_fieldRequests.Remove(handle);
  return m_pServer->ReleaseHandle(handle);
}

// Returns MX_E_DATA_INVALID only when result or desc is missing. Every other outcome goes to
// *result, and the call returns MX_OK or the queueing result. A successful lookup is queued only
// when RequestAddress has a nonzero port.
MxResult COpcUaLnkProvider::RequestFieldInfo(MxResult* result, uint32_t fieldIndex, const OpcUaNodeId* node,
                                             OpcUaFieldTypeDesc* desc, uint32_t flag) {
  if (result == nullptr || desc == nullptr) return MX_E_DATA_INVALID;
  // The request is taken; its outcome goes to *result.
  char name[kLnkMaxSymbolName + 1];
  if (m_pServer == nullptr)
    *result = MX_E_NOT_INITIALISED;
  else if (!OpcUaNodeSymbolName(node, name, sizeof(name)))
    *result = MX_E_INVALID_PARAM;
  else
    *result = SymbolToTypeDesc(m_pServer, this, name, desc, nullptr);
  if (MxSucceeded(*result) && RequestAddress().port != 0) return QueueFieldRequest(fieldIndex, name, desc, flag);
  return MX_OK;
}

MxResult COpcUaLnkProvider::LookupFieldInfo(uint64_t key, uint64_t* record) {
  if (record == nullptr) return MX_E_POINTER;
  // Keys must be nonzero and fit in 32 bits. The record joins the entry's words at offsets 4 and
  // 8, high then low: 0x10 and 0x20 give 0x0000001000000020.
  if (m_pServer == nullptr || key == 0 || key > 0xFFFFFFFFull) return MX_E_NOT_FOUND;
  const uint8_t* entry = nullptr;
  if (MxFailed(m_pServer->GetSymbolEntry(static_cast<uint32_t>(key), &entry)) || entry == nullptr)
    return MX_E_NOT_FOUND;
  *record = uint64_t(HopGetU32(entry + 4)) << 32 | HopGetU32(entry + 8);
  return MX_OK;
}

MxResult CreateOpcUaProviderObject(const MxGuid&, const MxGuid& iid, void** out) {
  // The class id argument is ignored; each creator builds its own fixed class.
  return CreateProviderOf(iid, out, new (std::nothrow) COpcUaProvider(MxClsid(0x03130095)));
}
MxResult CreateOpcUaLnkProviderObject(const MxGuid&, const MxGuid& iid, void** out) {
  return CreateProviderOf(iid, out, new (std::nothrow) COpcUaLnkProvider());
}
MxResult CreateOpcUaProvider(const MxGuid& classId, const MxGuid& iid, void** out) {
  return CreateOpcUaProviderObject(classId, iid, out);
}
MxResult CreateOpcUaLnkProvider(const MxGuid& classId, const MxGuid& iid, void** out) {
  return CreateOpcUaLnkProviderObject(classId, iid, out);
}
