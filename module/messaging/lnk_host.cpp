/*
 * Keeps a shared command allocator and an optional time callback in atomics; the time falls back
 * to the OS clock when no callback is set.
 */
#include "module/messaging/lnk_host.h"

#include <atomic>

#include "os/mx_os.h"

namespace {
std::atomic<IMxCmdAllocator*> g_allocator{nullptr};
std::atomic<LnkTimeSource> g_timeSource{nullptr};
std::atomic<void*> g_timeContext{nullptr};
}  // namespace

void LnkSetModuleCmdAllocator(IMxCmdAllocator* allocator) {
  // Referencing before the swap keeps re-setting the same allocator from releasing it to zero.
  if (allocator != nullptr) allocator->AddRef();
  IMxCmdAllocator* old = g_allocator.exchange(allocator);
  if (old != nullptr) old->Release();
}

IMxCmdAllocator* LnkModuleCmdAllocator() { return g_allocator.load(); }

void LnkSetModuleTimeSource(LnkTimeSource source, void* context) {
  g_timeContext.store(context);
  g_timeSource.store(source);
}

int64_t LnkModuleSystemTime() {
  LnkTimeSource fn = g_timeSource.load();
  if (fn != nullptr) return fn(g_timeContext.load());
  int64_t t = 0;
  OsQuerySystemTime(&t);
  return t;
}
