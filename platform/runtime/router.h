// Stand-in of the runtime's message router (object 0x1000000): routing ports
// registered from their 56-byte record, command-block allocation, delivery of
// commands (immediately or queued and pumped one by one), names, and the logger at
// port 100. The fast path is offered only once the runtime turns it on: a port's
// channel then carries whole commands to a resolved route, delivered through the
// target's receive interface when it has a channel of its own.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "runtime/mx_fast_path.h"
#include "runtime/mx_interfaces.h"
#include "runtime/port100_logger.h"

namespace mxrt {

class CRouter final : public IMxRouter, public IMxCmdAllocator, public IMxRouterFastPath {
 public:
  // Error codes the router answers for commands it cannot deliver.
  static constexpr uint32_t kErrPortNotFound = 6;
  static constexpr uint32_t kErrNetNotFound = 7;
  static constexpr uint16_t kLoggerPort = 100;
  static constexpr uint16_t kFirstFreePort = 30000;

  CRouter();
  ~CRouter();
  CRouter(const CRouter&) = delete;
  CRouter& operator=(const CRouter&) = delete;

  // IMxBase (the router lives as long as the runtime: counts are kept, no delete)
  uint32_t AddRef() override;
  MxResult QueryInterface(const MxGuid& iid, void** out) override;
  uint32_t Release() override;
  // IMxRouter
  uint32_t OpenPort(const uint8_t* record) override;
  MxResult ClosePort(uint16_t port) override;
  MxResult Route(uint8_t* block) override;
  uint8_t* AllocCmd(uint32_t size) override;
  void FreeCmd(uint8_t* block) override;
  MxResult Announce(const uint8_t* record) override;
  MxResult Withdraw(uint16_t port) override;
  uint16_t GetFreePort() override;
  MxResult GetLocalAddress(uint8_t address[8]) override;
  // IMxCmdAllocator
  uint8_t* Alloc(uint32_t size) override { return AllocCmd(size); }
  void Free(uint8_t* block) override { FreeCmd(block); }
  // IMxRouterFastPath (asked for only while offered)
  MxResult Open(IMxHopCmdHandlerHolder* holder, IMxHopFastReceive* receive,
                IMxFastPathChannel** channel) override;
  MxResult Close(uint32_t handle) override;

  // ---- runtime side --------------------------------------------------------------------
  void GetLocalNetId(uint8_t netId[6]);
  // Delivers the oldest queued command; false when none was queued.
  bool Pump();
  // Delivers until the queue is empty or limit commands were delivered; the count.
  size_t PumpAll(size_t limit = 100000);
  // Whether the router answers for its fast path (off until turned on).
  void SetFastPathOffered(bool offered);
  bool FastPathOffered();
  uint64_t FastDeliveredCount() const { return m_nFastDelivered; }
  // Largest command a channel carries.
  static constexpr uint32_t kFastMaxLength = 0x1000000;

  bool IsPortOpen(uint16_t port);
  std::string PortName(uint16_t port);
  std::string AnnouncedName(uint16_t port);

  CPort100Logger& Logger() { return m_logger; }

  // Test controls and views: how a test plays the runtime's side and reads it back. The runtime
  // has none of them; nothing in the module calls them.
  void SetLocalNetId(const uint8_t netId[6]);
  // Queued mode: Route only queues; Pump delivers.
  void SetQueued(bool queued);
  size_t QueuedCount();
  // Called with each command the router accepts for delivery, before delivery.
  void SetTap(std::function<void(const uint8_t* block)> tap);
  // Installs a command handler through the holder a port gave its fast path.
  MxResult InstallCmdHandler(uint16_t port, IMxHopCmdHandler* handler);
  bool HasFastChannel(uint16_t port);
  uint64_t FastRefusedCount() const { return m_nFastRefused; }
  // Last record given to OpenPort for the port (56 bytes), empty when none.
  std::string PortRecord(uint16_t port);
  std::string AnnounceRecord(uint16_t port);
  // Announcements of port names answer this instead (0: taken as usual), as a router
  // whose name table is full does.
  void RefuseAnnouncements(MxResult r) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_announceRefusal = r;
  }
  uint64_t DeliveredCount() const { return m_nDelivered; }
  uint64_t RefusedCount() const { return m_nRefused; }
  int64_t LiveBlocks() const { return m_nLiveBlocks; }

 private:
  class Channel;
  struct PortEntry {
    HopReceiveRecord receive;
    uint32_t handle;
    std::string name;
    std::string record;
    IMxHopFastReceive* fast = nullptr;
    IMxHopCmdHandlerHolder* holder = nullptr;
    uint32_t fastHandle = 0;
  };
  MxResult FastResolve(const uint8_t target[8], uint64_t* route);
  MxResult FastSend(uint64_t route, const uint8_t* header, uint32_t length);
  MxResult DeliverFast(uint8_t* block);
  void DropChannels();
  // Blocks sent through a channel carry their route (the target port and the open
  // handle it had) beside the block, so that a block queued for a port that closed, or
  // closed and opened again, is never delivered to whoever holds the port now.
  static void MarkFast(uint8_t* block, uint64_t route);
  static bool IsFastBlock(const uint8_t* block);
  static uint64_t TakeFastMark(uint8_t* block);
  bool IsLocalNetId(const uint8_t* netId);
  void Deliver(uint8_t* block);
  void AnswerUndeliverable(uint8_t* block, uint32_t error);
  void ToLogger(uint8_t* block);
  static uint32_t Capacity(const uint8_t* block);

  std::mutex m_mutex;
  uint8_t m_netId[6];
  std::map<uint16_t, PortEntry> m_ports;
  std::map<uint16_t, std::string> m_names;
  std::map<uint16_t, std::string> m_nameRecords;
  MxResult m_announceRefusal = MX_OK;
  std::deque<uint8_t*> m_queue;
  bool m_queued = false;
  uint32_t m_nextHandle = 1;
  uint16_t m_nextPort = kFirstFreePort;
  std::function<void(const uint8_t*)> m_tap;
  std::atomic<uint32_t> m_refs{0};
  std::atomic<uint64_t> m_nDelivered{0};
  std::atomic<uint64_t> m_nRefused{0};
  std::atomic<int64_t> m_nLiveBlocks{0};
  std::atomic<uint64_t> m_nFastDelivered{0};
  std::atomic<uint64_t> m_nFastRefused{0};
  bool m_fastPathOffered = false;
  uint32_t m_nextChannel = 1;
  std::map<uint32_t, Channel*> m_channels;
  CPort100Logger m_logger;
};

}  // namespace mxrt
