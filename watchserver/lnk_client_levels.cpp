// Index group 0xF088: levels of requesting clients and the global level, and the
// device's time with an offset.
#include "module/messaging/hop_addr.h"
#include "watchserver/lnk_watch_server.h"

namespace {
uint64_t KeyOf(const HopAddr& address) {
  uint8_t wire[8];
  HopAddr_Store(address, wire);
  return HopGetU64(wire);
}
}  // namespace

bool CLnkWatchServerR0::ClientLevelRead(const HopAddr& source, uint32_t invokeId, uint32_t offset,
                                        uint32_t readLength, LnkError* error) {
  // The offset carries both the request and the level: its low byte is n and the bits above it
  // select the kind, so offset 0x0402 reads as kind 4 with n 2.
  const uint32_t n = offset & 0xFF;
  const uint32_t kind = offset >> 8;
  uint8_t answer[8];
  uint32_t length;
  switch (kind) {
    case 0x00: {
      uint32_t level = 0;
      // Get leaves level untouched when the requester has no entry, so an unknown client reads
      // level 0.
      m_clients.Get(KeyOf(source), &level);
      HopPutU32(answer, level);
      length = 4;
      break;
    }
    case 0x02: {
      if (n > 3) {
        *error = LnkErr::OffsetNotServed;
        return false;
      }
      int64_t now = 0;
      GetCurrentTime(&now);
      HopPutU64(answer, static_cast<uint64_t>(now));  // no offset for n in this module
      length = 8;
      break;
    }
    case 0x04: {
      CMxSpinLockGuard guard(m_lock);
      HopPutU32(answer, m_nGlobalLevel);
      length = 4;
      break;
    }
    default:
      *error = LnkErr::OffsetNotServed;
      return false;
  }
  // The answer is built before the length check: a read shorter than 4 or 8 bytes fails with
  // SizeWrong, and a longer one gets only those bytes.
  if (readLength < length) {
    *error = LnkErr::SizeWrong;
    return false;
  }
  AnswerBytes(false, source, invokeId, answer, length);
  return true;
}

// The interface is taken out under the lock but released after the guard ends, so Release never
// runs with the spin lock held.
void CLnkWatchServerR0::DropLevelInterfaceIfUnused() {
  IMxBase* drop = nullptr;
  {
    CMxSpinLockGuard guard(m_lock);
    if (m_clients.Count() == 0 && m_nGlobalLevel == 0) {
      drop = m_pLevelInterface;
      m_pLevelInterface = nullptr;
    }
  }
  if (drop != nullptr) drop->Release();
}

// A level is written through the offset alone and the write must carry no data. Offset 0x0003
// stores level 3 for the requester, 0x0402 sets the global level to 2, and n above 3 is refused.
LnkError CLnkWatchServerR0::ClientLevelWrite(const HopAddr& source, uint32_t offset, uint32_t length) {
  const uint32_t n = offset & 0xFF;
  const uint32_t kind = offset >> 8;
  if (length != 0) return LnkErr::SizeWrong;
  if ((kind != 0x00 && kind != 0x04) || n > 3) return LnkErr::OffsetNotServed;
  if (n != 0) {
    // The runtime's interface is taken before a non-zero level is stored.
    bool have;
    {
      CMxSpinLockGuard guard(m_lock);
      have = m_pLevelInterface != nullptr;
    }
    // QueryLevelInterface runs outside the lock. If another writer stored an interface meanwhile,
    // the second one is released so only one is kept.
    if (!have) {
      IMxBase* itf = QueryLevelInterface();
      if (itf == nullptr) return LnkErr::InterfaceNotSupported;
      IMxBase* extra = nullptr;
      {
        CMxSpinLockGuard guard(m_lock);
        if (m_pLevelInterface == nullptr) {
          m_pLevelInterface = itf;
        } else {
          extra = itf;
        }
      }
      if (extra != nullptr) extra->Release();
    }
  }
  if (kind == 0x04) {
    {
      CMxSpinLockGuard guard(m_lock);
      m_nGlobalLevel = n;
    }
    if (n == 0) DropLevelInterfaceIfUnused();
    return LnkErr::None;
  }
  // Level 0 removes the requester's entry, and a requester that has none gets NotFound.
  if (n == 0) {
    if (!m_clients.Remove(KeyOf(source))) return LnkErr::NotFound;
    DropLevelInterfaceIfUnused();
    return LnkErr::None;
  }
  // The interface may have been taken just for this write, so it is dropped again if no level
  // still needs it.
  if (!m_clients.Set(KeyOf(source), n)) {
    DropLevelInterfaceIfUnused();
    return LnkErr::NoMemory;
  }
  return LnkErr::None;
}
