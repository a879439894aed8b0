// One watch of a notification client: set-up and the samplers of the transmission
// modes.
#include <cstring>

#include "module/base/mx_alloc.h"
#include "watchserver/lnk_notifications.h"
#include "watchserver/lnk_symbol_values.h"
#include "watchserver/lnk_watch_server.h"

// Each field is read at a fixed offset of the wire block: four 32-bit words at 0, 4, 8 and 12,
// then the two 64-bit compare bounds at 16 and 24. The block must therefore hold at least 32
// bytes.
LnkNotificationAttrib LnkNotificationAttrib::Load(const uint8_t* wire) {
  LnkNotificationAttrib a;
  a.cbLength = HopGetU32(wire);
  a.nTransMode = HopGetU32(wire + 4);
  a.nMaxDelay = HopGetU32(wire + 8);
  a.nCycleTime = HopGetU32(wire + 12);
  a.nCmpMax = HopGetU64(wire + 16);
  a.nCmpMin = HopGetU64(wire + 24);
  return a;
}

// Any value that is not one of these six modes gives null, so callers must check the result before
// they use it as text.
const char* LnkTransMode::Name(uint32_t mode) {
  switch (mode) {
    case NoTrans: return "NOTRANS";
    case ClientCycle: return "CLIENTCYCLE";
    case ClientOnChange: return "CLIENTONCHANGE";
    case ServerCycle: return "SERVERCYCLE";
    case ServerOnChange: return "SERVERONCHANGE";
    case Client1Req: return "CLIENT1REQ";
    default: return nullptr;
  }
}

// The move is a byte copy of the whole object. Afterwards the source loses its comparison buffer
// and dynamic handle, and is marked free with handle 0xFFFFFFFF. Its destructor then frees only
// null, and a ReleaseDynEntry on it gives nothing back.
CLnkWatch::CLnkWatch(CLnkWatch&& o) noexcept {
  std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(CLnkWatch));
  o.m_pCmpData = nullptr;
  o.m_hDynEntry = 0;
  o.m_hNotification = 0xFFFFFFFFu;
}

// Destruction only resets. It does not give back the dynamic handle, so the owner calls
// ReleaseDynEntry before it removes a watch.
CLnkWatch::~CLnkWatch() { Reset(); }

// Marks the watch free with notification handle 0xFFFFFFFF and not ready, and frees the comparison
// buffer. Nulling the buffer pointer makes a second Reset harmless.
void CLnkWatch::Reset() {
  m_hNotification = 0xFFFFFFFFu;
  m_bReady = false;
  ModuleMemFree(m_pCmpData);
  m_pCmpData = nullptr;
}

// Gives the server's reference back at most once. Clearing the handle to 0 afterwards makes a
// repeated call do nothing.
void CLnkWatch::ReleaseDynEntry() {
  if (m_hDynEntry != 0 && m_pServer != nullptr)
    MxIgnore(m_pServer->ReleaseHandle(m_hDynEntry),
             "a handle already gone leaves nothing to undo");
  m_hDynEntry = 0;
}

uint32_t CLnkWatch::AddDelayFactor(uint32_t n) {
  // Saturates: the factor multiplies the delay in 64 bits, it must not wrap to 0.
  m_nDelayFactor = n > UINT32_MAX - m_nDelayFactor ? UINT32_MAX : m_nDelayFactor + n;
  // For example, a factor of 0xFFFFFFF0 plus 0x20 stays at 0xFFFFFFFF instead of wrapping to 0x10.
  return m_nDelayFactor;
}

// On entry *size is the room in data. A failed read reports an empty sample with the read-error
// flag. A longer read is cut to the watch length so the caller never sends more than it reserved.
uint32_t CLnkWatch::Read(uint32_t* size, uint8_t* data) {
  MxResult r = m_pServer->ReadSymbolValue(m_nIndexGroup, m_nIndexOffset, size, data);
  if (MxFailed(r)) {
    *size = 0;
    return LnkSampleFlag::ReadError;
  }
  if (*size > m_cbLength) *size = m_cbLength;
  return 0;
}

// Calls the first notify method of the dynamic entry (the false argument) into data. It uses the
// same error and length rules as Read.
uint32_t CLnkWatch::CallFirst(uint32_t* size, uint8_t* data) {
  if (m_pServer->CallNotifyMethod(m_hDynEntry, false, size, data) != LnkErr::None) {
    *size = 0;
    return LnkSampleFlag::ReadError;
  }
  if (*size > m_cbLength) *size = m_cbLength;
  return 0;
}

