// The runtime's side of device notifications: for a device it creates the
// notification contexts and lets task k run the sampling pass of context k in each of
// its cycles (context 1, the one of the default modes, by the first task given).
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/mx_notification_contexts.h"
#include "runtime/object_server.h"
#include "runtime/task.h"

namespace mxrt {

class CNotificationService {
 public:
  CNotificationService() = default;
  ~CNotificationService() { StopAll(); }
  CNotificationService(const CNotificationService&) = delete;
  CNotificationService& operator=(const CNotificationService&) = delete;

  // Serves the device's contexts 1..n with the n tasks; false with the reason in
  // *error when the object is no device, a task is missing or the contexts fail.
  bool Serve(CObjectServer& server, uint32_t objectId, const std::vector<CTask*>& tasks, std::string* error);
  // Unregisters every pass from its task and lets the devices go; before the
  // devices are walked down.
  void StopAll();

  // Test controls and views: how a test plays the runtime's side and reads it back. The runtime
  // has none of them; nothing in the module calls them.
  // Passes run so far for the device's context (0 when not served).
  uint64_t Passes(uint32_t objectId, uint32_t context) const;
  // Waits, at most `bound`, until that context has run `count` passes; false when it has
  // not (or is not served).
  bool WaitForPasses(uint32_t objectId, uint32_t context, uint64_t count, std::chrono::milliseconds bound) const;

 private:
  class Sampler;
  struct Served {
    uint32_t objectId;
    uint32_t context;
    CTask* task;
    uint32_t cookie;
    Sampler* sampler;
  };
  std::vector<Served> m_served;
};

}  // namespace mxrt
