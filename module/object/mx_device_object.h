// Base of the module's device classes: a component object that is also a device of
// the device-messaging protocol with its own routing port, log sink and symbol watch
// server. The port is open from PREOP down to INIT.
#pragma once
#include "module/messaging/lnk_watch_server_module.h"
#include "module/object/mx_component_object.h"

class CMxDeviceObject : public CMxComponentObject, public CLnkWatchServerModule {
 public:
  explicit CMxDeviceObject(const MxGuid& classId) : CMxComponentObject(classId) {}

  const char* LogSourceName() const override { return ""; }

 protected:
  MxResult OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) override;
  MxResult OnPreopToInit() override;
};
