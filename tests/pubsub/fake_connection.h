// Stand-in of a publisher or subscriber object for the configuration tests: a
// component object that keeps its parameters, registers with the PubSub device as a
// child on a free port in SAFEOP and answers the device's update interface.
#pragma once
#include <cstring>
#include <map>
#include <vector>

#include "module/object/mx_component_object.h"
#include "pubsub/pubsub_interfaces.h"
#include "tests/support/must.h"

namespace pstest {

// One object serves as box, PubSub object and connection. It keeps each parameter as its own heap
// copy, joins the parent device as a child when it enters SAFEOP and leaves it when it returns to
// PREOP.
class FakeConnection final : public CMxComponentObject,
                             public IOpcUaPubSubBox,
                             public IOpcUaPubSubObject,
                             public IOpcUaPubSubConnection {
 public:
  FakeConnection(const MxGuid& classId, uint32_t kind) : CMxComponentObject(classId), m_kind(kind) {}
  ~FakeConnection() override {
    // Each stored value was allocated by MxMemAllocate in SetObjPara, so each is freed here.
    for (auto& p : m_params) MxMemFree(p.second.first);
  }

  uint32_t AddRef() override { return CMxComponentObject::AddRef(); }
  uint32_t Release() override { return CMxComponentObject::Release(); }
  MxResult QueryInterface(const MxGuid& iid, void** out) override { return CMxComponentObject::QueryInterface(iid, out); }

  MxResult SetObjPara(uint32_t id, uint32_t length, const void* data, uint32_t) override {
    // With length + 1, a zero-length parameter still gets a buffer of its own; only length bytes
    // are copied into it.
    auto* copy = static_cast<uint8_t*>(MxMemAllocate(length + 1, nullptr, 0));
    if (length != 0) std::memcpy(copy, data, length);
    auto it = m_params.find(id);
    // Setting an id again frees the earlier copy before replacing it, so repeated writes do not
    // pile up buffers.
    if (it != m_params.end()) MxMemFree(it->second.first);
    m_params[id] = {copy, length};
    return MX_OK;
  }
  MxResult GetObjPara(uint32_t id, uint32_t* length, void** data, uint32_t) override {
    auto it = m_params.find(id);
    if (it == m_params.end()) return MX_E_PARAM_NOT_SERVED;
    // If the caller's buffer is too small, nothing is copied: the needed size goes back through
    // length with MX_E_SIZE, so the caller can ask again with that size.
    if (*length < it->second.second) return *length = it->second.second, MX_E_SIZE;
    std::memcpy(*data, it->second.first, it->second.second);
    *length = it->second.second;
    return MX_OK;
  }

  MxResult Cycle() override { return MX_OK; }
  void RoutedCommand(uint8_t*) override {}
  uint16_t GetPort() override { return m_port; }
  uint32_t GetKind() override { return m_kind; }
  // Writes 184 zero bytes, so the caller's record must hold at least that many.
  MxResult ReadDiagnostics(uint8_t* record) override { return std::memset(record, 0, 184), MX_OK; }

  bool IsProtected() override { return false; }
  // Counts every stop so a test can check how often the device paused this connection for an
  // update.
  MxResult StopForUpdate() override { return ++stops, MX_OK; }
  MxResult EndUpdate(bool) override { return MX_OK; }
  // Every id except 0x3130007 claims both a change and a need to restart.
  bool NeedsRestart(uint32_t id, const uint8_t*, uint32_t) override { return id != 0x3130007; }
  bool HasChanged(uint32_t id, const uint8_t*, uint32_t) override { return id != 0x3130007; }
  void SetUsed(uint32_t mark) override { m_used = mark; }
  uint32_t GetUsed() override { return m_used; }

  MxResult SetStarted(uint32_t) override { return MX_OK; }
  MxResult AddProvider(IOpcUaProvider*) override { return MX_OK; }
  MxResult RemoveProvider(uint16_t) override { return MX_OK; }
  MxResult SetSecurityKeys(const uint8_t*, uint32_t) override { return MX_OK; }
  uint16_t GetConnectionPort() override { return 0; }

  int stops = 0;

 protected:
  // Each matched interface is AddRef'd before it is handed out; an unknown iid sets the output to
  // null.
  MxResult QueryInterfaceEx(const MxGuid& iid, void** out) override {
    if (iid == OpcUaPsIids::Box)
      *out = static_cast<IOpcUaPubSubBox*>(this);
    else if (iid == OpcUaPsIids::PubSubObject)
      *out = static_cast<IOpcUaPubSubObject*>(this);
    else if (iid == OpcUaPsIids::Connection)
      *out = static_cast<IOpcUaPubSubConnection*>(this);
    else
      return *out = nullptr, MX_E_NOINTERFACE;
    AddRef();
    return MX_OK;
  }
  // Parameters are applied first, so a bad list fails the step before the device is touched. Then
  // the parent device is looked up and a free port taken before registering on that port.
  MxResult OnPreopToSafeop(const uint8_t* params, uint32_t size) override {
    MxResult r = ApplyParameterList(params, size);
    if (MxFailed(r)) return r;
    r = ObjectServer()->GetObject(ParentId(), OpcUaPsIids::Device, reinterpret_cast<void**>(&m_device));
    if (MxFailed(r)) return r;
    DZ_MUST(m_device->NextFreePort(&m_port));
    r = m_device->RegisterChild(m_port, static_cast<IOpcUaPubSubBox*>(this));
    if (MxFailed(r)) {
      // After a refused registration the device reference is dropped and nulled, so
      // OnSafeopToPreop has nothing to unregister.
      m_device->Release();
      m_device = nullptr;
    }
    return r;
  }
  MxResult OnSafeopToPreop() override {
    // Only a connection that registered holds m_device, so only it unregisters, on the same port.
    if (m_device != nullptr) {
      DZ_MUST(m_device->UnregisterChild(m_port, static_cast<IOpcUaPubSubBox*>(this)));
      m_device->Release();
      m_device = nullptr;
    }
    return MX_OK;
  }

 private:
  uint32_t m_kind;
  uint16_t m_port = 0;
  uint32_t m_used = 1;
  IOpcUaPubSubDevice* m_device = nullptr;
  std::map<uint32_t, std::pair<uint8_t*, uint32_t>> m_params;
};

inline MxResult CreateFakeConnection(const MxGuid& classId, const MxGuid& iid, void** out) {
  // Class id 0x0313008E gives kind 3; any other class id gives kind 4.
  auto* c = new (std::nothrow) FakeConnection(classId, classId == MxClsid(0x0313008E) ? 3u : 4u);
  // The temporary reference keeps the object alive through QueryInterface; the caller keeps the
  // reference that QueryInterface added.
  c->AddRef();
  const MxResult r = c->QueryInterface(iid, out);
  c->Release();
  return r;
}

}  // namespace pstest