// The buffer has two halves of m_cbCompare bytes: the last result of the second method, then room
// for a fresh one. The caller must have set m_cbCompare before this call.
LnkError CLnkWatch::InitNotifyCompare(uint32_t dynHandle, int64_t now) {
  // The second method's result is the value watched for changes.
  if (m_cbCompare == 0) return LnkErr::InvalidParam;
  // Doubling is done in 64 bits, so it cannot wrap. A compare size of 0x80000000 gives 0x100000000
  // and is refused as NoMemory.
  const uint64_t bytes = 2 * uint64_t(m_cbCompare);
  if (bytes > UINT32_MAX) return LnkErr::NoMemory;
  m_pCmpData = static_cast<uint8_t*>(ModuleMemAlloc(static_cast<size_t>(bytes)));
  if (m_pCmpData == nullptr) return LnkErr::NoMemory;
  std::memset(m_pCmpData, 0xFF, m_cbCompare);
  std::memset(m_pCmpData + m_cbCompare, 0, m_cbCompare);
  uint32_t got = m_cbCompare;
  if (LnkError e = m_pServer->CallNotifyMethod(dynHandle, true, &got, m_pCmpData); e != LnkErr::None) return e;
  // The inverted result differs from the next one, so the first pass reports.
  for (uint32_t i = 0; i < m_cbCompare; ++i) m_pCmpData[i] = static_cast<uint8_t>(~m_pCmpData[i]);
  // Moving the window start back by the maximum delay makes the first DelayOver fire at once. For
  // example, now 1000 and delay 300 give start 700, and elapsed 300 is at least the window of 300.
  m_nStartTime = now - int64_t(m_nMaxDelay);
  m_bDirty = 1;
  return LnkErr::None;
}

// The fields are set before any server call. m_cbLength stays 0 until the end, and m_bReady is
// true only when every step succeeded. On failure the dynamic handle is not kept, so the caller
// still owns that reference.
LnkError CLnkWatch::Init(uint32_t handle, uint32_t invokeId, uint32_t group, uint32_t offset,
                         const LnkNotificationAttrib& attrib, CLnkWatchServerR0* server, CLnkWatchClient* client,
                         uint32_t dynHandle, int64_t now) {
  m_hNotification = handle;
  m_nInvokeId = invokeId;
  m_nIndexGroup = group;
  m_nIndexOffset = offset;
  m_pServer = server;
  m_pClient = client;
  m_cbLength = 0;
  m_lnkTransMode = attrib.nTransMode;
  m_ovFactor = 0;
  m_ovOffset = 0;
  m_ovStartBit = -1;
  m_pOvData = nullptr;
  m_bNotify = false;
  m_cbCompare = 0;
  // Only dynamic handles have a notify compare size and a notify flag, both reported by the
  // server.
  if ((dynHandle & kLnkHandleDynamic) != 0) {
    m_cbCompare = server->NotifyCompareSize(dynHandle, &m_bNotify);
    // A per-element selection of an array is sampled element by element.
    if (CLnkSymbolData* data = server->AcquireSymbolData()) {
      // The resolved entry is read only while the pools are locked. Its selection values are
      // copied into the watch before the lock is dropped.
      data->Pools().Lock();
      LnkDynSymbolArrayEntry* e = nullptr;
      if (server->ResolveDynHandle(data, dynHandle, &e) == LnkErr::None && e != nullptr &&
          (e->flags & (LnkDynFlag::Accessor | LnkDynFlag::NotifyMethods)) == 0 && e->pDeRef == nullptr &&
          e->select.elementCount != 0) {
        // The element count becomes the oversampling factor, and the masked element size becomes
        // the stride between elements.
        m_ovFactor = e->select.elementCount;
        m_ovOffset = e->select.elementWord & kLnkElementSizeMask;
      }
      data->Pools().Unlock();
      data->Release();
    }
  }
  const uint32_t serverCycle = server->GetCycleTime();
  const bool everyCall = m_lnkTransMode == LnkTransMode::EveryCall || m_lnkTransMode == LnkTransMode::EveryCallOnChange;
  // The every-call modes, and cycles no longer than the server's, sample on every pass. Longer
  // cycles lose half a server cycle so that a pass arriving slightly early still counts. For
  // example, a requested 10000 with a server cycle of 1000 gives 9500.
  if (everyCall || attrib.nCycleTime <= serverCycle) {
    m_nCycleTime = 0;
  } else {
    m_nCycleTime = attrib.nCycleTime - serverCycle / 2;
  }
  m_nMaxDelay = attrib.nMaxDelay;
  m_nDelayFactor = 1;
  m_nCmpMax = attrib.nCmpMax;
  m_nCmpMin = attrib.nCmpMin;
  m_bDirty = 0;
  m_nStartTime = now;
  m_nLastTime = now;

  LnkError error = LnkErr::None;
  const bool onChange =
      m_lnkTransMode == LnkTransMode::ServerOnChange || m_lnkTransMode == LnkTransMode::EveryCallOnChange;
  if (!onChange) {
    // With no length to copy, a zero-length read still checks that the group and offset can be
    // read, and its failure becomes the error.
    if (attrib.cbLength == 0) {
      uint32_t probe = 0;
      uint8_t none[1];
      MxResult r = server->ReadSymbolValue(group, offset, &probe, none);
      if (MxFailed(r)) error = MxLnkErrorOf(r);
    }
  } else if (m_bNotify) {
    error = InitNotifyCompare(dynHandle, now);
  } else {
    // At least one byte is allocated, because SampleOnChange treats a null comparison buffer as a
    // read error.
    m_pCmpData = static_cast<uint8_t*>(ModuleMemAlloc(attrib.cbLength != 0 ? attrib.cbLength : 1));
    if (m_pCmpData == nullptr) {
      error = LnkErr::NoMemory;
    } else {
      uint32_t got = attrib.cbLength;
      if (attrib.cbLength != 0) std::memset(m_pCmpData, 0, attrib.cbLength);
      MxResult r = server->ReadSymbolValue(group, offset, &got, m_pCmpData);
      if (MxFailed(r)) {
        error = MxLnkErrorOf(r);
      } else {
        // The inverted value differs from every value read, so the first pass reports.
        for (uint32_t i = 0; i < attrib.cbLength; ++i) m_pCmpData[i] = static_cast<uint8_t>(~m_pCmpData[i]);
        m_nStartTime = now - int64_t(m_nMaxDelay);
        m_bDirty = 1;
      }
    }
  }
  if (error == LnkErr::None && (dynHandle & kLnkHandleDynamic) != 0) m_hDynEntry = dynHandle;  // the caller's reference
  // The requested length is stored even on failure. Only m_bReady tells whether the watch may
  // sample.
  m_cbLength = attrib.cbLength;
  m_bReady = error == LnkErr::None;
  return error;
}

