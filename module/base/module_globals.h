// Module-wide words that the module initialisation fills in and the building
// blocks read (the bit-copy hooks of the runtime), and the raise of the runtime's
// exception.
#pragma once
#include <cstdint>

#include "runtime/mx_interfaces.h"

// Enter/leave functions that the runtime offers for short critical sections around
// edge-byte updates of the process image; either may be null.
void ModuleSetBitCopyHooks(MxBitCopyEnter enter, MxBitCopyLeave leave);
MxBitCopyEnter ModuleBitCopyEnter();
MxBitCopyLeave ModuleBitCopyLeave();

// Raises the runtime's non-continuable exception (the module's out-of-memory code by
// default) through the OS library. Never returns.
[[noreturn]] void RaiseException(uint32_t code = MX_EXC_NO_MEMORY);
