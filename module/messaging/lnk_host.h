// Module-wide links of the messaging side to the runtime: the router's command-block
// allocator (when the class factory found one) and the system time source. The class
// factory sets them on Attach/Start and clears them on Detach/Stop; without them the
// ports allocate through their router and the time comes from the OS library.
#pragma once
#include <cstdint>

#include "runtime/mx_interfaces.h"

// Takes a reference on the new allocator and releases the previous one (null clears).
void LnkSetModuleCmdAllocator(IMxCmdAllocator* allocator);
IMxCmdAllocator* LnkModuleCmdAllocator();

using LnkTimeSource = int64_t (*)(void* context);
void LnkSetModuleTimeSource(LnkTimeSource source, void* context);
// Current system time in 100-ns ticks since 1601.
int64_t LnkModuleSystemTime();
