// The OS library stand-in's own controls: not part of what a module imports (the module
// includes mx_os.h only), so nothing in the module can reach them. The host program sets
// the stand-in up with the first group; the tests steer and read it with the second.
#pragma once
#include <cstdint>

#include "os/mx_os.h"

namespace MxOsControl {
// ---- host configuration ------------------------------------------------------------
// Blocks allocated and not freed yet (the host checks a run for leaks).
MXOS_API int64_t LiveBlocks();
// Registry values.
MXOS_API void RegSetValue(const char* key, const char* value, const void* data, uint32_t length);
// Boot project folder ("%MX_BOOTPRJPATH%").
MXOS_API void SetBootProjectPath(const char* path);
MXOS_API const char* BootProjectPath();

// Test controls and views: how a test plays the runtime's side and reads it back. The runtime
// has none of them; nothing in the module calls them.
MXOS_API uint64_t AllocationCount();   // successful allocations so far
MXOS_API uint64_t AllocatedBytes();    // bytes handed out so far
// Fail the n-th allocation from now (1 = the next one); 0 disarms.
MXOS_API void FailAllocation(uint64_t nth);
// Fail every allocation from the n-th on (until disarmed with 0).
MXOS_API void FailAllocationsFrom(uint64_t nth);

// Clock: a function returning ticks replaces the real clock (null restores it).
using ClockFn = int64_t (*)(void* context);
MXOS_API void SetClock(ClockFn fn, void* context);

// Exceptions: called with the code by OsRaiseException before the process is ended
// (null restores the default); a test's hook throws to observe the raise.
using RaiseHook = void (*)(uint32_t code);
MXOS_API void SetRaiseHook(RaiseHook hook);

// Random source: make OsGetRandomData fail (true) or work again (false).
MXOS_API void SetRandomFailure(bool fail);

// Named events: waits longer than the cap (milliseconds, 0 = none) end at the cap, so
// that a test can see a long time-out run out; the last time-out asked for is kept.
MXOS_API void SetEventWaitCap(uint32_t milliseconds);
MXOS_API uint32_t LastEventWait();

// Clears the registry values.
MXOS_API void RegClear();
}  // namespace MxOsControl
