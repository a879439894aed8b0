// Messaging side of every device object: the watch server tied to the object's
// routing port and log sink, command sending, capture of answers addressed to the
// internal sum-up address and the sum-up requests 0xF081..0xF086.
//
// The component-object side (IMxObject, states, parameters) is added by deriving
// from the component object as well; it calls MessagingOpen from its INIT to PREOP
// step and MessagingClose when it goes back to INIT.
#pragma once
#include <atomic>
#include <cstdint>

#include "module/messaging/hop_port.h"
#include "module/messaging/lnk_log.h"
#include "watchserver/lnk_watch_server.h"

// Port of the runtime's logger.
constexpr uint16_t kLnkLoggerPort = 100;

class CLnkWatchServerModule : public CLnkWatchServerR0 {
 public:
  CLnkWatchServerModule();
  ~CLnkWatchServerModule() override;

  // Opens the routing port through the object server's router (port chosen by the
  // router unless one was set); closes it again.
  MxResult MessagingOpen(IMxObjectServer* server);
  void MessagingClose();

  // A routed command for the object (the port's receive operation); takes the block.
  virtual void OnHopCommand(uint8_t* block);
  // Serves the sum-up groups 0xF081, 0xF082, 0xF084, 0xF085, 0xF086; false for any
  // other group.
  virtual bool OnSumUpRequest(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                              uint32_t readLength, uint32_t writeLength, const uint8_t* data);

  void LnkReadWriteInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                       uint32_t readLength, uint32_t writeLength, const uint8_t* data) override;

  MxResult LnkReadRes(const HopAddr& target, uint32_t invokeId, uint32_t result, uint32_t length,
                      const void* data) override;
  MxResult LnkReadWriteRes(const HopAddr& target, uint32_t invokeId, uint32_t result, uint32_t length,
                           const void* data) override;
  MxResult LnkAddDeviceNotificationRes(const HopAddr& target, uint32_t invokeId, uint32_t result,
                                       uint32_t handle) override;
  MxResult LnkDelDeviceNotificationRes(const HopAddr& target, uint32_t invokeId,
                                       uint32_t result) override;

  uint8_t* AllocCmdData(uint32_t size) override;
  void FreeCmdData(uint8_t* block) override;
  MxResult SendRequest(const HopAddr& target, uint32_t invokeId, uint16_t cmdId, uint32_t length,
                       const uint8_t* data) override;
  MxResult SendRequestFrom(const HopAddr& source, const HopAddr& target, uint32_t invokeId,
                           uint16_t cmdId, uint32_t length, const uint8_t* data) override;
  // Responses to the internal sum-up address are never sent (0x98110709).
  MxResult SendResponse(const HopAddr& target, uint32_t invokeId, uint16_t cmdId, uint32_t length,
                        const uint8_t* data) override;

  uint8_t* AllocResponseBuffer(uint32_t length, uint32_t result) override;
  MxResult SendResponseBuffer(bool readWrite, const HopAddr& target, uint32_t invokeId,
                              uint8_t* buffer) override;
  // Kept because the runtime's interface names them; nothing in the module calls them.
  uint8_t* NewReadResponse(uint32_t result, uint32_t length) { return AllocResponseBuffer(length, result); }
  MxResult SendReadResponse(bool readWrite, const HopAddr& target, uint32_t invokeId, uint8_t* block) {
    return SendResponseBuffer(readWrite, target, invokeId, block);
  }

  // A command block of size bytes, for SendCommand; null when none.
  // Kept because the runtime's interface names it; nothing in the module calls it.
  uint8_t* AllocMessage(uint32_t size);
  // Routes a complete command (header and data) and takes the buffer.
  MxResult SendCommand(uint8_t* buffer, uint32_t length);
  // Writes the own 8-byte routing address (wire form) and returns buffer.
  // Kept because the runtime's interface names it; nothing in the module calls it.
  uint8_t* GetOwnAddress(uint8_t* buffer) const;
  MxResult SendCommandBlock(uint8_t* block, uint32_t length) override {
    return SendCommand(block, length);
  }
  HopAddr OwnRoutingAddress() const override { return m_port.GetAddress(); }

  int64_t GetCurrentTime(int64_t* ticks) override;
  CLnkLogSink* GetLogSink() override { return &m_logSink; }
  // Sends a finished log block to the logger port of the local net id.
  MxResult SendLogMessage(uint8_t* block);
  // Source name written into log blocks (at most 16 characters are used).
  virtual const char* LogSourceName() const { return ""; }

  CHopPortR0& Port() { return m_port; }

  // Runtime services of the object server the port was opened through: the method
  // caller into task code and the time interface of client levels.
  IMxMethodCaller* AcquireMethodCaller() override;
  IMxBase* QueryLevelInterface() override;
  void* RuntimeObjectInterface(uint32_t objectId, const MxGuid& iid) override;

 private:
  class ModulePort final : public CHopPortR0 {
   public:
    explicit ModulePort(CLnkWatchServerModule* owner) : CHopPortR0(0, "", 4, 1), m_pOwner(owner) {}
    void OnHopCommand(uint8_t* block) override { m_pOwner->OnHopCommand(block); }
    void OnDeliveryRefused(uint32_t length, uint64_t announced) override {
      m_pOwner->LogRefusedDelivery(length, announced);
    }

   private:
    CLnkWatchServerModule* m_pOwner;
  };
  class ModuleLogSink final : public CLnkLogSink {
   public:
    explicit ModuleLogSink(CLnkWatchServerModule* owner) : m_pOwner(owner) {}
    MxResult SendLog(uint8_t* block) override { return m_pOwner->SendLogMessage(block); }

   private:
    CLnkWatchServerModule* m_pOwner;
  };

  // Logged the first time and then at every power of two, with the count.
  void LogRefusedDelivery(uint32_t length, uint64_t announced);

  MxResult SendBlock(const HopAddr* source, const HopAddr& target, uint32_t invokeId, uint16_t cmdId,
                     uint16_t flags, uint32_t length, const uint8_t* data);
  MxResult SendDataAnswer(uint16_t cmdId, const HopAddr& target, uint32_t invokeId, uint32_t result,
                          uint32_t length, const void* data);

  ModulePort m_port;
  ModuleLogSink m_logSink;
  std::atomic<uint32_t> m_nSubInvokeId{0};
  std::atomic<uint64_t> m_nRefusedDeliveries{0};
  IMxObjectServer* m_pObjectServer = nullptr;
  // Taken once from the object server and held until the port closes.
  std::atomic<IMxMethodCaller*> m_pMethodCaller{nullptr};
  void DropMethodCaller();
};
