// Stand-in of the runtime's method calls into task code: a test or the host
// registers an object with the callables of its interface table; calls of any other
// object or slot are refused. Also the runtime's time interface of client levels.
#pragma once
#include <functional>
#include <map>
#include <atomic>
#include <mutex>
#include <vector>

#include "runtime/mx_method_call.h"

namespace mxrt {

using MethodFn = std::function<MxResult(void* object, MxMethodCall& call)>;

class CMethodCaller final : public IMxMethodCaller {
 public:
  uint32_t AddRef() override;
  MxResult QueryInterface(const MxGuid& iid, void** out) override;
  uint32_t Release() override;
  MxResult CallMethod(void* object, MxMethodCall* call) override;
  MxResult QueryObjectInterface(void* object, const MxGuid& iid, void** out) override;

  // The interface table of an object (slot i calls table[i]; an empty slot refuses).
  void RegisterObject(void* object, std::vector<MethodFn> table);

  // Test controls and views: how a test plays the runtime's side and reads it back. The runtime
  // has none of them; nothing in the module calls them.
  // An interface that the object answers to QueryObjectInterface.
  void RegisterObjectInterface(void* object, const MxGuid& iid, IMxBase* itf);
  void UnregisterObject(void* object);
  int Calls() const { return m_calls; }
  int Refs() const { return m_refs; }

 private:
  struct Object {
    std::vector<MethodFn> table;
    std::vector<std::pair<MxGuid, IMxBase*>> interfaces;
  };
  std::mutex m_mutex;
  std::map<void*, Object> m_objects;
  std::atomic<int> m_calls{0};
  std::atomic<int> m_refs{0};
};

// Time of the client levels: the system time plus a fixed offset per level.
class CTimeLevels final : public IMxTimeLevels {
 public:
  uint32_t AddRef() override { return static_cast<uint32_t>(++m_refs); }
  MxResult QueryInterface(const MxGuid& iid, void** out) override;
  uint32_t Release() override { return static_cast<uint32_t>(--m_refs); }
  int64_t LevelTime(uint32_t level, int64_t now) override;

  // Test controls and views: how a test plays the runtime's side and reads it back. The runtime
  // has none of them; nothing in the module calls them.
  void SetOffset(uint32_t level, int64_t ticks) {
    if (level >= 1 && level <= 3) m_offset[level] = ticks;
  }
  int Refs() const { return m_refs; }

 private:
  std::atomic<int> m_refs{0};
  int64_t m_offset[4] = {};
};

}  // namespace mxrt
