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
