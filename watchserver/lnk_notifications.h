// Device notifications: per notification context a list of watch clients (one per
// requesting routing address), each with its watches and one preallocated
// device-notification command. A sampling pass lets every watch decide by its
// transmission mode whether it yields a sample, packs the samples into stamps and
// sends the command whenever it fills up or a watch's maximum delay ran out.
#pragma once
#include <atomic>
#include <cstdint>

#include "module/base/mx_spin_lock.h"
#include "module/base/mx_thread_word.h"
#include "module/messaging/hop_addr.h"
#include "runtime/mx_time_levels.h"
#include "watchserver/lnk_ptr_array.h"

class CLnkWatchServerR0;
class CLnkWatchClient;

// Keeps a sampling pass (the task that serves a context) and the add, delete and
// confirmation callbacks (the device's messaging) from running at the same time. The
// thread that holds it may take it again: a notification that the router answers at
// once comes back as a confirmation inside the pass that sent it.
class CLnkNotifyLock {
 public:
  void Lock() {
    const void* self = ThreadTag();
    if (m_owner.load(std::memory_order_relaxed) == self) {
      ++m_depth;
      return;
    }
    m_lock.Lock();
    m_owner.store(self, std::memory_order_relaxed);
    m_depth = 1;
  }
  void Unlock() {
    if (--m_depth != 0) return;
    m_owner.store(nullptr, std::memory_order_relaxed);
    m_lock.Unlock();
  }

 private:
  static const void* ThreadTag() {
    static MX_THREAD_WORD char tag;
    return &tag;
  }
  CMxSpinLock m_lock;
  std::atomic<const void*> m_owner{nullptr};
  uint32_t m_depth = 0;
};

class CLnkNotifyGuard {
 public:
  explicit CLnkNotifyGuard(CLnkNotifyLock& lock) : m_lock(lock) { m_lock.Lock(); }
  ~CLnkNotifyGuard() { m_lock.Unlock(); }
  CLnkNotifyGuard(const CLnkNotifyGuard&) = delete;
  CLnkNotifyGuard& operator=(const CLnkNotifyGuard&) = delete;

 private:
  CLnkNotifyLock& m_lock;
};

namespace LnkErrNote {
constexpr LnkError NotificationNotFound = LnkError::FromNumber(0x714u);
// Confirmation result of a notification the target could not take yet.
constexpr uint32_t TargetBusy = 0x502;
}  // namespace LnkErrNote

// Attributes of an add-notification request (32 bytes on the wire).
struct LnkNotificationAttrib {
  uint32_t cbLength = 0;
  uint32_t nTransMode = 0;
  uint32_t nMaxDelay = 0;
  uint32_t nCycleTime = 0;
  uint64_t nCmpMax = 0;
  uint64_t nCmpMin = 0;
  static LnkNotificationAttrib Load(const uint8_t* wire);
};

namespace LnkTransMode {
constexpr uint32_t NoTrans = 0;
constexpr uint32_t ClientCycle = 1;
constexpr uint32_t ClientOnChange = 2;
constexpr uint32_t ServerCycle = 3;
constexpr uint32_t ServerOnChange = 4;
constexpr uint32_t EveryCall = 5;
constexpr uint32_t EveryCallOnChange = 6;
constexpr uint32_t Client1Req = 10;
constexpr uint32_t CyclicFirst = 16;
constexpr uint32_t CyclicLast = 31;
// The name of a mode in the system's mode table, null for a mode without one.
// Kept because the system's mode table names the modes; nothing in the module reads the names.
const char* Name(uint32_t mode);
}  // namespace LnkTransMode

// Flag word of the samplers and of a sampling pass.
namespace LnkSampleFlag {
constexpr uint32_t Written = 0x1;
constexpr uint32_t DelayOver = 0x2;
constexpr uint32_t ReadError = 0x3;  // with size 0
constexpr uint32_t WatchRemoved = 0x10;
}  // namespace LnkSampleFlag

// Device-notification command in the client's buffer.
namespace LnkNoteBuf {
constexpr uint32_t StreamLength = 32;
constexpr uint32_t StampCount = 36;
constexpr uint32_t FirstStamp = 40;
constexpr uint32_t StampHead = 12;   // u64 time, u32 sample count
constexpr uint32_t SampleHead = 8;   // u32 handle, u32 size
constexpr uint32_t Overhead = 61;    // buffer bytes beyond the watch size
constexpr uint32_t StreamSlack = 25; // stream room beyond the watch size
}  // namespace LnkNoteBuf

