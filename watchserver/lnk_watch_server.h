// Symbol service of the device-messaging protocol: every device object answers the
// reserved index groups 0xF003..0xF0A0 itself; other groups go to the device's own
// handlers (the device base's defaults answer 0x701).
#pragma once
#include <cstdint>

#include "module/base/mx_spin_lock.h"
#include "module/messaging/lnk_device.h"
#include "module/messaging/lnk_log.h"
#include "watchserver/lnk_request_table.h"

namespace LnkGroup {
constexpr uint32_t SymbolFirst = 0xF003;
constexpr uint32_t SymbolLast = 0xF0A0;
constexpr uint32_t HandleByName = 0xF003;
constexpr uint32_t ValueByName = 0xF004;
constexpr uint32_t ValueByHandle = 0xF005;
constexpr uint32_t ReleaseHandle = 0xF006;
constexpr uint32_t InfoByName = 0xF007;
constexpr uint32_t SymbolVersion = 0xF008;
constexpr uint32_t EntryByName = 0xF009;
constexpr uint32_t SymbolUpload = 0xF00B;
constexpr uint32_t SymbolUploadInfo = 0xF00C;
constexpr uint32_t SymbolDownload = 0xF00D;
constexpr uint32_t DataTypeUpload = 0xF00E;
constexpr uint32_t UploadInfo2 = 0xF00F;
constexpr uint32_t DataTypeByName = 0xF011;
constexpr uint32_t AddressByHandle = 0xF012;
constexpr uint32_t SucceedA = 0xF013;
constexpr uint32_t RefusedA = 0xF014;
constexpr uint32_t SucceedB = 0xF015;
constexpr uint32_t RefusedB = 0xF016;
constexpr uint32_t ValueByHandleTyped = 0xF018;
constexpr uint32_t Incompatible = 0xF019;
constexpr uint32_t RefusedC = 0xF01A;
constexpr uint32_t RefusedD = 0xF01B;
constexpr uint32_t SymbolDownload2 = 0xF01C;
constexpr uint32_t BindHandle = 0xF01E;
constexpr uint32_t EntryByHandle = 0xF024;
constexpr uint32_t Json = 0xF070;
constexpr uint32_t SumUpRead = 0xF080;
constexpr uint32_t SumUpWrite = 0xF081;
constexpr uint32_t SumUpReadWrite = 0xF082;
constexpr uint32_t SumUpReadEx = 0xF083;
constexpr uint32_t SumUpReadEx2 = 0xF084;
constexpr uint32_t SumUpAddNotification = 0xF085;
constexpr uint32_t SumUpDelNotification = 0xF086;
constexpr uint32_t ClientLevel = 0xF088;
constexpr uint32_t WatchClientAccept = 0xF090;
constexpr uint32_t WatchClientList = 0xF091;
constexpr uint32_t AccessInfo = 0xF0A0;
}  // namespace LnkGroup

// Registry value of the least watch size of notification clients.
constexpr const char kLnkRegKeySystem[] = "SOFTWARE\\Halvorin\\Morlane3\\System";
constexpr const char kLnkRegMinWatchSize[] = "MinLnkWatchSize";
constexpr uint32_t kLnkMinWatchSizeFloor = 4096;

// Largest answer data a sum-up request may ask for: the requester declares the read
// lengths, so the answer block is bounded before it is allocated (larger: 0x705).
constexpr uint32_t kLnkMaxSumUpAnswerLength = 4u * 1024u * 1024u;

// Offsets in a response buffer (the answer command itself).
constexpr uint32_t kLnkResBufResult = 32;
constexpr uint32_t kLnkResBufLength = 36;
constexpr uint32_t kLnkResBufData = 40;

class CLnkWatchServerR0 : public CLnkDeviceR0 {
 public:
  CLnkWatchServerR0();
  ~CLnkWatchServerR0() override;

  void LnkWriteInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset, uint32_t length,
                   const uint8_t* data) override;
  void LnkReadInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                  uint32_t length) override;
  void LnkReadWriteInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                       uint32_t readLength, uint32_t writeLength, const uint8_t* data) override;
  void LnkAddDeviceNotificationInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                                   const uint8_t* attrib) override;

  // Answers addressed to the internal sum-up address complete the pending request.
  MxResult LnkWriteRes(const HopAddr& target, uint32_t invokeId, uint32_t result) override;
  MxResult LnkReadRes(const HopAddr& target, uint32_t invokeId, uint32_t result, uint32_t length,
                      const void* data) override;
  MxResult LnkReadWriteRes(const HopAddr& target, uint32_t invokeId, uint32_t result, uint32_t length,
                           const void* data) override;

  MxResult CompletePendingRequest(uint32_t invokeId, uint32_t result, uint32_t length, const void* data);

  // A block laid out as the answer command: cleared 32-byte header, result, length,
  // then room for length bytes; null when the size does not fit or memory runs out.
  virtual uint8_t* AllocResponseBuffer(uint32_t length, uint32_t result);
  // Answers with the buffer (read-write or read response) and takes it; a non-zero
  // result word answers length 0.
  virtual MxResult SendResponseBuffer(bool readWrite, const HopAddr& target, uint32_t invokeId, uint8_t* buffer);

  // Value of a symbol or process area by group and offset: *length in is the room,
  // out the bytes read. No symbol store yet: 0x98110710.
  virtual MxResult ReadSymbolValue(uint32_t group, uint32_t offset, uint32_t* length, uint8_t* destination);
  virtual bool SymbolsLoaded() const { return m_pSymData != nullptr; }

  virtual int64_t GetCurrentTime(int64_t* ticks);
  virtual CLnkLogSink* GetLogSink() { return nullptr; }

  uint32_t MinWatchSize() const { return m_nMinWatchSize; }
  uint8_t SymbolVersion() const { return m_nSymVersion; }
  CLnkRequestTable& RequestTable() { return m_requests; }

 protected:
  static bool IsSymbolGroup(uint32_t group) { return group >= LnkGroup::SymbolFirst && group <= LnkGroup::SymbolLast; }
  void SumUpRead(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset, uint32_t readLength,
                 uint32_t writeLength, const uint8_t* data);

  uint32_t m_nReserved = 0;
  uint8_t m_nSymVersion = 0;
  void* m_pSymData = nullptr;
  CLnkRequestTable m_requests;
  uint32_t m_nGlobalLevel = 0;
  CMxSpinLock m_lock;
  uint32_t m_nLastNotificationHandle = 1;
  void* m_pparrWatchClients = nullptr;
  uint32_t m_nContextCount = 0;
  uint32_t m_nCycleTime = 0;
  uint32_t m_nMinWatchSize = kLnkMinWatchSizeFloor;
  uint32_t m_nRestoreCount = 0;
  uint8_t m_bDirectAnswer = 0;
  uint32_t m_nContextId = 0xFFFFFFFFu;
};
