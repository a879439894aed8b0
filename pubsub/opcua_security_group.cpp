/*
 * Keeps one security group of the PubSub configuration as a runtime object: the decoded
 * SecurityGroupDataType, an image-area list of 16-byte entries and a 16-bit id, all set and read
 * through object parameters. The state changes run in order: Init to Preop finds the parent PubSub
 * device object; Preop to Safeop applies the parameters, gets the device interface, takes a free
 * port when the id is 0 and registers the group as a child box; Safeop to Preop undoes that
 * registration; Preop to Init drops the parent.
 */
#include "pubsub/opcua_security_group.h"

#include <cstring>

#include "os/le_bytes.h"

COpcUaSecurityGroup::COpcUaSecurityGroup() : CMxComponentObject(MxClsid(0x0313008F)) {
  // MxNew may give null here; OnInitToPreop then refuses with MX_E_NO_MEMORY, so a group without a
  // structure never leaves Init.
  m_pGroup = MxNew<SecurityGroupDataType>();
}

COpcUaSecurityGroup::~COpcUaSecurityGroup() {
  if (m_pDevice != nullptr) m_pDevice->Release();
  if (m_pParent != nullptr) m_pParent->Release();
  ModuleMemFree(m_pAreaList);
  ModuleMemFree(m_pRegisteredName);
  MxDelete(m_pGroup);
}

MxResult COpcUaSecurityGroup::QueryInterfaceEx(const MxGuid& iid, void** out) {
  *out = nullptr;
  if (iid == OpcUaPsIids::SecurityGroup)
    *out = static_cast<IOpcUaSecurityGroup*>(this);
  else if (iid == OpcUaPsIids::Box)
    *out = static_cast<IOpcUaPubSubBox*>(this);
  else
    return MX_E_NOINTERFACE;
  AddRef();
  return MX_OK;
}

const char* COpcUaSecurityGroup::GetSecurityGroupName() {
  // The registered copy wins, so the device's map key stays valid even when a later Group
  // parameter replaces m_pGroup.
  if (m_pRegisteredName != nullptr) return m_pRegisteredName;
  return m_pGroup != nullptr && m_pGroup->Name.Data() != nullptr ? m_pGroup->Name.Data() : "";
}

MxResult COpcUaSecurityGroup::SetObjPara(uint32_t paramId, uint32_t length, const void* data, uint32_t context) {
  if (context != 0) return MxModuleError(LnkErr::GroupNotServed);
  if (length != 0 && data == nullptr) return MX_E_POINTER;
  switch (paramId) {
    case OpcUaSgPid::ImageAreas: {
      uint8_t* copy = nullptr;
      if (length != 0) {
        copy = static_cast<uint8_t*>(ModuleMemAlloc(length));
        if (copy == nullptr) return MX_E_NO_MEMORY;
        std::memcpy(copy, data, length);
      }
      ModuleMemFree(m_pAreaList);
      m_pAreaList = copy;
      // Trailing bytes that are not a whole entry are stored but not counted: 40 bytes give 2
      // entries, and GetObjPara then returns only 32.
      m_nAreaEntries = length / 16;
      return MX_OK;
    }
    case OpcUaSgPid::Id:
      if (length != 2) return MX_E_SIZE;
      m_nId = le::U16(static_cast<const uint8_t*>(data));
      return MX_OK;
    case OpcUaSgPid::Group: {
      // Decoded into a fresh structure that replaces the current one on success.
      auto* fresh = MxNew<SecurityGroupDataType>();
      if (fresh == nullptr) return MX_E_NO_MEMORY;
      uint32_t offset = 0;
      MxResult r = fresh->Decode(static_cast<const uint8_t*>(data), &offset, length);
      // Bytes behind the record are no part of it: a record cut or grown is refused.
      if (MxSucceeded(r) && offset != length) r = MX_E_SIZE;
      if (MxFailed(r)) {
        MxDelete(fresh);
        return r;
      }
      MxDelete(m_pGroup);
      m_pGroup = fresh;
      return MX_OK;
    }
    // Unknown ids with bit 0x8000 set are answered with MX_S_NOTHING_DONE rather than an error.
    default: return (paramId & 0x8000u) != 0 ? MX_S_NOTHING_DONE : MX_E_PARAM_NOT_SERVED;
  }
}

