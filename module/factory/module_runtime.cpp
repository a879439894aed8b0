/*
 * Keeps module-wide state: a 16-slot terminator stack, a 16-slot static-initialiser list, and two
 * counted begin/end sequences. AttachRuntimeServices with a server fetches the router's
 * command-block allocator on the first call. The matching null call that ends the last attachment
 * runs the terminators and forgets the allocator. ModuleInit likewise keeps the system services'
 * interfaces and bit-copy hooks from its first call until its last null call. The allocation and
 * time helpers go through the module-wide factory.
 */
#include "module/factory/module_runtime.h"

#include <atomic>

#include "module/base/module_globals.h"
#include "module/factory/class_factory_base.h"
#include "module/messaging/lnk_host.h"
#include "os/mx_os.h"

namespace {

MxTerminator g_terminators[kMxTerminatorSlots];
int g_terminatorCount = 0;
// Counts registrations refused because the table was full; only MxClearTerminators resets it.
int g_terminatorOverflow = 0;

constexpr int kStaticSlots = 16;
MxStaticInitializer g_statics[kStaticSlots];
int g_staticCount = 0;

std::atomic<int> g_attachCount{0};

std::atomic<int> g_initCount{0};
IMxRealtimeServices* g_realtimeServices = nullptr;
IMxBase* g_systemServicesBase = nullptr;

}  // namespace


bool MxRegisterTerminator(MxTerminator fn) {
  if (fn == nullptr) return false;
  if (g_terminatorCount >= kMxTerminatorSlots) {
    ++g_terminatorOverflow;
    return false;
  }
  g_terminators[g_terminatorCount++] = fn;
  return true;
}

void MxRunTerminators() {
  // Pops from the top, so the last terminator registered runs first. The count drops before the
  // call, so a terminator that registers another puts it in the freed slot, and that one runs
  // next.
  while (g_terminatorCount > 0) {
    MxTerminator fn = g_terminators[--g_terminatorCount];
    g_terminators[g_terminatorCount] = nullptr;
    fn();
  }
}

void MxClearTerminators() {
  for (auto& t : g_terminators) t = nullptr;
  g_terminatorCount = 0;
  g_terminatorOverflow = 0;
}

int MxTerminatorOverflow() { return g_terminatorOverflow; }

bool MxRegisterStaticInitializer(MxStaticInitializer fn) {
  // A null pointer or a seventeenth initialiser is refused.
  if (fn == nullptr || g_staticCount >= kStaticSlots) return false;
  g_statics[g_staticCount++] = fn;
  return true;
}

// Runs the static-object initialisers; the first exception is returned by code.
bool MxRunStaticInitializers(uint32_t* exceptionCode) {
  // Runs in registration order and stops at the first throw. exceptionCode is written only then,
  // so it must point to storage whenever an initialiser can throw.
  for (int i = 0; i < g_staticCount; ++i) {
    try {
      g_statics[i]();
    } catch (const MxRuntimeException& e) {
      *exceptionCode = e.code;
      return false;
    } catch (...) {
      *exceptionCode = MX_E_FAIL.Word();
      return false;
    }
  }
  return true;
}

void AttachRuntimeServices(IMxObjectServer* server) {
  if (server != nullptr) {
    // Only the first attach, the one that moves the count from 0, looks for the allocator. A first
    // attach that finds none still counts.
    if (g_attachCount.fetch_add(1) != 0) return;
    // The router offers its command-block allocator under one of three ids.
    static const MxGuid kIds[] = {MxIids::CmdAllocator5, MxIids::CmdAllocator4, MxIids::CmdAllocator2};
    // Ids are tried in this order, and the first one the router serves wins.
    for (const MxGuid& id : kIds) {
      IMxCmdAllocator* a = nullptr;
      if (MxSucceeded(server->GetObject(kMxRouterOid, id, reinterpret_cast<void**>(&a))) && a != nullptr) {
        // The messaging side keeps the module-wide allocator (with its own reference).
        LnkSetModuleCmdAllocator(a);
        // Drops the reference GetObject gave; the messaging side holds its own.
        a->Release();
        break;
      }
    }
    return;
  }
  // Ignores null calls beyond the number of attaches. Only the call that takes the count from 1 to
  // 0 goes on.
  if (g_attachCount.load() <= 0) return;
  if (g_attachCount.fetch_sub(1) != 1) return;
  // Terminators run while the allocator is still set, so they can still obtain command blocks.
  MxRunTerminators();
  LnkSetModuleCmdAllocator(nullptr);
}

