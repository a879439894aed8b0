// The host's runtime settings for device notifications and its look at them: the
// router's fast path, the tasks that sample a device's notification contexts, and a
// notification of one symbol that the host port receives through the router.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mxrt {
class CRuntime;
}

struct NotifySetup {
  bool fastPath = false;  // "routerFastPath": the router offers its fast path
  struct Served {
    uint32_t object;
    std::vector<uint32_t> tasks;
  };
  std::vector<Served> served;  // "notificationContexts"
  // "demoNotification": the symbol watched on a device's port.
  bool demo = false;
  uint16_t port = 0;
  std::string symbol;
  uint32_t cycleUs = 0;
};

// Serves the contexts of the project's devices; a line per failure.
void ServeNotifications(mxrt::CRuntime& rt, const NotifySetup& setup, std::vector<std::string>* errors);

class NotifyDemo {
 public:
  NotifyDemo(mxrt::CRuntime& rt, const NotifySetup& setup);
  ~NotifyDemo();
  // Adds the notification (once the device has its symbols); the failed steps.
  int Start();
  // Deletes it and prints what arrived; the failed steps.
  int Stop();

 private:
  struct State;
  std::unique_ptr<State> m_state;
};
