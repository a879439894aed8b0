// Module entry: the loader's attach runs the static initialisers (the C++ runtime
// does that for us); the unload runs what terminators remain.
#include <cstdint>

#include "module/factory/module_ctrl.h"
#include "module/factory/module_runtime.h"

namespace {
constexpr uint32_t kReasonDetach = 0;
constexpr uint32_t kReasonAttach = 1;
}  // namespace

// Reason 1: attach (empties the terminator table); reason 0: detach (runs what
// terminators remain, last registered first). Always 1.
extern "C" __attribute__((visibility("default"))) int DllMain(void*, uint32_t reason, void*) {
  if (reason == kReasonAttach)
    MxClearTerminators();
  else if (reason == kReasonDetach)
    MxRunTerminators();
  return 1;
}

// The loader of this platform calls no entry by name: the image's constructor and
// destructor stand for its attach and detach.
__attribute__((constructor)) static void DllAttach() { DllMain(nullptr, kReasonAttach, nullptr); }
__attribute__((destructor)) static void DllDetach() { DllMain(nullptr, kReasonDetach, nullptr); }

// A C export hands out the bare 32-bit result word.
extern "C" __attribute__((visibility("default"))) int32_t DllGetMxCtrl(IMxModuleCtrl** out) {
  return static_cast<int32_t>(CreateModuleCtrl(out).Word());
}
