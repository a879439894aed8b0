/*
 * Serves the module's fixed class table to the runtime. The constructor records the module's file
 * name and version in the module information. Dispatch answers four numbered operations on the
 * table (0 enumerate, 1 create, 2 name, 3 exists) and looks classes up by id through FindClass.
 */
#include "module/factory/module_class_factory.h"

#include "module/factory/module_version.h"

CModuleClassFactory::CModuleClassFactory() {
  ModuleInformation().SetName(kModuleFileName);
  ModuleInformation().SetVersion(kModuleVersion[0], kModuleVersion[1], kModuleVersion[2], kModuleVersion[3]);
}

// Searches in table order and returns the first row with the id, or null when no row has it.
static const MxClassEntry* FindClass(const MxGuid& classId) {
  const MxClassEntry* table = ModuleClassTable();
  for (uint32_t i = 0; i < kModuleClassCount; ++i)
    if (table[i].classId == classId) return &table[i];
  return nullptr;
}

MxResult CModuleClassFactory::Dispatch(uint32_t operation, uint32_t index, const MxGuid* classId, const MxGuid* iid,
                                       void** out, const char** nameOut) {
  // Checked first, so every operation, even an unknown one, fails with MX_E_POINTER on a null
  // class id.
  if (classId == nullptr) return MX_E_POINTER;
  switch (operation) {
    case 0:
      // Index 2 writes the third row's id, 0x031300A0. Any index from 24 up writes nothing and
      // returns MX_S_NOTHING_DONE.
      if (index >= kModuleClassCount) return MX_S_NOTHING_DONE;
      *const_cast<MxGuid*>(classId) = ModuleClassTable()[index].classId;
      return MX_OK;
    case 1: {
      if (iid == nullptr || out == nullptr) return MX_E_POINTER;
      const MxClassEntry* e = FindClass(*classId);
      if (e == nullptr || e->creator == nullptr) return MX_E_CLASS_NOT_SERVED;
      return e->creator(*classId, *iid, out);
    }
    case 2: {
      if (nameOut == nullptr) return MX_E_POINTER;
      const MxClassEntry* e = FindClass(*classId);
      if (e == nullptr) return MX_E_CLASS_NOT_SERVED;
      *nameOut = e->className;
      return MX_OK;
    }
    case 3:
      return FindClass(*classId) ? MX_OK : MX_E_CLASS_NOT_SERVED;
    default:
      return MX_E_CLASS_NOT_SERVED;
  }
}
