// Module entry: the loader's attach runs the static initialisers (the C++ runtime
// does that for us); the unload runs what terminators remain.
#include "module/factory/module_ctrl.h"
#include "module/factory/module_runtime.h"

__attribute__((constructor)) static void DllAttach() { MxClearTerminators(); }
__attribute__((destructor)) static void DllDetach() { MxRunTerminators(); }

extern "C" __attribute__((visibility("default"))) MxResult DllGetMxCtrl(IMxModuleCtrl** out) {
  return CreateModuleCtrl(out);
}