IMxCmdAllocator* ModuleCmdAllocator() { return LnkModuleCmdAllocator(); }

MxResult ModuleInit(IMxBase* systemServices) {
  if (systemServices != nullptr) {
    if (g_initCount.fetch_add(1) != 0) return MX_OK;
    // Drops an interface left from an earlier sequence before querying again.
    if (g_realtimeServices != nullptr) {
      g_realtimeServices->Release();
      g_realtimeServices = nullptr;
    }
    // An interface the services do not serve stays null (whatever the query left behind);
    // the first such failure is the result.
    MxResult result =
        systemServices->QueryInterface(MxIids::RealtimeServicesCtx, reinterpret_cast<void**>(&g_realtimeServices));
    if (MxFailed(result)) g_realtimeServices = nullptr;
    IMxRealtimeServices* rt = nullptr;
    const MxResult q = systemServices->QueryInterface(MxIids::RealtimeServices, reinterpret_cast<void**>(&rt));
    if (MxSucceeded(q) && rt != nullptr) {
      MxBitCopyEnter enter = nullptr;
      MxBitCopyLeave leave = nullptr;
      const MxResult h = rt->GetBitCopyHooks(&enter, &leave);
      if (MxFailed(h)) {
        enter = nullptr;
        leave = nullptr;
        // Keeps the earliest failure: if the context query already failed, a hook failure does not
        // replace it.
        if (MxSucceeded(result)) result = h;
      }
      ModuleSetBitCopyHooks(enter, leave);
      rt->Release();
    } else if (MxSucceeded(result)) {
      // A query that succeeded yet left a null pointer counts as MX_E_NOINTERFACE.
      result = MxFailed(q) ? q : MX_E_NOINTERFACE;
    }
    const MxResult b = systemServices->QueryInterface(MxIids::Base, reinterpret_cast<void**>(&g_systemServicesBase));
    if (MxFailed(b)) g_systemServicesBase = nullptr;
    if (MxFailed(b) && MxSucceeded(result)) result = b;
    return result;
  }
  if (g_initCount.load() <= 0) return MX_OK;
  // Works like the attach count: only the last null call releases the interfaces and clears the
  // hooks.
  if (g_initCount.fetch_sub(1) != 1) return MX_OK;
  if (g_realtimeServices != nullptr) {
    g_realtimeServices->Release();
    g_realtimeServices = nullptr;
  }
  if (g_systemServicesBase != nullptr) {
    g_systemServicesBase->Release();
    g_systemServicesBase = nullptr;
  }
  ModuleSetBitCopyHooks(nullptr, nullptr);
  return MX_OK;
}


void* ModuleAlloc(uint32_t size) {
  CClassFactoryBase* f = ModuleFactory();
  // Without a factory, allocation gives null and ModuleFree does nothing.
  return f ? f->RouterAllocCmd(size) : nullptr;
}

void ModuleFree(void* block) {
  CClassFactoryBase* f = ModuleFactory();
  if (f) f->RouterFreeCmd(static_cast<uint8_t*>(block));
}

int64_t ModuleGetSystemTime() {
  CClassFactoryBase* f = ModuleFactory();
  if (f) return f->GetSystemTime();
  // Falls back to the OS clock when no factory exists.
  int64_t t = 0;
  OsQuerySystemTime(&t);
  return t;
}
