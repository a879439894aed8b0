#include "module/base/module_globals.h"

#include <atomic>

#include "os/mx_os.h"

namespace {
// Read on every protected bit copy from any task; written once at initialisation.
std::atomic<MxBitCopyEnter> g_bitCopyEnter{nullptr};
std::atomic<MxBitCopyLeave> g_bitCopyLeave{nullptr};
}  // namespace

void ModuleSetBitCopyHooks(MxBitCopyEnter enter, MxBitCopyLeave leave) {
  g_bitCopyEnter.store(enter, std::memory_order_release);
  g_bitCopyLeave.store(leave, std::memory_order_release);
}

MxBitCopyEnter ModuleBitCopyEnter() { return g_bitCopyEnter.load(std::memory_order_acquire); }
MxBitCopyLeave ModuleBitCopyLeave() { return g_bitCopyLeave.load(std::memory_order_acquire); }

void RaiseException(uint32_t code) { OsRaiseException(code); }