// The window is the maximum delay times the delay factor, computed in 64 bits. A clock that went
// back (now before start) never fires. For example, delay 100, factor 3 and start 0 fire at now
// 300 and restart the window there.
uint32_t CLnkWatch::DelayOver(int64_t now) {
  const uint64_t window = uint64_t(m_nMaxDelay) * m_nDelayFactor;
  const uint64_t elapsed = uint64_t(now) - uint64_t(m_nStartTime);
  if (now >= m_nStartTime && elapsed >= window) {
    m_nStartTime = now;
    return LnkSampleFlag::DelayOver;
  }
  return 0;
}

uint32_t CLnkWatch::SampleEveryCall(int64_t now, uint32_t* size, uint8_t* data) {
  // A time earlier than the last sample means the clock went back, so nothing is sampled and no
  // flag is set.
  if (now < m_nLastTime) return 0;
  if (data == nullptr) {
    *size = 0;
    return LnkSampleFlag::ReadError;
  }
  uint32_t flags = DelayOver(now);
  m_nLastTime = now;
  if (Read(size, data) != 0) return LnkSampleFlag::ReadError;
  return flags | (*size != 0 ? LnkSampleFlag::Written : 0);
}

uint32_t CLnkWatch::SampleCyclic(int64_t now, uint32_t* size, uint8_t* data) {
  if (now < m_nLastTime) return 0;
  if (data == nullptr) {
    *size = 0;
    return LnkSampleFlag::ReadError;
  }
  uint32_t flags = DelayOver(now);
  // The delay check runs before the cycle gate, so a watch that is not yet due can still report
  // that its delay is over.
  if (uint64_t(now) - uint64_t(m_nLastTime) < m_nCycleTime) {
    *size = 0;
    return flags;
  }
  m_nLastTime = now;
  if ((m_bNotify ? CallFirst(size, data) : Read(size, data)) != 0) return LnkSampleFlag::ReadError;
  return flags | (*size != 0 ? LnkSampleFlag::Written : 0);
}

