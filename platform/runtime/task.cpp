/*
 * Keeps a list of cyclic and I/O callbacks, each held with a reference under a cookie. Step runs
 * one cycle over them: every input update, then every cycle, then every output update, each given
 * the task as context. Run repeats Step on a thread of its own on a fixed time grid, holding
 * m_stepMutex through each cycle so that HoldBetweenCycles can pause it between cycles. Stop ends
 * that thread and joins it.
 */
#include "runtime/task.h"

#include <chrono>

namespace mxrt {

CTask::CTask(uint32_t objectId, uint64_t cycleTimeNs) : m_objectId(objectId), m_cycleTimeNs(cycleTimeNs) {}

CTask::~CTask() {
  // The thread is joined before the references are released, so no cycle can call a released
  // callback.
  Stop();
  for (auto& e : m_entries) {
    if (e.cyclic) e.cyclic->Release();
    if (e.io) e.io->Release();
  }
}

MxResult CTask::QueryInterface(const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  if (iid == MxIids::Base || iid == MxIids::CyclicCaller) *out = static_cast<IMxCyclicCaller*>(this);
  else if (iid == MxIids::IoCaller) *out = static_cast<IMxIoCaller*>(this);
  else return MX_E_NOINTERFACE;
  AddRef();
  return MX_OK;
}

MxResult CTask::Register(uint32_t* cookie, IMxCyclicCallback* callback, uint32_t, void*) {
  if (cookie == nullptr || callback == nullptr) return MX_E_POINTER;
  std::lock_guard<std::mutex> g(m_mutex);
  // The task holds one reference per registration until Unregister or its own destruction; flags
  // and the last argument are not used.
  callback->AddRef();
  *cookie = m_nextCookie++;
  m_entries.push_back({*cookie, callback, nullptr});
  return MX_OK;
}

MxResult CTask::Register(uint32_t* cookie, IMxIoCallback* callback, uint32_t, void*) {
  if (cookie == nullptr || callback == nullptr) return MX_E_POINTER;
  std::lock_guard<std::mutex> g(m_mutex);
  callback->AddRef();
  *cookie = m_nextCookie++;
  m_entries.push_back({*cookie, nullptr, callback});
  return MX_OK;
}

MxResult CTask::Unregister(uint32_t cookie) {
  Entry found{};
  {
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_entries.begin();
    for (; it != m_entries.end(); ++it)
      if (it->cookie == cookie) break;
    if (it == m_entries.end()) return MX_E_NOT_FOUND;
    found = *it;
    m_entries.erase(it);
  }
  // References are released after the lock is dropped, so a callback whose teardown calls back
  // into the task cannot block on m_mutex.
  if (found.cyclic) found.cyclic->Release();
  if (found.io) found.io->Release();
  return MX_OK;
}

MxResult CTask::GetCycleTimeNs(uint64_t* nanoseconds) {
  if (nanoseconds == nullptr) return MX_E_POINTER;
  *nanoseconds = m_cycleTimeNs;
  return MX_OK;
}

void CTask::Step() {
  // A snapshot with references, so that callbacks may unregister themselves.
  std::vector<Entry> entries;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    // The extra references keep each callback alive through this cycle, even if it unregisters
    // during it.
    entries = m_entries;
    for (auto& e : entries) {
      if (e.cyclic) e.cyclic->AddRef();
      if (e.io) e.io->AddRef();
    }
  }
  void* context = this;
  for (auto& e : entries)
    if (e.io) MxIgnore(e.io->InputUpdate(context), "each callback handles its own failure");
  for (auto& e : entries)
    if (e.cyclic) MxIgnore(e.cyclic->Cycle(context), "each callback handles its own failure");
  for (auto& e : entries)
    if (e.io) MxIgnore(e.io->OutputUpdate(context), "each callback handles its own failure");
  for (auto& e : entries) {
    if (e.cyclic) e.cyclic->Release();
    if (e.io) e.io->Release();
  }
  ++m_cycles;
}

void CTask::Run() {
  // A second Run while the thread is running does nothing.
  if (m_running.exchange(true)) return;
  m_thread = std::thread([this] {
    auto next = std::chrono::steady_clock::now();
    while (m_running.load()) {
      {
        std::lock_guard<std::mutex> cycle(m_stepMutex);
        Step();
      }
      // Adding to the previous deadline keeps a fixed grid, so slow cycles do not shift later
      // ones. A cycle time of 0 runs every millisecond.
      next += std::chrono::nanoseconds(m_cycleTimeNs ? m_cycleTimeNs : 1000000);
      std::this_thread::sleep_until(next);
    }
  });
}

void CTask::Stop() {
  // Only the call that clears the flag joins the thread.
  if (!m_running.exchange(false)) return;
  if (m_thread.joinable()) m_thread.join();
}

}  // namespace mxrt
