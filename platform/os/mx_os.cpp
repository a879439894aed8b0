// Linux stand-in of the runtime's OS library.
#include "os/mx_os.h"
#include "os/mx_os_control.h"

#include <dlfcn.h>
#include <sys/random.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each block carries a small header so that the live count stays exact and a
// reallocation knows the old size.
struct alignas(16) BlockHeader {
  // The size the caller asked for, without the header; MxMemReallocate copies the smaller of this
  // and the new size.
  uint64_t size;
  uint64_t magic;
};
// Written into each live block's header and cleared on free; MxMemFree and MxMemReallocate abort
// when a header lacks it.
constexpr uint64_t kBlockMagic = 0x4D784D656D426C6BULL;

// Net count of blocks allocated and not yet freed; MxOsControl::LiveBlocks reports it, so it
// returns to its earlier value once every block allocated since then is freed.
std::atomic<int64_t> g_liveBlocks{0};
std::atomic<uint64_t> g_allocCount{0};
std::atomic<uint64_t> g_allocBytes{0};
std::atomic<uint64_t> g_failCountdown{0};   // fail when it drops to 0 from 1
// Like g_failCountdown, but the allocation that takes it to 0 sets g_failSticky, so that one and
// every later allocation fail until FailAllocation(0) or FailAllocationsFrom resets them.
std::atomic<uint64_t> g_failFromCountdown{0};
std::atomic<bool> g_failSticky{false};

// Checked at the start of each MxMemAllocate: a sticky failure first, then the counter that makes
// failures sticky, then the one-shot counter. For example, FailAllocation(3) lets two allocations
// succeed, fails the third, and lets later ones succeed.
bool InjectFailure() {
  if (g_failSticky.load(std::memory_order_relaxed)) return true;
  uint64_t n = g_failFromCountdown.load(std::memory_order_relaxed);
  if (n != 0) {
    // fetch_sub returns the value before the decrement, so 1 means this call took the counter to
    // 0.
    if (g_failFromCountdown.fetch_sub(1) == 1) {
      g_failSticky = true;
      return true;
    }
  }
  n = g_failCountdown.load(std::memory_order_relaxed);
  // Reading n first leaves a counter of 0 as it is instead of decrementing it below zero.
  if (n != 0 && g_failCountdown.fetch_sub(1) == 1) return true;
  return false;
}

// When set, OsQuerySystemTime returns this function's result for g_clockContext instead of the
// real clock.
std::atomic<MxOsControl::ClockFn> g_clock{nullptr};
std::atomic<void*> g_clockContext{nullptr};
std::atomic<bool> g_randomFails{false};
std::atomic<MxOsControl::RaiseHook> g_raiseHook{nullptr};
// 0 means no cap; otherwise COsEvent::Wait waits at most this many milliseconds.
std::atomic<uint32_t> g_eventWaitCap{0};
std::atomic<uint32_t> g_lastEventWait{0};

// Function-local statics are built on first use, so these work even when called during other
// objects' static initialisation.
std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::vector<uint8_t>>& Registry() {
  static std::map<std::string, std::vector<uint8_t>> r;
  return r;
}

std::mutex g_bootPathMutex;
std::string& BootPath() {
  static std::string p;
  return p;
}

// Named events share one record per name.
struct EventRecord {
  // Guards signalled and is the mutex that cv waits with.
  std::mutex mutex;
  std::condition_variable cv;
  bool signalled = false;
  // Number of COsEvent objects open on this name; the last destructor frees the record.
  int users = 0;
};
std::mutex& EventsMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, EventRecord*>& Events() {
  static std::map<std::string, EventRecord*> e;
  return e;
}
struct EventHandle {
  std::string name;
  EventRecord* record;
};

constexpr uint32_t kTlsSlots = 64;
// Each thread has its own 64 slots, all null at first.
thread_local void* t_tls[kTlsSlots];

}  // namespace

void* MxMemAllocate(size_t size, const char* /*tag*/, uint32_t /*number*/) {
  if (InjectFailure()) return nullptr;
  // Keeps the header plus size from overflowing size_t before the malloc.
  if (size > (SIZE_MAX - sizeof(BlockHeader))) return nullptr;
  auto* h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (h == nullptr) return nullptr;
  h->size = size;
  h->magic = kBlockMagic;
  g_liveBlocks.fetch_add(1, std::memory_order_relaxed);
  g_allocCount.fetch_add(1, std::memory_order_relaxed);
  g_allocBytes.fetch_add(size, std::memory_order_relaxed);
  // The header is 16 bytes, because of alignas(16), so the caller's pointer keeps malloc's
  // alignment up to 16 bytes.
  return h + 1;
}

void MxMemFree(void* block) {
  if (block == nullptr) return;
  BlockHeader* h = static_cast<BlockHeader*>(block) - 1;
  if (h->magic != kBlockMagic) std::abort();  // not ours, or freed twice
  // Clearing the magic lets the check above catch a second free of this pointer while its memory
  // is still unchanged.
  h->magic = 0;
  g_liveBlocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(h);
}