uint32_t CLnkWatch::SampleOnChange(int64_t now, uint32_t* size, uint8_t* data) {
  if (now < m_nLastTime) return 0;
  if (data == nullptr || m_pCmpData == nullptr) {
    *size = 0;
    return LnkSampleFlag::ReadError;
  }
  uint32_t flags = 0;
  // The delay counts only while a change is unsent (dirty). An unchanged watch therefore never
  // forces a flush, and reporting the delay clears the mark.
  if (m_bDirty != 0 && DelayOver(now) != 0) {
    flags = LnkSampleFlag::DelayOver;
    m_bDirty = 0;
  }
  if (uint64_t(now) - uint64_t(m_nLastTime) < m_nCycleTime) {
    *size = 0;
    return flags;
  }
  m_nLastTime = now;
  if (m_bNotify) {
    // The second method's fresh result against the last one; a change sends the
    // first method's result.
    uint32_t got = m_cbCompare;
    uint8_t* fresh = m_pCmpData + m_cbCompare;
    if (m_pServer->CallNotifyMethod(m_hDynEntry, true, &got, fresh) != LnkErr::None) {
      *size = 0;
      return LnkSampleFlag::ReadError;
    }
    if (std::memcmp(fresh, m_pCmpData, m_cbCompare) == 0) {
      *size = 0;
      return flags;
    }
    std::memcpy(m_pCmpData, fresh, m_cbCompare);
    if (CallFirst(size, data) != 0) return LnkSampleFlag::ReadError;
    m_bDirty = 1;
    return flags | (*size != 0 ? LnkSampleFlag::Written : 0);
  }
  if (Read(size, data) != 0) return LnkSampleFlag::ReadError;
  // Only the bytes just read are compared. Read caps them at the watch length, which is also the
  // size of the comparison buffer.
  if (std::memcmp(data, m_pCmpData, *size) == 0) {
    *size = 0;
    return flags;
  }
  std::memcpy(m_pCmpData, data, *size);
  m_bDirty = 1;
  return flags | (*size != 0 ? LnkSampleFlag::Written : 0);
}

uint32_t CLnkWatch::SampleByMode(int64_t now, uint32_t* size, uint8_t* data) {
  if (!IsActive()) {
    *size = 0;
    return 0;
  }
  const uint32_t mode = m_lnkTransMode;
  // ServerCycle and the whole cyclic range share the cyclic sampler. Modes that no branch handles
  // give an empty sample with no flags.
  if (mode == LnkTransMode::ServerCycle || (mode >= LnkTransMode::CyclicFirst && mode <= LnkTransMode::CyclicLast))
    return SampleCyclic(now, size, data);
  if (mode == LnkTransMode::ServerOnChange || mode == LnkTransMode::EveryCallOnChange)
    return SampleOnChange(now, size, data);
  if (mode == LnkTransMode::EveryCall) return SampleEveryCall(now, size, data);
  *size = 0;
  return 0;
}

uint32_t CLnkWatch::Sample(int64_t now, uint32_t* size, uint8_t* data, uint32_t k, uint32_t count) {
  // A watch without an oversampling factor answers only sub-pass 0, so later sub-passes add
  // nothing for it.
  if (m_ovFactor != 0) return SampleOversampled(now, size, data, k, count);
  if (k != 0) {
    *size = 0;
    return 0;
  }
  return SampleByMode(now, size, data);
}