class CLnkWatch {
 public:
  CLnkWatch() = default;
  CLnkWatch(CLnkWatch&& other) noexcept;
  CLnkWatch& operator=(CLnkWatch&&) = delete;
  ~CLnkWatch();

  // Sets the watch up; an error number (0 on success). m_cbLength holds the sample
  // size afterwards whatever the result.
  LnkError Init(uint32_t handle, uint32_t invokeId, uint32_t group, uint32_t offset,
                const LnkNotificationAttrib& attrib, CLnkWatchServerR0* server, CLnkWatchClient* client,
                uint32_t dynHandle, int64_t now);
  void ReleaseDynEntry();
  // Forgets the dynamic symbol without releasing it (the caller's reference again).
  void DetachDynEntry() { m_hDynEntry = 0; }
  // Flag word: bit 0 a sample of *size bytes was written, bit 1 the maximum delay
  // ran out, 3 with size 0 a read error. Sub-pass k of count (0 <= k < count): a watch
  // without oversampling samples in sub-pass 0 only; an oversampled one (a per-element
  // selection of F elements) gives element F * k / count whenever that is whole.
  uint32_t Sample(int64_t now, uint32_t* size, uint8_t* data, uint32_t k = 0, uint32_t count = 1);
  uint32_t SampleByMode(int64_t now, uint32_t* size, uint8_t* data);
  uint32_t SampleCyclic(int64_t now, uint32_t* size, uint8_t* data);
  uint32_t SampleEveryCall(int64_t now, uint32_t* size, uint8_t* data);
  uint32_t SampleOnChange(int64_t now, uint32_t* size, uint8_t* data);

  bool IsFree() const { return (m_hNotification & 0x80000000u) != 0; }
  // A watch whose set-up failed keeps its place but is never sampled.
  bool IsActive() const { return !IsFree() && m_bReady; }
  void Reset();
  uint32_t GetHandle() const { return m_hNotification; }
  uint32_t GetLength() const { return m_cbLength; }
  uint32_t AddDelayFactor(uint32_t n);
  int64_t GetLastTime() const { return m_nLastTime; }
  void SetLastTime(int64_t t) { m_nLastTime = t; }
  int64_t GetStartTime() const { return m_nStartTime; }
  void SetStartTime(int64_t t) { m_nStartTime = t; }
  uint32_t GetMaxDelay() const { return m_nMaxDelay; }
  uint32_t GetCycleTime() const { return m_nCycleTime; }
  uint32_t GetDelayFactor() const { return m_nDelayFactor; }
  uint32_t GetOvFactor() const { return m_ovFactor; }

 private:
  friend class LnkStateWalker;
  // Delay rule shared by the samplers: bit 1 when the window ran out.
  uint32_t DelayOver(int64_t now);
  uint32_t Read(uint32_t* size, uint8_t* data);
  // The sample of a watch on notification methods: the first method's result.
  uint32_t CallFirst(uint32_t* size, uint8_t* data);
  LnkError InitNotifyCompare(uint32_t dynHandle, int64_t now);
  uint32_t SampleOversampled(int64_t now, uint32_t* size, uint8_t* data, uint32_t k, uint32_t count);
  // The array memory of an oversampled watch for this pass; false when the entry's
  // size does not hold F samples (the pointer is then dropped).
  bool FetchOvData();

