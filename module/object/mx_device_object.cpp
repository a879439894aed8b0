#include "module/object/mx_device_object.h"

MxResult CMxDeviceObject::OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) {
  MxResult r = CMxComponentObject::OnInitToPreop(server, params, paramsSize);
  if (MxFailed(r)) return r;
  return MessagingOpen(server);
}

MxResult CMxDeviceObject::OnPreopToInit() {
  MessagingClose();
  return CMxComponentObject::OnPreopToInit();
}

void CMxDeviceObject::QueryBaseInterface(const MxGuid& iid, void** out) {
  *out = iid == MxIids::NotificationContexts ? static_cast<IMxNotificationContexts*>(this) : nullptr;
}

MxResult CMxDeviceObject::OpenNotificationContexts(uint32_t cycleTime, uint32_t extra) {
  const uint32_t error = InitNotificationContexts(cycleTime, extra);
  return error == 0 ? MX_OK : MxModuleError(error);
}
