// Stand-in of a runtime task: objects register cyclic and I/O callbacks with it; a
// step runs every input update, then every cycle, then every output update. Tests
// drive it step by step; the host program runs it on a thread at its cycle time.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/mx_interfaces.h"

namespace mxrt {

class CTask final : public IMxCyclicCaller, public IMxIoCaller {
 public:
  CTask(uint32_t objectId, uint64_t cycleTimeNs);
  ~CTask();

  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override { return m_refs > 1 ? --m_refs : 1u; }
  MxResult QueryInterface(const MxGuid& iid, void** out) override;

  MxResult Register(uint32_t* cookie, IMxCyclicCallback* callback, uint32_t flags,
                    void* reserved) override;
  MxResult Register(uint32_t* cookie, IMxIoCallback* callback, uint32_t flags, void* reserved) override;
  MxResult Unregister(uint32_t cookie) override;
  MxResult GetCycleTimeNs(uint64_t* nanoseconds) override;

  uint32_t ObjectId() const { return m_objectId; }
  // One task cycle in the caller's thread.
  void Step();
  uint64_t Cycles() const { return m_cycles; }

  // Runs Step at the cycle time on a thread of its own until Stop.
  void Run();
  void Stop();
  // Holds the running task between two of its cycles while the lock is held.
  std::unique_lock<std::mutex> HoldBetweenCycles() { return std::unique_lock<std::mutex>(m_stepMutex); }

 private:
  friend struct RuntimeStandInProbe;
  struct Entry {
    uint32_t cookie;
    IMxCyclicCallback* cyclic;
    IMxIoCallback* io;
  };
  uint32_t m_objectId;
  uint64_t m_cycleTimeNs;
  std::atomic<uint32_t> m_refs{1};
  std::mutex m_mutex;
  std::vector<Entry> m_entries;
  uint32_t m_nextCookie = 1;
  uint64_t m_cycles = 0;
  std::atomic<bool> m_running{false};
  std::mutex m_stepMutex;  // held by the task's thread for each cycle
  std::thread m_thread;
};

}  // namespace mxrt