  uint32_t m_hNotification = 0xFFFFFFFFu;
  uint32_t m_lnkTransMode = 0;
  uint32_t m_nLnkDataType = 0;
  uint32_t m_cbLength = 0;
  uint32_t m_nInvokeId = 0;
  uint32_t m_nCycleTime = 0;
  uint32_t m_nCountDelayCycles = 0;
  uint32_t m_nDelayFactor = 0;
  int64_t m_nLastTime = 0;
  uint32_t m_nMaxDelay = 0;
  int64_t m_nStartTime = 0;
  uint32_t m_nIndexGroup = 0;
  uint32_t m_nIndexOffset = 0;
  uint8_t* m_pCmpData = nullptr;
  uint64_t m_nCmpMax = 0;
  uint64_t m_nCmpMin = 0;
  uint8_t m_bDirty = 0;
  bool m_bReady = false;
  CLnkWatchServerR0* m_pServer = nullptr;
  CLnkWatchClient* m_pClient = nullptr;
  uint32_t m_ovFactor = 0;
  uint32_t m_ovOffset = 0;
  int32_t m_ovStartBit = -1;
  const uint8_t* m_pOvData = nullptr;  // fetched in sub-pass 0 of each due pass
  bool m_bOvBits = false;
  // A part of each element ("a[T].x"): its bytes, or with m_ovPartBits its bits, at
  // the same place in every element.
  bool m_bOvPart = false;
  bool m_ovPartBits = false;
  uint32_t m_ovPartSize = 0;
  // Notification methods: the first gives the sample, the second's result (of
  // m_cbCompare bytes, kept in both halves of the compare buffer) tells a change.
  bool m_bNotify = false;
  uint32_t m_cbCompare = 0;
  uint32_t m_hDynEntry = 0;
};

// The watches of one client, stored contiguously (see CLnkInPlaceArray).
using CLnkWatchArray = CLnkInPlaceArray<CLnkWatch>;

// Most sub-passes of one sampling pass: the least common multiple of a client's
// oversampling factors may not grow past it (an add that would is refused).
constexpr uint32_t kLnkMaxSubPasses = 4096;

class CLnkWatchClient {
 public:
  // A client with a buffer for watchSize sample bytes; null when the size would not
  // fit a command or memory runs out.
  static CLnkWatchClient* Create(CLnkWatchServerR0* server, const HopAddr& address, uint32_t serverIndex,
                                 uint32_t watchSize);
  CLnkWatchClient() = default;  // through Create
  ~CLnkWatchClient();

  LnkError AddWatch(uint32_t handle, uint32_t invokeId, uint32_t group, uint32_t offset,
                    const LnkNotificationAttrib& attrib, uint32_t dynHandle, int64_t now);
  // The sampling pass; flag word (LnkSampleFlag).
  uint32_t SendNotifications(int64_t now);
  // 0: no watch with that handle; 4: removed; 8: removed and no watch left.
  uint32_t RemoveWatch(uint32_t handle);
  bool GrowBuffer(uint64_t size);
  // Stamps by the level's time of `source` from now on (a reference is taken; the
  // previous source is released); null stamps by the pass's time again.
  void SetTimestampSource(IMxTimeLevels* source, uint32_t level);
  uint32_t TimestampLevel() const { return m_pTimeSource != nullptr ? m_nTimeLevel : 0; }

  bool Is(const HopAddr& address, uint32_t serverIndex) const {
    return m_nServerIndex == serverIndex && HopAddr_Equal(address, m_hopClientAddr);
  }
  const HopAddr& Address() const { return m_hopClientAddr; }
  uint32_t WatchSize() const { return m_cbWatchSize; }
  int32_t WatchCount() const { return m_watches.GetSize(); }
  CLnkWatch* WatchAt(int32_t i) { return m_watches.GetAt(i); }
  int32_t IndexToSend() const { return m_nIndexToSend; }
  // A delivery failure reported while the client is in its own pass ends the client
  // only after the pass (the pass still holds it).
  bool InPass() const { return m_bInPass; }
  bool DropPending() const { return m_bDropPending; }
  void SetDropPending() { m_bDropPending = true; }

 private:
  friend class LnkStateWalker;
  // Sends the buffer as invoke id n and puts a fresh one in its place.
  void SendBuffer(uint32_t n, uint32_t streamLength);
  void WriteHeader(uint8_t* buffer) const;
  uint8_t* NewBuffer();

  HopAddr m_hopClientAddr{};
  CLnkWatchArray m_watches;
  uint8_t* m_pNoteBuf = nullptr;
  uint32_t m_nWritePos = 0;
  CLnkWatchServerR0* m_pServer = nullptr;
  int32_t m_nIndexToSend = -1;
  uint32_t m_cbWatchSize = 0;
  uint32_t m_cbNoteBufSize = 0;
  IMxTimeLevels* m_pTimeSource = nullptr;
  uint32_t m_nTimeLevel = 0;
  uint32_t m_nServerIndex = 0;
  bool m_bInPass = false;
  bool m_bDropPending = false;
  CMxSpinLock m_lock;
};

// One notification context: the clients whose watches it samples.
using CLnkWatchClientList = CLnkOwnedPtrArray<CLnkWatchClient>;
