// Runtime interfaces that the PubSub objects use besides the common ones: the
// process-image object, the readiness object (id 0x3000000), the object server's
// deferred call and the network task of the UDP endpoint.
#pragma once
#include <cstdint>

#include "runtime/mx_interfaces.h"

namespace MxIids {
constexpr MxGuid ProcessImage = MxIid(0x03000012);
constexpr MxGuid ProcessImageIo = MxIid(0x03000013);
constexpr MxGuid Readiness = MxIid(0x00000036);
constexpr MxGuid DeferredCall = MxIid(0x00000050);
constexpr MxGuid DeferredCallback = MxIid(0x00000044);
constexpr MxGuid NetworkTask = MxIid(0x03010034);
constexpr MxGuid NetworkTaskCallback = MxIid(0x03010035);
}  // namespace MxIids

constexpr uint32_t kMxReadinessOid = 0x3000000;
constexpr uint32_t kMxDefaultTaskOid = 0x3000011;

// Process-image areas of a task: the image object hands them out by size, a word
// passed through and an area id.
struct IMxProcessImage : IMxBase {
  virtual MxResult AllocArea(uint32_t size, uint32_t word, uint32_t areaId, uint8_t** area) = 0;
  virtual MxResult FreeArea(uint8_t* area) = 0;
  virtual MxResult GetAreaSize(uint8_t* area, uint32_t* size) = 0;
};

// The image object's cyclic side: called by an I/O device around the task cycle.
struct IMxProcessImageIo : IMxBase {
  virtual MxResult InputUpdate(IMxBase* device) = 0;
  virtual MxResult OutputUpdate(IMxBase* device) = 0;
};

// Object 0x3000000: reports whether the runtime serves I/O callbacks itself (0: the
// device need not register its own).
struct IMxReadiness : IMxBase {
  virtual MxResult IsReady() = 0;
};

// A call that the object server makes later, outside the task context.
struct IMxDeferredCallback : IMxBase {
  virtual MxResult Run(uint32_t argument) = 0;
};
struct IMxDeferredCall : IMxBase {
  virtual MxResult Cancel(IMxDeferredCallback* callback) = 0;
  virtual MxResult Defer(IMxDeferredCallback* callback, uint32_t argument) = 0;
};

// The network task: reports the link state of its adapter to registered callbacks.
struct IMxNetworkTaskCallback : IMxBase {
  virtual MxResult Framework() = 0;
  virtual MxResult LinkState(uint32_t state) = 0;
};
struct IMxNetworkTask : IMxBase {
  virtual MxResult RegisterCallback(IMxNetworkTaskCallback* callback, uint32_t* cookie) = 0;
  virtual MxResult UnregisterCallback(uint32_t cookie) = 0;
};
