// Base of the module's device classes: a component object that is also a device of
// the device-messaging protocol with its own routing port, log sink and symbol watch
// server. The port is open from PREOP down to INIT. The runtime reaches the device's
// notification contexts through IMxNotificationContexts.
#pragma once
#include "module/messaging/lnk_watch_server_module.h"
#include "module/object/mx_component_object.h"
#include "runtime/mx_symbol_store.h"
#include "runtime/mx_notification_contexts.h"

class CMxDeviceObject : public CMxComponentObject, public CLnkWatchServerModule, public IMxNotificationContexts {
 public:
  explicit CMxDeviceObject(const MxGuid& classId) : CMxComponentObject(classId), m_store(this) {}

  const char* LogSourceName() const override { return ""; }

  // IMxBase (one overrider for every interface)
  uint32_t AddRef() override { return CMxComponentObject::AddRef(); }
  uint32_t Release() override { return CMxComponentObject::Release(); }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    return CMxComponentObject::QueryInterface(iid, out);
  }

  // IMxNotificationContexts
  MxResult OpenNotificationContexts(uint32_t cycleTime, uint32_t extra) override;
  uint32_t SampleNotificationContext(uint32_t context) override { return SampleContextNow(context); }

 protected:
  MxResult OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) override;
  MxResult OnPreopToInit() override;
  // The runtime keeps the watch server's persistent data and retained state through it.
  MxResult QueryInterfaceOfKind(const MxGuid& iid, void** out) override;

 private:
  // The watch server's persistence operations as the runtime's interface; counts go
  // to the device.
  class CSymbolStore final : public IMxSymbolStore {
   public:
    explicit CSymbolStore(CMxDeviceObject* device) : m_device(device) {}
    uint32_t AddRef() override { return m_device->AddRef(); }
    uint32_t Release() override { return m_device->Release(); }
    MxResult QueryInterface(const MxGuid& iid, void** out) override {
      return m_device->QueryInterface(iid, out);
    }
    MxResult SavePersistentImageTo(IMxDataStreamWriter* writer) override;
    MxResult RestorePersistentDataFrom(IMxBase* stream, uint8_t* result) override;
    MxResult GetRetainedDigest(uint8_t digest[16]) override { return m_device->GetStateDigest(digest); }
    MxResult GetRetainedSize(uint32_t* size) override { return m_device->GetStateSize(size); }
    MxResult SaveRetained(uint32_t* remaining, uint8_t** position) override {
      return m_device->SaveState(remaining, position);
    }
    MxResult CheckRetained(uint32_t* remaining, const uint8_t** position) override {
      return m_device->CheckState(remaining, position);
    }
    MxResult LoadRetained(uint32_t* remaining, const uint8_t** position) override {
      return m_device->LoadState(remaining, position);
    }

   private:
    CMxDeviceObject* m_device;
  };
  CSymbolStore m_store;
};
