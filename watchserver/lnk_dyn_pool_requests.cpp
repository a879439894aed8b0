// Release of dynamic handles and the growth of the dynamic symbol pools by memory
// that the runtime grants (read of index group 4 at port 1 of 127.0.0.1.1.1, invoke id
// 0xFE0000; given back by a write of its address when the table goes away).
#include <cstring>

#include "module/messaging/hop_addr.h"
#include "watchserver/lnk_watch_server.h"

namespace {
constexpr uint32_t kPoolInvokeId = 0xFE0000;
constexpr uint32_t kPoolGroup = 4;
constexpr uint8_t kPoolNet[6] = {127, 0, 0, 1, 1, 1};
constexpr uint16_t kPoolPort = 1;
// After a request that the runtime refused (or that could not be sent) the next one
// waits this long (100-ns units): asking at every entry taken would only repeat the
// refusal and its line.
constexpr int64_t kPoolRetryInterval = 60LL * 10000000LL;
}  // namespace

namespace {
// ReleaseHandleIn on a table that an online change replaced meanwhile.
constexpr LnkError kReplaced = LnkError::FromNumber(0xFFFFFFFFu);
}  // namespace

LnkError CLnkWatchServerR0::ReleaseHandle(uint32_t handle) {
  if ((handle & kLnkHandleDynamic) == 0) return LnkErr::None;  // static handles are not counted
  // The reference lives on in the table that replaced this one: release it there
  // (each further round means that one more online change has completed meanwhile).
  for (;;) {
    CLnkSymbolData* data = AcquireSymbolData();
    if (data == nullptr) return LnkErr::SymbolNoRecord;
    const LnkError error = ReleaseHandleIn(data, handle);
    data->Release();
    if (error != kReplaced) return error;
  }
}

LnkError CLnkWatchServerR0::ReleaseHandleIn(CLnkSymbolData* data, uint32_t handle) {
  if ((handle & kLnkHandleDynamic) == 0) return LnkErr::None;
  CLnkDynSymbolPools& pools = data->Pools();
  LnkError error = LnkErr::None;
  pools.Lock();
  if (data->Replaced()) {
    pools.Unlock();
    return kReplaced;
  }
  LnkDynSymbolArrayEntry* e = (handle >> 24) == data->Prefix() ? LnkGetDynSymbolArrayEntry(data, handle) : nullptr;
  // Inner links are released with their outer entry only; entries kept without a
  // symbol over an online change are released like any other.
  const bool outer = e != nullptr && (e->pSym != nullptr || (e->flags & (LnkDynFlag::Orphan | LnkDynFlag::Removed)) != 0);
  if (!outer || e->refCnt == 0 || e->handle != handle) {
    error = LnkErr::OffsetNotServed;
  } else {
    pools.NoteReference();
    --e->refCnt;
  }
  if (error == LnkErr::None && e->refCnt == 0) {
    // Out of its symbol's tree, then the entry and every inner link back to the pool.
    if (e->pSym != nullptr) LnkDynTreeRemove(&e->pSym->dynamicRoot, e);
    LnkDynSymbolArrayEntry* inner = e->pDeRef;
    pools.Free(e);
    while (inner != nullptr) {
      LnkDynSymbolArrayEntry* next = inner->pDeRef;
      pools.Free(inner);
      inner = next;
    }
  }
  pools.Unlock();
  return error;
}

