/*
 * Serves device notifications by opening a device's notification contexts and registering one
 * Sampler per task as that task's cyclic callback. Each Sampler runs its context's pass, counts
 * it, and wakes threads blocked in WaitForPasses. m_served keeps one entry per task and context.
 * StopAll unregisters those entries before dropping the samplers.
 */
#include "runtime/notification_service.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace mxrt {

// The cyclic callback of one context: one pass per task cycle, in the task's thread.
class CNotificationService::Sampler final : public IMxCyclicCallback {
 public:
  // Each Sampler holds its own device reference, released in its destructor, so the device
  // outlives Serve's reference for as long as any pass is registered.
  Sampler(IMxNotificationContexts* device, uint32_t context) : m_pDevice(device), m_context(context) {
    m_pDevice->AddRef();
  }
  uint32_t AddRef() override { return ++m_refs; }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    if (out == nullptr) return MX_E_POINTER;
    *out = nullptr;
    if (iid != MxIids::Base && iid != MxIids::CyclicCallback) return MX_E_NOINTERFACE;
    *out = static_cast<IMxCyclicCallback*>(this);
    AddRef();
    return MX_OK;
  }
  uint32_t Release() override {
    const uint32_t n = --m_refs;
    if (n == 0) delete this;
    return n;
  }
  MxResult Cycle(void*) override {
    m_pDevice->SampleNotificationContext(m_context);
    ++m_passes;
    // The task's thread takes the lock only while someone waits for its passes.
    if (m_waiters.load() != 0) {
      std::lock_guard<std::mutex> passed(m_waitLock);
      m_passed.notify_all();
    }
    return MX_OK;
  }
  uint64_t Passes() const { return m_passes; }
  // Returns at once when count is already reached; false only when bound elapses first.
  bool WaitForPasses(uint64_t count, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(m_waitLock);
    ++m_waiters;
    const bool reached = m_passed.wait_for(lock, bound, [&] { return m_passes.load() >= count; });
    --m_waiters;
    return reached;
  }

 private:
  ~Sampler() { m_pDevice->Release(); }
  IMxNotificationContexts* m_pDevice;
  uint32_t m_context;
  std::atomic<uint32_t> m_refs{1};
  std::atomic<uint64_t> m_passes{0};
  std::atomic<uint32_t> m_waiters{0};
  std::mutex m_waitLock;
  std::condition_variable m_passed;
};

bool CNotificationService::Serve(CObjectServer& server, uint32_t objectId, const std::vector<CTask*>& tasks,
                                 std::string* error) {
  // The comma expression stores the reason and returns false, so error must point to a string.
  if (tasks.empty()) return *error = "no task serves the notifications", false;
  for (CTask* t : tasks)
    if (t == nullptr) return *error = "a task of the notifications does not exist", false;
  void* itf = nullptr;
  if (MxFailed(server.GetObject(objectId, MxIids::NotificationContexts, &itf)) || itf == nullptr)
    return *error = "object has no notification contexts", false;
  auto* device = static_cast<IMxNotificationContexts*>(itf);
  uint64_t cycleNs = 0;
  // Cycle in ns becomes 100-ns units: 1 ms = 1,000,000 ns gives 10,000, clamped to UINT32_MAX.
  MxIgnore(tasks[0]->GetCycleTimeNs(&cycleNs), "outputs preset: cycle 0, the contexts then tick in every cycle");
  const uint64_t cycle = cycleNs / 100;
  MxResult r = device->OpenNotificationContexts(cycle > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(cycle),
                                                static_cast<uint32_t>(tasks.size()));
  if (MxFailed(r)) {
    device->Release();
    return *error = "notification contexts not created", false;
  }
  for (size_t k = 0; k < tasks.size(); ++k) {
    const uint32_t context = static_cast<uint32_t>(k + 1);
    Sampler* s = new Sampler(device, context);
    uint32_t cookie = 0;
    // Entries pushed for earlier tasks stay in m_served and are undone by StopAll.
    if (MxFailed(tasks[k]->Register(&cookie, s, 0, nullptr))) {
      s->Release();
      device->Release();
      return *error = "notification pass not registered with its task", false;
    }
    m_served.push_back({objectId, context, tasks[k], cookie, s});
  }
  // Drops only the reference from GetObject; the samplers keep theirs.
  device->Release();
  return true;
}

void CNotificationService::StopAll() {
  for (auto& s : m_served) {
    // Unregistering first stops the task from calling Cycle on a sampler about to be freed.
    MxIgnore(s.task->Unregister(s.cookie), "teardown: nothing left to undo");
    s.sampler->Release();
  }
  m_served.clear();
}

uint64_t CNotificationService::Passes(uint32_t objectId, uint32_t context) const {
  for (const auto& s : m_served)
    if (s.objectId == objectId && s.context == context) return s.sampler->Passes();
  return 0;
}

bool CNotificationService::WaitForPasses(uint32_t objectId, uint32_t context, uint64_t count,
                                         std::chrono::milliseconds bound) const {
  for (const auto& s : m_served)
    if (s.objectId == objectId && s.context == context) return s.sampler->WaitForPasses(count, bound);
  return false;
}

}  // namespace mxrt
