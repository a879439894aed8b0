#include "runtime/method_caller.h"

#include "os/mx_os.h"

namespace mxrt {

// Both counters only count; Refs lets a test read the balance.
uint32_t CMethodCaller::AddRef() { return static_cast<uint32_t>(++m_refs); }
uint32_t CMethodCaller::Release() { return static_cast<uint32_t>(--m_refs); }

MxResult CMethodCaller::QueryInterface(const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  if (iid == MxIids::MethodCaller || iid == MxIids::Base) {
    *out = static_cast<IMxMethodCaller*>(this);
    AddRef();
    return MX_OK;
  }
  *out = nullptr;
  return MX_E_NOINTERFACE;
}

// The callable is copied under the lock and run outside it, so a method may register or unregister
// objects without deadlock and can outlive its own removal.
MxResult CMethodCaller::CallMethod(void* object, MxMethodCall* call) {
  if (call == nullptr) return MX_E_POINTER;
  MethodFn fn;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_objects.find(object);
    if (it == m_objects.end() || call->slot >= it->second.table.size() || !it->second.table[call->slot])
      return MX_E_NOT_FOUND;
    fn = it->second.table[call->slot];
  }
  // A refused call is not counted.
  ++m_calls;
  return fn(object, *call);
}

MxResult CMethodCaller::QueryObjectInterface(void* object, const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_objects.find(object);
  if (it == m_objects.end()) return MX_E_NOINTERFACE;
  // If one iid was registered twice, the first entry answers.
  for (auto& p : it->second.interfaces) {
    if (p.first == iid) {
      p.second->AddRef();
      *out = p.second;
      return MX_OK;
    }
  }
  return MX_E_NOINTERFACE;
}

void CMethodCaller::RegisterObject(void* object, std::vector<MethodFn> table) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // operator[] creates the entry if it is absent and replaces only the table, so interfaces
  // registered earlier are kept.
  m_objects[object].table = std::move(table);
}

void CMethodCaller::RegisterObjectInterface(void* object, const MxGuid& iid, IMxBase* itf) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Without a table, every CallMethod on this object gives MX_E_NOT_FOUND.
  m_objects[object].interfaces.emplace_back(iid, itf);
}

void CMethodCaller::UnregisterObject(void* object) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_objects.erase(object);
}

MxResult CTimeLevels::QueryInterface(const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  if (iid == MxIids::TimeLevels || iid == MxIids::Base) {
    *out = static_cast<IMxTimeLevels*>(this);
    AddRef();
    return MX_OK;
  }
  *out = nullptr;
  return MX_E_NOINTERFACE;
}

int64_t CTimeLevels::LevelTime(uint32_t level, int64_t now) {
  // Only levels 1 to 3 carry an offset, so other levels read plain now; with offset[2] = 500 and
  // now = 1000, level 2 gives 1500.
  return level >= 1 && level <= 3 ? now + m_offset[level] : now;
}

}  // namespace mxrt
