/*
 * Control object that the host drives. It counts its own references and offers no further
 * interfaces. It passes attach, detach, start and stop to its embedded class factory and turns
 * their outcomes into the host's results.
 */
#include "module/factory/module_ctrl.h"

#include <new>

#include "module/base/mx_result_text.h"

MxResult CModuleCtrl::QueryInterface(const MxGuid&, void** out) {
  if (out) *out = nullptr;
  return MX_E_NOINTERFACE;
}

uint32_t CModuleCtrl::Release() {
  uint32_t n = --m_refs;
  // The object deletes itself at zero, so the caller must not touch it after the last Release.
  if (n == 0) delete this;
  return n;
}

MxResult CModuleCtrl::Attach(void* hostServiceTable) {
  m_factory.Attach(hostServiceTable);
  return MX_OK;
}

MxResult CModuleCtrl::Detach() {
  m_factory.Detach();
  return MX_OK;
}

MxResult CModuleCtrl::Start(void* arg) {
  uint32_t result = 0;
  m_factory.Start(arg, &result);
  // Any non-zero word from the factory's start becomes the single result built from word 1.
  return result == 0 ? MX_OK : MxResult::FromWord(1u);
}

MxResult CModuleCtrl::Stop() {
  MxResult r = m_factory.Stop();
  if (MxFailed(r) && m_factory.ObjectServer() != nullptr)
    MxIgnore(
        m_factory.ObjectServer()->Log(kMxLogWarningFramework, "stopping the module failed: %s", MxResultText(r).text),
        "nowhere else to log to");
  // Always succeeds for the host. A failed stop is only logged, and only when an object server is
  // present.
  return MX_OK;
}

MxResult CreateModuleCtrl(IMxModuleCtrl** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  auto* ctrl = new (std::nothrow) CModuleCtrl();
  if (ctrl == nullptr) return MX_E_OUTOFMEMORY;
  // The caller receives the object with a count of one.
  ctrl->AddRef();
  *out = ctrl;
  return MX_OK;
}
