// The 32-byte notification attributes of an add-notification request, as a client
// writes them (the watch server only reads them: LnkNotificationAttrib::Load).
#pragma once
#include <cstdint>

#include "module/messaging/hop_addr.h"
#include "watchserver/lnk_notifications.h"

namespace dztest {
inline void StoreAttrib(const LnkNotificationAttrib& a, uint8_t* wire) {
  HopPutU32(wire, a.cbLength);
  HopPutU32(wire + 4, a.nTransMode);
  HopPutU32(wire + 8, a.nMaxDelay);
  HopPutU32(wire + 12, a.nCycleTime);
  HopPutU64(wire + 16, a.nCmpMax);
  HopPutU64(wire + 24, a.nCmpMin);
}
}  // namespace dztest
