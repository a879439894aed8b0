// The module's class factory: the table of its 24 class ids and their creators.
#pragma once
#include <cstdint>

#include "module/factory/class_factory_base.h"

// Creates an object of one class and queries it for the requested interface.
using MxClassCreator = MxResult (*)(const MxGuid& classId, const MxGuid& iid, void** out);

struct MxClassEntry {
  MxGuid classId;
  const char* className;
  MxClassCreator creator;  // null while the class is not part of this build
};

constexpr uint32_t kModuleClassCount = 24;
const MxClassEntry* ModuleClassTable();

class CModuleClassFactory final : public CClassFactoryBase {
 public:
  CModuleClassFactory();
  MxResult Dispatch(uint32_t operation, uint32_t index, const MxGuid* classId, const MxGuid* iid,
                    void** out, const char** nameOut) override;
};
