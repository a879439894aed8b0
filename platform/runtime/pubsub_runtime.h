// Runtime pieces that the PubSub device relies on: the process-image object of a
// task, the readiness object (id 0x3000000), the object server's deferred call, and
// the runtime's system service ports: 10 and 12 (object creation from a creation
// record, object state changes, task parameters) and 10000 (the synchronisation read).
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "runtime/mx_interfaces.h"
#include "runtime/pubsub_runtime_if.h"

namespace mxrt {

class CObjectServer;
class CRouter;

// Image of one task: areas handed out one after the other from a fixed buffer.
class CProcessImage final : public IMxProcessImage, public IMxProcessImageIo {
 public:
  explicit CProcessImage(uint32_t size = 65536);
  ~CProcessImage();

  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override { return m_refs > 1 ? --m_refs : 1u; }
  MxResult QueryInterface(const MxGuid& iid, void** out) override;
  MxResult AllocArea(uint32_t size, uint32_t word, uint32_t areaId, uint8_t** area) override;
  MxResult FreeArea(uint8_t* area) override;
  MxResult GetAreaSize(uint8_t* area, uint32_t* size) override;
  MxResult InputUpdate(IMxBase* device) override;
  MxResult OutputUpdate(IMxBase* device) override;

  // Test controls and views: how a test plays the runtime's side and reads it back. The runtime
  // has none of them; nothing in the module calls them.
  size_t AreasInUse();
  uint64_t InputUpdates() const { return m_inputUpdates; }
  uint64_t OutputUpdates() const { return m_outputUpdates; }
  // Input and output updates answer this (0: they succeed).
  void SetUpdateResult(MxResult r) { m_updateResult.store(r); }
  // The area handed out with that area id (the latest), or null.
  uint8_t* Area(uint32_t areaId, uint32_t* size = nullptr);

 private:
  struct Slot {
    uint8_t* p;
    uint32_t size;
    uint32_t areaId;
  };
  std::mutex m_mutex;
  std::vector<uint8_t> m_memory;
  uint32_t m_next = 0;
  std::vector<Slot> m_areas;
  uint32_t m_refs = 1;
  uint64_t m_inputUpdates = 0;
  uint64_t m_outputUpdates = 0;
  std::atomic<MxResult> m_updateResult{MX_OK};
};

// Object 0x3000000: answers IsReady with the configured result.
class CReadinessObject final : public IMxReadiness {
 public:
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override { return m_refs > 1 ? --m_refs : 1u; }
  MxResult QueryInterface(const MxGuid& iid, void** out) override;
  MxResult IsReady() override { return m_result; }
  void SetResult(MxResult r) { m_result = r; }

 private:
  uint32_t m_refs = 1;
  MxResult m_result = MX_E_FAIL;
};

// The deferred call: callbacks queued and run by Pump (the runtime's own context).
class CDeferredCalls final : public IMxDeferredCall {
 public:
  ~CDeferredCalls();
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override { return m_refs > 1 ? --m_refs : 1u; }
  MxResult QueryInterface(const MxGuid& iid, void** out) override;
  MxResult Cancel(IMxDeferredCallback* callback) override;
  MxResult Defer(IMxDeferredCallback* callback, uint32_t argument) override;
  // Runs the queued calls; the count.
  size_t Pump();

 private:
  std::mutex m_mutex;
  std::deque<std::pair<IMxDeferredCallback*, uint32_t>> m_queue;
  uint32_t m_refs = 1;
};

// Ports 10, 12 and 10000 of the local system.
class CSystemPorts {
 public:
  static constexpr uint16_t kStatePort = 10;
  static constexpr uint16_t kServicePort = 12;
  static constexpr uint16_t kSyncPort = 10000;

  CSystemPorts(CObjectServer& server, CRouter& router);
  ~CSystemPorts();
  CSystemPorts(const CSystemPorts&) = delete;
  CSystemPorts& operator=(const CSystemPorts&) = delete;

  MxResult Open();
  void Close();

  // Walks every object created through port 12 that still exists down to INIT.
  void ShutdownCreated();
  const std::vector<uint32_t>& Created() const { return m_created; }

  // Test controls and views: how a test plays the runtime's side and reads it back. The runtime
  // has none of them; nothing in the module calls them.
  // The synchronisation read is not answered while hold is set.
  void HoldSyncAnswer(bool hold) { m_holdSync = hold; }
  // Refuses creations of that class with the error number.
  void FailCreation(const MxGuid& classId, uint32_t error);
  void ClearFailures() { m_failures.clear(); }

 private:
  struct Receive;
  static void ReceiveThunk(void* port, uint8_t* block);
  void Handle(uint16_t port, uint8_t* block);
  void Answer(const uint8_t* request, uint32_t result, const uint8_t* data, uint32_t length, bool read);
  uint32_t Create(const uint8_t* record, uint32_t length);
  uint32_t SetState(uint32_t objectId, uint32_t state);

  CObjectServer& m_server;
  CRouter& m_router;
  std::vector<Receive*> m_receives;
  std::vector<uint8_t> m_syncAnswer;
  bool m_holdSync = false;
  struct GuidLess {
    bool operator()(const MxGuid& a, const MxGuid& b) const;
  };
  std::map<MxGuid, uint32_t, GuidLess> m_failures;
  std::vector<uint32_t> m_created;
};

}  // namespace mxrt
