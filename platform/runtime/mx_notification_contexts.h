// What the runtime asks of a device that serves device notifications: the contexts
// are created once, and the task that serves a context runs its sampling pass in
// every cycle, in the task's own thread.
#pragma once
#include <cstdint>

#include "runtime/mx_interfaces.h"

namespace MxIids {
constexpr MxGuid NotificationContexts = MxGuid{0x5A2C81E7, 0x3B0D, 0x4F6A, {0x9E, 0x21, 0x6C, 0x0B, 0x7D, 0x44, 0x18, 0xA3}};
}  // namespace MxIids

struct IMxNotificationContexts : IMxBase {
  // Context 0 and `extra` more (the default modes use context 1); cycleTime is the
  // serving task's cycle in 100-ns units. Nothing when the contexts exist.
  virtual MxResult OpenNotificationContexts(uint32_t cycleTime, uint32_t extra) = 0;
  // One pass over the clients of the context at the device's time; the flag word.
  virtual uint32_t SampleNotificationContext(uint32_t context) = 0;
};
