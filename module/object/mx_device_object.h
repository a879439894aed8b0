// Base of the module's device classes: a component object that is also a device of
// the device-messaging protocol with its own routing port, log sink and symbol watch
// server. The port is open from PREOP down to INIT. The runtime reaches the device's
// notification contexts through IMxNotificationContexts.
#pragma once
#include "module/messaging/lnk_watch_server_module.h"
#include "module/object/mx_component_object.h"
#include "runtime/mx_notification_contexts.h"

class CMxDeviceObject : public CMxComponentObject, public CLnkWatchServerModule, public IMxNotificationContexts {
 public:
  explicit CMxDeviceObject(const MxGuid& classId) : CMxComponentObject(classId) {}

  const char* LogSourceName() const override { return ""; }

  // IMxBase (one overrider for every interface)
  uint32_t AddRef() override { return CMxComponentObject::AddRef(); }
  uint32_t Release() override { return CMxComponentObject::Release(); }
  MxResult QueryInterface(const MxGuid& iid, void** out) override { return CMxComponentObject::QueryInterface(iid, out); }

  // IMxNotificationContexts
  MxResult OpenNotificationContexts(uint32_t cycleTime, uint32_t extra) override;
  uint32_t SampleNotificationContext(uint32_t context) override { return SampleContextNow(context); }

 protected:
  MxResult OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) override;
  MxResult OnPreopToInit() override;
  void QueryBaseInterface(const MxGuid& iid, void** out) override;
};
