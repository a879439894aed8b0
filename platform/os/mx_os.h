// The runtime's operating-system library (MxOsSys): everything a module imports
// from the host besides object interfaces. This is our Linux stand-in of it, built
// as its own shared library so that the module and the host share one instance.
#pragma once
#include <cstddef>
#include <cstdint>

#include "os/mx_guid.h"
#include "os/mx_result.h"

#if defined(__GNUC__)
#define MXOS_API __attribute__((visibility("default")))
#else
#define MXOS_API
#endif

// ---- memory -------------------------------------------------------------------
// Tag text and number identify the caller in the runtime's memory statistics; the
// module always passes a null tag and 0.
MXOS_API void* MxMemAllocate(size_t size, const char* tag, uint32_t number);
MXOS_API void MxMemFree(void* block);
MXOS_API void* MxMemReallocate(void* block, size_t size, const char* tag, uint32_t number);

// ---- spin locks ---------------------------------------------------------------
// The lock record is the caller's: a 32-bit lock word followed by a 64-bit word.
struct OsSpinLockRecord {
  uint32_t lockWord;
  uint64_t savedFlags;
};
MXOS_API void OsInitializeSpinLockEx(OsSpinLockRecord* lock, bool flag);
MXOS_API void OsAcquireSpinLockEx(OsSpinLockRecord* lock, bool flag);
MXOS_API void OsReleaseSpinLockEx(OsSpinLockRecord* lock, bool flag);
MXOS_API void OsDeleteSpinLockEx(OsSpinLockRecord* lock, bool flag);
// Processor flags for the interrupt mode of module spin locks. In a user-space
// process interrupts cannot be disabled: these keep the bookkeeping only.
MXOS_API uint64_t OsSaveFlagsDisableInterrupts();
MXOS_API void OsRestoreFlags(uint64_t flags);
MXOS_API void OsCpuPause();
// True when the calling code runs below the processor's user privilege level: never
// in the stand-in, which runs in user space.
MXOS_API bool OsRunsPrivileged();

// ---- exceptions --------------------------------------------------------------------
// Raises the runtime's non-continuable exception with its code: the process ends.
[[noreturn]] MXOS_API void OsRaiseException(uint32_t code);

// ---- named events ---------------------------------------------------------------
// Events of the same name are one event: a Signal before the Wait is not lost
// (auto-reset: one Wait consumes one Signal).
class MXOS_API COsEvent {
 public:
  explicit COsEvent(const char* name);
  ~COsEvent();
  COsEvent(const COsEvent&) = delete;
  COsEvent& operator=(const COsEvent&) = delete;
  // Non-zero when signalled within the time-out (milliseconds).
  int Wait(uint32_t milliseconds);
  void Signal();

 private:
  void* m_pImpl;
};

// ---- time -----------------------------------------------------------------------
// System time: 100-ns ticks since 1601-01-01 UTC.
MXOS_API void OsQuerySystemTime(int64_t* ticks);
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicks1601To1970 = 116444736000000000LL;

// ---- random -----------------------------------------------------------------------
// Fills length bytes; true on success.
MXOS_API bool OsGetRandomData(void* context, uint8_t* buffer, size_t length, size_t* count);

// ---- registry ---------------------------------------------------------------------
// Reads a value by key and name into buffer; length is the size asked for, outLength
// the size of the stored value. True on success (value present and sizes equal).
MXOS_API bool OsRegQueryDirect(const char* key, const char* value, uint32_t length, void* buffer,
                               uint32_t* outLength);

// ---- module information ---------------------------------------------------------
struct OsModuleRecord {
  uint64_t base;
  uint64_t size;
};
// Fills the record and the module's path (pathSize bytes, NUL-terminated); true on success.
MXOS_API bool OsGetModuleInfo(const char* name, OsModuleRecord* record, char* path, uint32_t pathSize);

// Kept because the runtime's interface names them; nothing in the module calls them.
MXOS_API void* OsTlsGetValueUm(uint32_t slot);
MXOS_API bool OsTlsSetValueUm(uint32_t slot, void* value);