// Allocates a new block, copies min(old, new) bytes and frees the old one. Shrinking 24 bytes to
// 10 copies 10. It counts as one more allocation, and injected failures apply to it as well.
void* MxMemReallocate(void* block, size_t size, const char* tag, uint32_t number) {
  if (block == nullptr) return MxMemAllocate(size, tag, number);
  BlockHeader* old = static_cast<BlockHeader*>(block) - 1;
  if (old->magic != kBlockMagic) std::abort();
  void* fresh = MxMemAllocate(size, tag, number);
  if (fresh == nullptr) return nullptr;  // the old block stays valid
  std::memcpy(fresh, block, old->size < size ? old->size : size);
  MxMemFree(block);
  return fresh;
}

void OsInitializeSpinLockEx(OsSpinLockRecord* lock, bool) {
  // atomic_ref gives atomic access to the plain lockWord field of the record.
  std::atomic_ref<uint32_t>(lock->lockWord).store(0, std::memory_order_relaxed);
  lock->savedFlags = 0;
}

void OsAcquireSpinLockEx(OsSpinLockRecord* lock, bool) {
  std::atomic_ref<uint32_t> word(lock->lockWord);
  // Spins with a CPU pause for the first 65 attempts and then yields on each further attempt;
  // there is no timeout.
  for (unsigned spins = 0;; ++spins) {
    uint32_t expected = 0;
    if (word.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    // A preempted holder on a loaded machine: give the CPU away after a while.
    if (spins > 64) std::this_thread::yield();
    else OsCpuPause();
  }
}

void OsReleaseSpinLockEx(OsSpinLockRecord* lock, bool) {
  std::atomic_ref<uint32_t>(lock->lockWord).store(0, std::memory_order_release);
}

void OsDeleteSpinLockEx(OsSpinLockRecord* lock, bool) { lock->savedFlags = 0; }

uint64_t OsSaveFlagsDisableInterrupts() { return 0x200; }  // IF set, as seen from user space
void OsRestoreFlags(uint64_t) {}
void OsCpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
// The stand-in is a user-space process.
bool OsRunsPrivileged() { return false; }

// A null name becomes the empty name. Every COsEvent opened with the same name shares one record,
// so a Signal on one can wake a Wait on another.
COsEvent::COsEvent(const char* name) : m_pImpl(nullptr) {
  std::lock_guard<std::mutex> g(EventsMutex());
  std::string key = name ? name : "";
  EventRecord*& rec = Events()[key];
  if (rec == nullptr) rec = new EventRecord();
  rec->users++;
  m_pImpl = new EventHandle{key, rec};
}

COsEvent::~COsEvent() {
  auto* h = static_cast<EventHandle*>(m_pImpl);
  std::lock_guard<std::mutex> g(EventsMutex());
  // The map entry and the record go with the last user, so a later COsEvent with this name starts
  // unsignalled.
  if (--h->record->users == 0) {
    Events().erase(h->name);
    delete h->record;
  }
  delete h;
}

// Returns 1 when signalled and 0 on timeout. A successful wait clears the flag, so one Signal
// wakes one Wait. With a cap of 50, Wait(1000) waits only 50 ms, but LastEventWait still reports
// 1000.
int COsEvent::Wait(uint32_t milliseconds) {
  auto* rec = static_cast<EventHandle*>(m_pImpl)->record;
  g_lastEventWait = milliseconds;
  const uint32_t cap = g_eventWaitCap.load();
  if (cap != 0 && milliseconds > cap) milliseconds = cap;
  std::unique_lock<std::mutex> l(rec->mutex);
  if (!rec->cv.wait_for(l, std::chrono::milliseconds(milliseconds), [rec] { return rec->signalled; })) return 0;
  rec->signalled = false;
  return 1;
}

// A signal with no waiter stays set until the next Wait consumes it, and repeated signals merge
// into one.
void COsEvent::Signal() {
  auto* rec = static_cast<EventHandle*>(m_pImpl)->record;
  {
    std::lock_guard<std::mutex> l(rec->mutex);
    rec->signalled = true;
  }
  rec->cv.notify_one();
}

void OsQuerySystemTime(int64_t* ticks) {
  if (ticks == nullptr) return;
  MxOsControl::ClockFn fn = g_clock.load(std::memory_order_acquire);
  if (fn != nullptr) {
    *ticks = fn(g_clockContext.load(std::memory_order_acquire));
    return;
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  *ticks = kTicks1601To1970 + static_cast<int64_t>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
}

// The hook is called first; if it returns, the code is printed and the process aborts anyway.
void OsRaiseException(uint32_t code) {
  MxOsControl::RaiseHook hook = g_raiseHook.load(std::memory_order_acquire);
  if (hook != nullptr) hook(code);
  std::fprintf(stderr, "non-continuable exception 0x%08X\n", static_cast<unsigned>(code));
  std::abort();
}

// getrandom may return fewer bytes than asked for, so the loop keeps asking for the rest. *count
// stays 0 on any failure, and a length of 0 succeeds even with a null buffer.
bool OsGetRandomData(void*, uint8_t* buffer, size_t length, size_t* count) {
  if (count) *count = 0;
  if (g_randomFails.load() || (buffer == nullptr && length != 0)) return false;
  size_t done = 0;
  while (done < length) {
    ssize_t n = getrandom(buffer + done, length - done, 0);
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  if (count) *count = done;
  return true;
}

// Values are stored under key + "\" + value. On a miss, *outLength is left unchanged. On a hit it
// always gets the stored size, but the copy needs an exact length match: a stored 4-byte value
// read with length 8 gives *outLength 4 and false.
bool OsRegQueryDirect(const char* key, const char* value, uint32_t length, void* buffer, uint32_t* outLength) {
  if (key == nullptr || value == nullptr) return false;
  std::lock_guard<std::mutex> g(RegistryMutex());
  auto it = Registry().find(std::string(key) + "\\" + value);
  if (it == Registry().end()) return false;
  if (outLength) *outLength = static_cast<uint32_t>(it->second.size());
  if (it->second.size() != length || buffer == nullptr) return false;
  std::memcpy(buffer, it->second.data(), length);
  return true;
}

bool OsGetModuleInfo(const char* name, OsModuleRecord* record, char* path, uint32_t pathSize) {
  if (name == nullptr || record == nullptr) return false;
  // The module is found by its file name among the loaded objects.
  void* handle = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
  Dl_info info{};
  bool found = false;
  if (handle != nullptr) {
    void* sym = dlsym(handle, "DllGetMxCtrl");
    if (sym != nullptr && dladdr(sym, &info) != 0) found = true;
    dlclose(handle);
  }
  if (!found) {
    // Linked statically into the caller (tests): describe the caller's own image.
    if (dladdr(reinterpret_cast<void*>(&OsGetModuleInfo), &info) == 0) return false;
  }
  record->base = reinterpret_cast<uint64_t>(info.dli_fbase);
  record->size = 0x100000;  // the loader does not tell; a nominal range
  if (path != nullptr && pathSize != 0) {
    const char* p = info.dli_fname ? info.dli_fname : name;
    // The path is cut to pathSize - 1 characters and always ends with a terminator.
    std::strncpy(path, p, pathSize - 1);
    path[pathSize - 1] = '\0';
  }
  return true;
}

void* OsTlsGetValueUm(uint32_t slot) { return slot < kTlsSlots ? t_tls[slot] : nullptr; }
bool OsTlsSetValueUm(uint32_t slot, void* value) {
  if (slot >= kTlsSlots) return false;
  t_tls[slot] = value;
  return true;
}

namespace MxOsControl {
int64_t LiveBlocks() { return g_liveBlocks.load(); }
uint64_t AllocationCount() { return g_allocCount.load(); }
uint64_t AllocatedBytes() { return g_allocBytes.load(); }
// FailAllocation(0) also clears the sticky and from-counter state, so it turns off every injected
// failure.
void FailAllocation(uint64_t nth) {
  g_failCountdown = nth;
  if (nth == 0) {
    g_failSticky = false;
    g_failFromCountdown = 0;
  }
}
void FailAllocationsFrom(uint64_t nth) {
  g_failSticky = false;
  g_failFromCountdown = nth;
}
// The context is stored before the function, and OsQuerySystemTime loads the function before the
// context, so a reader that sees the new function also sees its context.
void SetClock(ClockFn fn, void* context) {
  g_clockContext.store(context, std::memory_order_release);
  g_clock.store(fn, std::memory_order_release);
}
void SetRandomFailure(bool fail) { g_randomFails = fail; }

void SetRaiseHook(RaiseHook hook) { g_raiseHook.store(hook, std::memory_order_release); }
void SetEventWaitCap(uint32_t milliseconds) { g_eventWaitCap = milliseconds; }
uint32_t LastEventWait() { return g_lastEventWait.load(); }
// Replaces any earlier data stored under the same key and value.
void RegSetValue(const char* key, const char* value, const void* data, uint32_t length) {
  std::lock_guard<std::mutex> g(RegistryMutex());
  auto& v = Registry()[std::string(key) + "\\" + value];
  v.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
}
void RegClear() {
  std::lock_guard<std::mutex> g(RegistryMutex());
  Registry().clear();
}
void SetBootProjectPath(const char* path) {
  std::lock_guard<std::mutex> g(g_bootPathMutex);
  BootPath() = path ? path : "";
}
// The pointer belongs to the shared string, so the next SetBootProjectPath can invalidate it.
const char* BootProjectPath() {
  std::lock_guard<std::mutex> g(g_bootPathMutex);
  return BootPath().c_str();
}
}  // namespace MxOsControl
