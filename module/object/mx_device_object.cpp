/*
 * Ties the component object's state steps to the device's messaging and hands the runtime the
 * device's store and notification interfaces. INIT to PREOP opens messaging only after the base
 * part succeeded. PREOP to INIT closes messaging first. Persistence calls are forwarded to the
 * device, with link errors turned into module results.
 */
#include "module/object/mx_device_object.h"

MxResult CMxDeviceObject::OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) {
  MxResult r = CMxComponentObject::OnInitToPreop(server, params, paramsSize);
  if (MxFailed(r)) return r;
  return MessagingOpen(server);
}

MxResult CMxDeviceObject::OnPreopToInit() {
  // This is the reverse of the opening order: messaging is closed before the base undoes the
  // common part.
  MessagingClose();
  return CMxComponentObject::OnPreopToInit();
}

MxResult CMxDeviceObject::QueryInterfaceOfKind(const MxGuid& iid, void** out) {
  *out = nullptr;
  if (iid == MxIids::SymbolStore)
    *out = static_cast<IMxSymbolStore*>(&m_store);
  else if (iid == MxIids::NotificationContexts)
    *out = static_cast<IMxNotificationContexts*>(this);
  else
    return MX_E_NOINTERFACE;
  // Both interfaces count references on this object, since the store forwards AddRef to the
  // device, so one AddRef covers either.
  AddRef();
  return MX_OK;
}

MxResult CMxDeviceObject::CSymbolStore::SavePersistentImageTo(IMxDataStreamWriter* writer) {
  if (writer == nullptr) return MX_E_POINTER;
  // The image is filled before saving; a link error from filling stops the save and is returned as
  // a module result.
  const LnkError error = m_device->FillPersistentImage(0, nullptr, nullptr, nullptr);
  if (error != LnkErr::None) return MxModuleError(error);
  return m_device->SavePersistentImage(writer, nullptr);
}

MxResult CMxDeviceObject::CSymbolStore::RestorePersistentDataFrom(IMxBase* stream, uint8_t* result) {
  if (stream == nullptr || result == nullptr) return MX_E_POINTER;
  return m_device->RestorePersistentData(stream, result, nullptr);
}

MxResult CMxDeviceObject::OpenNotificationContexts(uint32_t cycleTime, uint32_t extra) {
  const LnkError error = InitNotificationContexts(cycleTime, extra);
  return error == LnkErr::None ? MX_OK : MxModuleError(error);
}
