// Notification methods at work: the calls a watch makes for its samples.
#include "watchserver/lnk_method_call.h"
#include "watchserver/lnk_notify_methods.h"
#include "watchserver/lnk_watch_server.h"

namespace {
// The entry at the end of a chain.
LnkDynSymbolArrayEntry* Last(LnkDynSymbolArrayEntry* e) {
  while (e->pDeRef != nullptr) e = e->pDeRef;
  // The chain is followed through pDeRef until a link has none; e must not be null, which both
  // callers ensure by resolving the handle first.
  return e;
}
}  // namespace

// Returns the second method's return size, or 0 when there is no table, the handle does not
// resolve, the chain's last link carries no method record, or only one method is named. *isNotify
// is true only when the last link has the NotifyMethods flag and a record. The pools stay locked
// while the record is read.
uint32_t CLnkWatchServerR0::NotifyCompareSize(uint32_t handle, bool* isNotify) {
  *isNotify = false;
  CLnkSymbolData* table = AcquireSymbolData();
  if (table == nullptr) return 0;
  uint32_t size = 0;
  table->Pools().Lock();
  LnkDynSymbolArrayEntry* entry = nullptr;
  if (ResolveDynHandle(table, handle, &entry) == LnkErr::None && entry != nullptr) {
    const LnkDynSymbolArrayEntry* last = Last(entry);
    if ((last->flags & LnkDynFlag::NotifyMethods) != 0 && last->notify != nullptr) {
      *isNotify = true;
      if (last->notify->second != nullptr) size = LnkMethodView{last->notify->second}.ReturnSize();
    }
  }
  table->Pools().Unlock();
  table->Release();
  return size;
}

// Runs the first or second notification method of the handle's chain and returns the result in
// out. Errors: InvalidState without a table, NotAccessor when the last link has no method record,
// InvalidParam when the chosen method is absent.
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
      // The place comes from the outer entry, while the method and its argument bytes come from
      // the chain's last link.
      error = AccessorPlace(entry, &place);
      if (error == LnkErr::None)
        error = second ? InvokeAccessor(last, place, method, record->SecondArgs(), record->secondArgLength, length, out)
                       : InvokeAccessor(last, place, method, record->FirstArgs(), record->firstArgLength, length, out);
    }
  }
  table->Pools().Unlock();
  table->Release();
  // On any failure *length is forced to 0, so a caller never takes a failed call's bytes as a
  // sample.
  if (error != LnkErr::None) *length = 0;
  return error;
}