void CLnkWatchServerR0::LnkIncreaseDynSymPool(CLnkSymbolData* data) {
  // The server lock and the pool lock are never held together here: an online change
  // holds the pool lock of the table it replaces while it takes the server lock.
  const int64_t now = GetCurrentTime(nullptr);
  {
    CMxSpinLockGuard guard(m_lock);
    if (m_bPoolRequestPending || data == nullptr || data != m_pSymData) return;
    if (m_bPoolRefused && now >= m_nPoolRefusedAt && now - m_nPoolRefusedAt < kPoolRetryInterval) return;
  }
  data->Pools().Lock();
  const bool slot = data->Pools().HasFreePoolSlot();
  const uint32_t total = data->Pools().Total();
  data->Pools().Unlock();
  if (!slot) {
    if (CLnkLogSink* log = GetLogSink())
      MxIgnore(LnkLogFmt(log, kLnkLogDetail, "CLnkWatchServerR0::LnkIncreaseDynSymPool no pool available"),
               "nowhere else to log to");
    return;
  }
  {
    CMxSpinLockGuard guard(m_lock);
    if (m_bPoolRequestPending || data != m_pSymData) return;
    m_bPoolRequestPending = true;
  }
  uint64_t count = total == 0 ? 256 : 4ull * total;
  if (count > 0x800000ull - total) count = 0x800000ull - total;
  if (count == 0) {
    CMxSpinLockGuard guard(m_lock);
    m_bPoolRequestPending = false;
    return;
  }
  if (CLnkLogSink* log = GetLogSink())
    MxIgnore(LnkLogFmt(log, kLnkLogInfo, "CLnkWatchServerR0::LnkIncreaseDynSymPool Req nNewDynSymbols(%d)",
                       static_cast<int>(count)),
             "nowhere else to log to");
  const HopAddr to = HopAddr_Make(kPoolNet, kPoolPort);
  if (MxFailed(LnkReadReq(to, kPoolInvokeId, kPoolGroup, static_cast<uint32_t>(count * kLnkDynPoolBytesPerEntry), 12))) {
    CMxSpinLockGuard guard(m_lock);
    m_bPoolRequestPending = false;
    m_bPoolRefused = true;
    m_nPoolRefusedAt = now;
  }
}

void CLnkWatchServerR0::LnkReadCon(const HopAddr& source, uint32_t invokeId, uint32_t result, uint32_t length,
                                   const uint8_t* data) {
  if (invokeId != kPoolInvokeId) {
    CLnkDeviceR0::LnkReadCon(source, invokeId, result, length, data);
    return;
  }
  // Only the 16-byte answer {address, size, 0} is taken; any other size is refused.
  bool taken = false;
  if (result == 0 && length == 16 && data != nullptr) {
    uint8_t* memory = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(HopGetU64(data)));
    const uint32_t bytes = HopGetU32(data + 8);
    if (CLnkLogSink* log = GetLogSink())
      MxIgnore(LnkLogFmt(log, kLnkLogInfo, "CLnkWatchServerR0::LnkIncreaseDynSymPool Con"), "nowhere else to log to");
    CLnkSymbolData* table = AcquireSymbolData();
    if (table != nullptr) {
      table->Pools().Lock();
      taken = table->Pools().AddPool(memory, bytes, table->Prefix());
      table->Pools().Unlock();
      table->Release();
    }
    if (!taken && memory != nullptr) GiveBackPoolMemory(this, memory);
  } else if (CLnkLogSink* log = GetLogSink()) {
    MxIgnore(
        LnkLogFmt(log, kLnkLogError, "CLnkWatchServerR0::LnkIncreaseDynSymPool Con Failed! Result(%d), cbLength(%d)",
                  static_cast<int>(result), static_cast<int>(length)),
        "nowhere else to log to");
  }
  const int64_t now = GetCurrentTime(nullptr);
  CMxSpinLockGuard guard(m_lock);
  m_bPoolRequestPending = false;
  m_bPoolRefused = !taken;
  m_nPoolRefusedAt = now;
}

void CLnkWatchServerR0::LnkWriteCon(const HopAddr& source, uint32_t invokeId, uint32_t result) {
  if (invokeId == kPoolInvokeId) return;  // a pool given back
  CLnkDeviceR0::LnkWriteCon(source, invokeId, result);
}

void CLnkWatchServerR0::GiveBackPoolMemory(void* server, uint8_t* memory) {
  uint8_t word[8];
  HopPutU64(word, reinterpret_cast<uintptr_t>(memory));
  MxIgnore(static_cast<CLnkWatchServerR0*>(server)->LnkWriteReq(HopAddr_Make(kPoolNet, kPoolPort), kPoolInvokeId,
                                                                kPoolGroup, 0, 8, word),
           "the pool frees what it still holds when it closes");
}
