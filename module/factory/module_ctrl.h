// The module control object that DllGetMxCtrl hands to the host.
#pragma once
#include <cstdint>

#include "module/factory/module_class_factory.h"
#include "module/base/mx_alloc.h"
#include "runtime/mx_module_ctrl.h"

class CModuleCtrl final : public IMxModuleCtrl, public MxHeapObject {
 public:
  CModuleCtrl() = default;
  MxResult QueryInterface(const MxGuid& iid, void** out) override;
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override;
  MxResult Attach(void* hostServiceTable) override;
  MxResult Detach() override;
  MxResult Start(void* arg) override;
  MxResult Stop() override;
  MxResult Reserved1() override { return MX_OK; }
  MxResult Reserved2() override { return MX_OK; }
  MxResult NotImplemented() override { return MX_E_NOTIMPL; }

 private:
  ~CModuleCtrl() = default;
  CModuleClassFactory m_factory;
  uint32_t m_refs = 0;  // the host drives the control object from one thread
};

// Creates a control object with one reference taken; 0x80004003 for a null out,
// 0x8007000E when it cannot be allocated.
MxResult CreateModuleCtrl(IMxModuleCtrl** out);