MxResult COpcUaSecurityGroup::GetObjPara(uint32_t paramId, uint32_t* length, void** data, uint32_t context) {
  if (context != 0) return MxModuleError(LnkErr::GroupNotServed);
  // *data must already point at the caller's buffer, whose size is *length.
  if (length == nullptr || data == nullptr || *data == nullptr) return MX_E_POINTER;
  switch (paramId) {
    case OpcUaSgPid::ImageAreas: {
      const uint32_t size = m_nAreaEntries * 16;
      // A short buffer gets the needed size back for a retry: 3 entries need 48 bytes.
      if (*length < size) return *length = size, MX_E_SIZE;
      if (size != 0) std::memcpy(*data, m_pAreaList, size);
      *length = size;
      return MX_OK;
    }
    case OpcUaSgPid::Id:
      if (*length < 2) return *length = 2, MX_E_SIZE;
      le::Put16(static_cast<uint8_t*>(*data), m_nId);
      *length = 2;
      return MX_OK;
    case OpcUaSgPid::Group: {
      uint32_t offset = 0;
      // offset comes back as the bytes encoded; on failure *length keeps the buffer size.
      const MxResult r = m_pGroup->Encode(static_cast<uint8_t*>(*data), &offset, *length);
      if (MxSucceeded(r)) *length = offset;
      return r;
    }
    default: return MX_E_PARAM_NOT_SERVED;
  }
}

MxResult COpcUaSecurityGroup::OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) {
  if (server == nullptr) return MX_E_POINTER;
  if (m_pGroup == nullptr) return MX_E_NO_MEMORY;
  MxResult r = CMxComponentObject::OnInitToPreop(server, params, paramsSize);
  if (MxFailed(r)) return r;
  r = GetParentOfKind(MxParentKind::PubSubDevice, &m_pParent);
  // Without a parent device the base's Preop state is undone, so the object stays in Init.
  if (MxFailed(r)) {
    m_pParent = nullptr;
    MxIgnore(CMxComponentObject::OnPreopToInit(), "the base's teardown cannot fail");
  }
  return r;
}

// The group registers itself with the device (kind 7), which keeps it by its name.
MxResult COpcUaSecurityGroup::OnPreopToSafeop(const uint8_t* params, uint32_t paramsSize) {
  MxResult r = ApplyParameterList(params, paramsSize);
  if (MxFailed(r) || m_pParent == nullptr) return r;
  // A parent without the device interface is no error: the group simply stays unregistered.
  if (MxFailed(m_pParent->QueryInterface(OpcUaPsIids::Device, reinterpret_cast<void**>(&m_pDevice))) ||
      m_pDevice == nullptr) {
    m_pDevice = nullptr;
    return MX_OK;
  }
  // Without a port of its own the group is not registered (id 0 is no port).
  if (m_nId == 0) r = m_pDevice->NextFreePort(&m_nId);
  const char* name = GetSecurityGroupName();
  const size_t n = std::strlen(name);
  if (MxSucceeded(r)) {
    // The name is copied before registering, so the key the device stores stays fixed while the
    // group is registered.
    m_pRegisteredName = static_cast<char*>(ModuleMemAlloc(n + 1));
    r = m_pRegisteredName == nullptr ? MX_E_NO_MEMORY : MX_OK;
  }
  if (MxSucceeded(r)) {
    std::memcpy(m_pRegisteredName, name, n + 1);
    r = m_pDevice->RegisterChild(m_nId, static_cast<IOpcUaPubSubBox*>(this));
  }
  // Any failure frees the copy and the device, leaving nothing for OnSafeopToPreop to undo.
  if (MxFailed(r)) {
    ModuleMemFree(m_pRegisteredName);
    m_pRegisteredName = nullptr;
    m_pDevice->Release();
    m_pDevice = nullptr;
  }
  return r;
}

MxResult COpcUaSecurityGroup::OnSafeopToPreop() {
  if (m_pDevice != nullptr) {
    // Unregisters under the same id it registered with, including one taken from NextFreePort.
    MxIgnore(m_pDevice->UnregisterChild(m_nId, static_cast<IOpcUaPubSubBox*>(this)), "teardown: nothing left to undo");
    m_pDevice->Release();
    m_pDevice = nullptr;
  }
  ModuleMemFree(m_pRegisteredName);
  m_pRegisteredName = nullptr;
  return MX_OK;
}

MxResult COpcUaSecurityGroup::OnPreopToInit() {
  if (m_pParent != nullptr) m_pParent->Release();
  m_pParent = nullptr;
  return CMxComponentObject::OnPreopToInit();
}

MxResult CreateOpcUaSecurityGroup(const MxGuid&, const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  auto* obj = new (std::nothrow) COpcUaSecurityGroup();
  if (obj == nullptr) return MX_E_NO_MEMORY;
  // The creator's own reference keeps the object alive through QueryInterface; after Release, only
  // the reference handed to the caller remains.
  obj->AddRef();
  const MxResult r = obj->QueryInterface(iid, out);
  obj->Release();
  return r;
}
