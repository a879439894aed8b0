#include "module/base/module_globals.h"

#include <atomic>
#include <cstdlib>

namespace {
// Read on every protected bit copy from any task; written once at initialisation.
std::atomic<MxBitCopyEnter> g_bitCopyEnter{nullptr};
std::atomic<MxBitCopyLeave> g_bitCopyLeave{nullptr};
std::atomic<MxRaiseHook> g_raiseHook{nullptr};
}  // namespace

void ModuleSetBitCopyHooks(MxBitCopyEnter enter, MxBitCopyLeave leave) {
  g_bitCopyEnter.store(enter, std::memory_order_release);
  g_bitCopyLeave.store(leave, std::memory_order_release);
}

MxBitCopyEnter ModuleBitCopyEnter() { return g_bitCopyEnter.load(std::memory_order_acquire); }
MxBitCopyLeave ModuleBitCopyLeave() { return g_bitCopyLeave.load(std::memory_order_acquire); }

void ModuleSetRaiseHook(MxRaiseHook hook) { g_raiseHook.store(hook, std::memory_order_release); }

void RaiseException(uint32_t code) {
  MxRaiseHook hook = g_raiseHook.load(std::memory_order_acquire);
  if (hook != nullptr) hook(code);
  std::abort();
}
