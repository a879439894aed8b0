// Module-wide words that the module initialisation fills in and the building
// blocks read: the bit-copy hooks of the runtime and the hook behind RaiseException.
#pragma once
#include <cstdint>

#include "runtime/mx_interfaces.h"

// Enter/leave functions that the runtime offers for short critical sections around
// edge-byte updates of the process image; either may be null.
void ModuleSetBitCopyHooks(MxBitCopyEnter enter, MxBitCopyLeave leave);
MxBitCopyEnter ModuleBitCopyEnter();
MxBitCopyLeave ModuleBitCopyLeave();

// Called by RaiseException with the exception code before the process is ended.
// The default (null) does nothing; tests replace it to observe the raise.
using MxRaiseHook = void (*)(uint32_t code);
void ModuleSetRaiseHook(MxRaiseHook hook);

// Raises the runtime's non-continuable exception (the module's out-of-memory code by
// default). Never returns: after the hook the process is aborted.
[[noreturn]] void RaiseException(uint32_t code = MX_EXC_NO_MEMORY);
