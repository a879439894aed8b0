// What the host sees of a loaded module: the export DllGetMxCtrl hands out the
// module's control object; the host service table is given to its Attach.
#pragma once
#include <cstdint>

#include "runtime/mx_interfaces.h"

// The control interface. Unlike runtime interfaces it starts with QueryInterface.
struct IMxModuleCtrl {
  virtual MxResult QueryInterface(const MxGuid& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
  virtual MxResult Attach(void* hostServiceTable) = 0;
  virtual MxResult Detach() = 0;
  virtual MxResult Start(void* arg) = 0;
  virtual MxResult Stop() = 0;
  virtual MxResult Reserved1() = 0;
  virtual MxResult Reserved2() = 0;
  virtual MxResult NotImplemented() = 0;

 protected:
  ~IMxModuleCtrl() = default;
};

// The export is a C function: its result is the bare 32-bit word.
using DllGetMxCtrlFn = int32_t (*)(IMxModuleCtrl** out);

// The host service table: entry 10 is a query function that, called with entry 1
// and the key 0xBF0B, returns a record whose third pointer leads to the object server.
constexpr uint32_t kMxHostServiceKey = 0xBF0B;
constexpr int kMxHostServiceEntries = 16;
using MxHostQueryFn = void** (*)(void* context, uint32_t key);
struct MxHostServiceTable {
  void* entries[kMxHostServiceEntries];
};