// Resolves the entry under the pool lock into a group, a byte offset and a byte span, and checks
// them against this watch. Only then does it ask for a direct pointer. A null m_pOvData means the
// sub-passes copy nothing.
bool CLnkWatch::FetchOvData() {
  m_pOvData = nullptr;
  CLnkSymbolData* data = m_pServer->AcquireSymbolData();
  if (data == nullptr) return false;
  uint32_t group = 0;
  uint64_t offset = 0, bytes = 0;
  bool ok = false;
  data->Pools().Lock();
  LnkDynSymbolArrayEntry* e = nullptr;
  if (m_pServer->ResolveDynHandle(data, m_hDynEntry, &e) == LnkErr::None && e != nullptr && e->pDeRef == nullptr) {
    group = e->iGroup;
    const bool bitEntry = (e->flags & LnkDynFlag::Bit) != 0;
    uint64_t bit = 0;
    offset = e->iOffs;
    if (bitEntry) {
      offset = LnkBitByteOffset(group, e->iOffs);
      bit = e->iOffs % 8;
    }
    m_bOvPart = (e->flags & LnkDynFlag::SelectedPart) != 0;
    m_bOvBits = !m_bOvPart && e->pDType != nullptr && (e->pDType->Flags() & LnkTypeFlag::BitType) != 0;
    const uint64_t stride = m_ovOffset;
    if (m_bOvPart) {
      // The part of element k lies k element strides behind the first one's.
      m_ovPartBits = bitEntry;
      m_ovPartSize = e->size;
      m_ovStartBit = int32_t(bit);
      // For example, a bit entry at bit 3 with F 4, stride 2 and a part of 5 bits spans
      // (3+48+5+7)/8 = 7 bytes. A byte entry with F 4, stride 6 and size 4 spans 22 bytes.
      const uint64_t span = bitEntry ? (bit + uint64_t(m_ovFactor - 1) * stride * 8 + e->size + 7) / 8
                                     : uint64_t(m_ovFactor - 1) * stride + e->size;
      bytes = span;
      // The watch length must be the part's size (whole bytes for a bit part), and one part must
      // fit inside one stride.
      ok = bitEntry ? m_cbLength == (uint64_t(e->size) + 7) / 8 && e->size <= stride * 8
                    : m_cbLength == e->size && e->size <= stride;
    } else if (bitEntry) {  // bit offset and bit count
      m_ovStartBit = int32_t(bit);
      bytes = (bit + uint64_t(e->size) + 7) / 8;
      // A bit entry of a bit type holds one bit per element, so its bit size must equal the
      // factor.
      ok = m_bOvBits && e->size == m_ovFactor;
    } else if (m_bOvBits) {  // F bits taken up to whole bytes
      m_ovStartBit = 0;
      bytes = e->size;
      // For example, a factor of 10 needs (10+7)/8 = 2 bytes.
      ok = (uint64_t(m_ovFactor) + 7) / 8 == bytes;
    } else {
      bytes = e->size;
      // A plain array must be exactly F elements of the watch length, each one stride apart.
      ok = uint64_t(m_cbLength) * m_ovFactor == bytes && m_ovOffset == m_cbLength;
    }
  }
  data->Pools().Unlock();
  data->Release();
  // The area lookup takes 32-bit offsets and sizes, so larger values are refused here.
  if (!ok || bytes == 0 || bytes > UINT32_MAX || offset > UINT32_MAX) return false;
  uint32_t flags = 0;
  m_pOvData = m_pServer->ResolveAreaPointer(group, uint32_t(offset), uint32_t(bytes), &flags);
  return m_pOvData != nullptr;
}

uint32_t CLnkWatch::SampleOversampled(int64_t now, uint32_t* size, uint8_t* data, uint32_t k, uint32_t count) {
  const uint32_t mode = m_lnkTransMode;
  const bool cyclic =
      mode == LnkTransMode::ServerCycle || (mode >= LnkTransMode::CyclicFirst && mode <= LnkTransMode::CyclicLast);
  // Oversampling serves only value-by-handle watches in the cyclic or every-call modes, and a
  // sub-pass index inside count.
  if (!IsActive() || m_nIndexGroup != LnkGroup::ValueByHandle || (!cyclic && mode != LnkTransMode::EveryCall) ||
      count == 0 || k >= count) {
    *size = 0;
    return 0;
  }
  uint32_t flags = 0;
  if (k == 0) {
    // The pass's own timing; the later sub-passes follow only a pass that was due.
    m_pOvData = nullptr;
    if (now < m_nLastTime) {
      *size = 0;
      return 0;
    }
    if (data == nullptr) {
      *size = 0;
      return LnkSampleFlag::ReadError;
    }
    flags = DelayOver(now);
    if (cyclic && uint64_t(now) - uint64_t(m_nLastTime) < m_nCycleTime) {
      *size = 0;
      return flags;
    }
    m_nLastTime = now;
    FetchOvData();
  }
  const uint64_t fk = uint64_t(m_ovFactor) * k;
  // An element is due only when F*k divides evenly by count. For example, with F 2 and count 4, k
  // 0 takes element 0 and k 2 takes element 1, while k 1 and 3 are skipped.
  if (m_pOvData == nullptr || data == nullptr || fk % count != 0) {
    *size = 0;
    return flags;
  }
  const uint64_t element = fk / count;  // below F, as k is below count
  m_pServer->LockSymbolData();
  if (m_bOvPart && m_ovPartBits) {
    // The part is copied bit by bit, so the bytes it does not cover must first be zeroed.
    std::memset(data, 0, m_cbLength);
    CopyBits(m_ovPartSize, data, m_pOvData, 0, uint64_t(m_ovStartBit) + element * m_ovOffset * 8);
    *size = m_cbLength;
  } else if (m_bOvBits) {
    const uint64_t bit = uint64_t(m_ovStartBit) + element;
    // Each element is one bit, sent as a byte of 0 or 1.
    data[0] = static_cast<uint8_t>((m_pOvData[bit / 8] >> (bit % 8)) & 1);
    *size = 1;
  } else {
    std::memcpy(data, m_pOvData + element * m_ovOffset, m_cbLength);
    *size = m_cbLength;
  }
  m_pServer->UnlockSymbolData();
  return flags | (*size != 0 ? LnkSampleFlag::Written : 0);
}
