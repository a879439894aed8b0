// Notification methods at work: the calls a watch makes for its samples, and the
// single notification that the runtime asks for when samples go to the hook.
#include <cstring>

#include "module/messaging/hop_addr.h"
#include "watchserver/lnk_method_call.h"
#include "watchserver/lnk_notifications.h"
#include "watchserver/lnk_notify_methods.h"
#include "watchserver/lnk_watch_server.h"

namespace {
// The entry at the end of a chain.
LnkDynSymbolArrayEntry* Last(LnkDynSymbolArrayEntry* e) {
  while (e->pDeRef != nullptr) e = e->pDeRef;
  return e;
}

// Message of one method notification: header, stream length, one stamp, one sample.
constexpr uint32_t kMethodNoteSample = LnkNoteBuf::FirstStamp + LnkNoteBuf::StampHead;  // 52
constexpr uint32_t kMethodNoteData = kMethodNoteSample + LnkNoteBuf::SampleHead;        // 60
}  // namespace

uint32_t CLnkWatchServerR0::NotifyCompareSize(uint32_t handle, bool* isNotify, bool* hooked) {
  *isNotify = false;
  if (hooked != nullptr) *hooked = false;
  CLnkSymbolData* table = AcquireSymbolData();
  if (table == nullptr) return 0;
  uint32_t size = 0;
  table->Pools().Lock();
  LnkDynSymbolArrayEntry* entry = nullptr;
  if (ResolveDynHandle(table, handle, &entry) == LnkErr::None && entry != nullptr) {
    const LnkDynSymbolArrayEntry* last = Last(entry);
    if ((last->flags & LnkDynFlag::NotifyMethods) != 0 && last->notify != nullptr) {
      *isNotify = true;
      if (hooked != nullptr) *hooked = (last->flags & LnkDynFlag::NotifyHook) != 0;
      if (last->notify->second != nullptr) size = LnkMethodView{last->notify->second}.ReturnSize();
    }
  }
  table->Pools().Unlock();
  table->Release();
  return size;
}

LnkError CLnkWatchServerR0::CallNotifyMethod(uint32_t handle, bool second, uint32_t* length, uint8_t* out) {
  CLnkSymbolData* table = AcquireSymbolData();
  if (table == nullptr) return LnkErr::InvalidState;
  table->Pools().Lock();
  LnkDynSymbolArrayEntry* entry = nullptr;
  LnkError error = ResolveDynHandle(table, handle, &entry);
  LnkDynSymbolArrayEntry* last = error == LnkErr::None ? Last(entry) : nullptr;
  if (error == LnkErr::None && ((last->flags & LnkDynFlag::NotifyMethods) == 0 || last->notify == nullptr))
    error = LnkErr::NotAccessor;
  if (error == LnkErr::None) {
    const LnkNotifyMethods* record = last->notify;
    const uint8_t* method = second ? record->second : record->first;
    if (method == nullptr) {
      error = LnkErr::InvalidParam;
    } else {
      uint8_t* place = nullptr;
      error = AccessorPlace(entry, &place);
      if (error == LnkErr::None)
        error = second ? InvokeAccessor(last, place, method, record->SecondArgs(), record->secondArgLength, length, out)
                       : InvokeAccessor(last, place, method, record->FirstArgs(), record->firstArgLength, length, out);
    }
  }
  table->Pools().Unlock();
  table->Release();
  if (error != LnkErr::None) *length = 0;
  return error;
}

uint32_t CLnkWatchServerR0::SendMethodNotification(const HopAddr& target, uint32_t notificationHandle,
                                                   uint32_t maxSize, int64_t time, uint32_t dynHandle) {
  // Only entries whose samples go to the hook are sent here.
  CLnkSymbolData* table = AcquireSymbolData();
  if (table == nullptr) return 1;
  table->Pools().Lock();
  LnkDynSymbolArrayEntry* entry = nullptr;
  bool hooked = false;
  if (ResolveDynHandle(table, dynHandle, &entry) == LnkErr::None && entry != nullptr) {
    const LnkDynSymbolArrayEntry* last = Last(entry);
    constexpr uint32_t kBoth = LnkDynFlag::NotifyMethods | LnkDynFlag::NotifyHook;
    hooked = (last->flags & kBoth) == kBoth && last->notify != nullptr;
  }
  table->Pools().Unlock();
  table->Release();
  if (!hooked) return 1;

  const uint64_t bytes = uint64_t(maxSize) + kMethodNoteData;
  if (bytes > UINT32_MAX) return 1;
  uint8_t* b = AllocCmdData(static_cast<uint32_t>(bytes));
  if (b == nullptr) return 1;
  HopCmd_Init(b, target, OwnRoutingAddress(), LnkCmd::DeviceNotification, kHopFlagLnkCommand, 0, 0, 1);
  HopPutU32(b + LnkNoteBuf::StampCount, 1);
  HopPutU64(b + LnkNoteBuf::FirstStamp, static_cast<uint64_t>(time));
  HopPutU32(b + LnkNoteBuf::FirstStamp + 8, 1);
  HopPutU32(b + kMethodNoteSample, notificationHandle);
  uint32_t length = maxSize;
  if (CallNotifyMethod(dynHandle, false, &length, b + kMethodNoteData) != LnkErr::None) {
    FreeCmdData(b);
    return 1;
  }
  HopPutU32(b + kMethodNoteSample + 4, length);
  HopPutU32(b + LnkNoteBuf::StreamLength, length + 24);
  HopPutU32(b + 20, length + 28);
  MxIgnore(SendCommandBlock(b, length + kMethodNoteData), "the device's confirmation decides on a delivery");
  return 0;
}
