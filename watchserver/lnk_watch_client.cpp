// A notification client: its watches, its device-notification buffer and the
// sampling pass that fills and sends it.
#include <cstring>

#include "module/base/mx_alloc.h"
#include "module/messaging/lnk_device.h"
#include "watchserver/lnk_notifications.h"
#include "watchserver/lnk_watch_server.h"

namespace {
// Watches with equal maximum delays share their windows when the delay is at most this.
constexpr uint32_t kSharedWindowMax = 5000000;
// Stream room that is left when a flush is due.
constexpr uint32_t kFlushSlack = 12;

// Least common multiple, kept from growing past the sub-pass limit.
uint64_t LnkLcm(uint64_t a, uint64_t b) {
  uint64_t x = a, y = b;
  while (y != 0) {
    const uint64_t t = x % y;
    x = y;
    y = t;
  }
  const uint64_t m = a / x * b;
  return m > kLnkMaxSubPasses ? uint64_t(kLnkMaxSubPasses) + 1 : m;
}

bool SharesWindows(uint32_t mode) {
  return mode == LnkTransMode::ServerCycle || mode == LnkTransMode::EveryCall ||
         (mode >= LnkTransMode::CyclicFirst && mode <= LnkTransMode::CyclicLast);
}
}  // namespace

CLnkWatchClient* CLnkWatchClient::Create(CLnkWatchServerR0* server, const HopAddr& address, uint32_t serverIndex,
                                         uint32_t watchSize) {
  // The command must stay describable in 32 bits: buffer = watch size + 61.
  if (watchSize == 0 || watchSize > UINT32_MAX - LnkNoteBuf::Overhead) return nullptr;
  CLnkWatchClient* c = MxNew<CLnkWatchClient>();
  if (c == nullptr) return nullptr;
  c->m_pServer = server;
  c->m_hopClientAddr = address;
  c->m_nServerIndex = serverIndex;
  c->m_cbWatchSize = watchSize;
  c->m_cbNoteBufSize = watchSize + LnkNoteBuf::StreamSlack;
  c->m_pNoteBuf = c->NewBuffer();
  if (c->m_pNoteBuf == nullptr) {
    MxDelete(c);
    return nullptr;
  }
  return c;
}

CLnkWatchClient::~CLnkWatchClient() {
  SetTimestampSource(nullptr, 0);
  for (int32_t i = 0; i < m_watches.GetSize(); ++i) m_watches.GetAt(i)->ReleaseDynEntry();
  m_watches.Resize(0);
  if (m_pNoteBuf != nullptr) m_pServer->FreeCmdData(m_pNoteBuf);
}

void CLnkWatchClient::SetTimestampSource(IMxTimeLevels* source, uint32_t level) {
  if (source != nullptr) source->AddRef();
  IMxTimeLevels* old = m_pTimeSource;
  m_pTimeSource = source;
  m_nTimeLevel = source != nullptr ? level : 0;
  if (old != nullptr) old->Release();
}

void CLnkWatchClient::WriteHeader(uint8_t* b) const {
  HopAddr source = m_pServer->OwnRoutingAddress();
  HopAddr_SetLocalVariant(&source, static_cast<int32_t>(m_nServerIndex));
  HopCmd_Init(b, m_hopClientAddr, source, LnkCmd::DeviceNotification, kHopFlagLnkCommand, m_cbNoteBufSize + 4, 0,
              0);
  HopPutU32(b + LnkNoteBuf::StreamLength, m_cbNoteBufSize);
  HopPutU32(b + LnkNoteBuf::StampCount, 0);
}

uint8_t* CLnkWatchClient::NewBuffer() {
  uint8_t* b = m_pServer->AllocCmdData(m_cbNoteBufSize + 36);
  if (b == nullptr) return nullptr;
  WriteHeader(b);
  m_nWritePos = LnkNoteBuf::FirstStamp;
  return b;
}

bool CLnkWatchClient::GrowBuffer(uint64_t size) {
  const uint64_t written = m_nWritePos - LnkNoteBuf::StampCount;
  if (size > kLnkMaxWatchSize || size < written) return false;
  uint8_t* b = m_pServer->AllocCmdData(static_cast<uint32_t>(size) + LnkNoteBuf::Overhead);
  if (b == nullptr) return false;
  m_cbWatchSize = static_cast<uint32_t>(size);
  m_cbNoteBufSize = m_cbWatchSize + LnkNoteBuf::StreamSlack;
  if (m_pNoteBuf == nullptr) {
    WriteHeader(b);
    m_nWritePos = LnkNoteBuf::FirstStamp;
  } else {
    std::memcpy(b, m_pNoteBuf, m_nWritePos);
    m_pServer->FreeCmdData(m_pNoteBuf);
  }
  m_pNoteBuf = b;
  return true;
}

LnkError CLnkWatchClient::AddWatch(uint32_t handle, uint32_t invokeId, uint32_t group, uint32_t offset,
                                   const LnkNotificationAttrib& attrib, uint32_t dynHandle, int64_t now) {
  const int32_t index = m_watches.GetSize();
  if (index >= static_cast<int32_t>(lnkarray::kMaxElements) - 1 || !m_watches.Resize(index + 1))
    return LnkErr::NoMemory;
  CLnkWatch* w = m_watches.GetAt(index);
  const LnkError error = w->Init(handle, invokeId, group, offset, attrib, m_pServer, this, dynHandle, now);
  if (error != LnkErr::None) return error;
  if (w->GetOvFactor() != 0) {
    // The sub-passes of a pass run to the least common multiple of the factors: an
    // oversampled watch that would take it past the limit is refused.
    uint64_t lcm = 1;
    for (int32_t i = 0; i <= index; ++i)
      if (m_watches.GetAt(i)->IsActive() && m_watches.GetAt(i)->GetOvFactor() != 0)
        lcm = LnkLcm(lcm, m_watches.GetAt(i)->GetOvFactor());
    if (lcm > kLnkMaxSubPasses) {
      w->DetachDynEntry();  // the request still holds the reference and gives it back
      return LnkErr::InvalidParam;
    }
  }
  if (!SharesWindows(attrib.nTransMode)) return LnkErr::None;
  for (int32_t i = 0; i < index; ++i) {
    CLnkWatch* other = m_watches.GetAt(i);
    if (other->IsActive() && other->GetMaxDelay() == w->GetMaxDelay()) {
      w->SetStartTime(other->GetStartTime());
      w->SetLastTime(other->GetLastTime());
      return LnkErr::None;
    }
  }
  const uint32_t d = w->GetMaxDelay();
  if (d >= 1 && d <= kSharedWindowMax && w->GetStartTime() >= 0) {
    const uint64_t t = (uint64_t(w->GetStartTime()) - 1 + d) / d * d;
    if (t <= uint64_t(INT64_MAX)) {
      w->SetStartTime(static_cast<int64_t>(t));
      w->SetLastTime(static_cast<int64_t>(t));
    }
  }
  return LnkErr::None;
}

uint32_t CLnkWatchClient::RemoveWatch(uint32_t handle) {
  for (int32_t i = 0; i < m_watches.GetSize(); ++i) {
    CLnkWatch* w = m_watches.GetAt(i);
    if (w->IsFree() || w->GetHandle() != handle) continue;
    w->ReleaseDynEntry();
    m_watches.RemoveAt(i);
    return m_watches.GetSize() == 0 ? 8 : 4;
  }
  return 0;
}

void CLnkWatchClient::SendBuffer(uint32_t n, uint32_t streamLength) {
  uint8_t* b = m_pNoteBuf;
  HopCmd_SetInvokeId(b, n);
  HopCmd_SetLength(b, streamLength + 4);
  HopPutU32(b + LnkNoteBuf::StreamLength, streamLength);
  m_pNoteBuf = nullptr;
  // A delivery that fails is not reported here: the device's confirmation decides.
  MxIgnore(m_pServer->SendCommandBlock(b, m_cbNoteBufSize + 36), "the device's confirmation decides");
  m_pNoteBuf = NewBuffer();
}

uint32_t CLnkWatchClient::SendNotifications(int64_t now) {
  if (m_pNoteBuf == nullptr) m_pNoteBuf = NewBuffer();  // after a failed replacement
  if (m_pNoteBuf == nullptr) return 0;
  m_bInPass = true;
  m_nIndexToSend = -1;
  // The stamps carry the client's level time when it has one; sampling keeps `now`.
  const int64_t stampBase = m_pTimeSource != nullptr ? m_pTimeSource->LevelTime(m_nTimeLevel, now) : now;
  uint32_t sent = 0;
  uint32_t result = 0;
  uint32_t flush = 0;
  uint32_t last = 0;
  uint32_t stampPos = m_nWritePos;
  uint32_t samples = 0;
  int64_t stampTime = stampBase;
  auto openStamp = [&]() {
    stampPos = m_nWritePos;
    HopPutU64(m_pNoteBuf + stampPos, static_cast<uint64_t>(stampTime));
    HopPutU32(m_pNoteBuf + stampPos + 8, 0);
    m_nWritePos = stampPos + LnkNoteBuf::StampHead;
    samples = 0;
  };
  // Counts the open stamp when it holds samples, else takes it back.
  auto closeStamp = [&]() {
    if (samples != 0) {
      HopPutU32(m_pNoteBuf + stampPos + 8, samples);
      HopPutU32(m_pNoteBuf + LnkNoteBuf::StampCount, HopGetU32(m_pNoteBuf + LnkNoteBuf::StampCount) + 1);
    } else {
      m_nWritePos = stampPos;
    }
  };
  auto streamLength = [&]() { return m_nWritePos - LnkNoteBuf::StampCount; };
  auto sendAndRestart = [&]() -> bool {
    SendBuffer(sent++, streamLength());
    if (m_pNoteBuf == nullptr) return false;
    openStamp();
    return true;
  };
  // Every watch once at `time` into the open stamp (sub-pass k of count); the least
  // common multiple of the oversampling factors in *lcm when asked.
  auto sampleWatches = [&](int64_t time, uint32_t k, uint32_t count, uint64_t* lcm) {
    for (int32_t i = 0; i < m_watches.GetSize() && m_pNoteBuf != nullptr;) {
      CLnkWatch* w = m_watches.GetAt(i);
      const uint32_t length = w->GetLength();
      if (!w->IsActive() || length == 0) {
        ++i;
        continue;
      }
      if (lcm != nullptr && w->GetOvFactor() != 0) *lcm = LnkLcm(*lcm, w->GetOvFactor());
      const uint64_t need = uint64_t(streamLength()) + LnkNoteBuf::SampleHead + length;
      if (need > m_cbNoteBufSize) {
        closeStamp();
        if (HopGetU32(m_pNoteBuf + LnkNoteBuf::StampCount) == 0) {
          // Nothing to make room with: the sample can never fit this buffer.
          openStamp();
          ++i;
          continue;
        }
        if (!sendAndRestart()) break;
        continue;  // the same watch once more
      }
      uint8_t* head = m_pNoteBuf + m_nWritePos;
      uint32_t size = length;
      const uint32_t r = w->Sample(time, &size, head + LnkNoteBuf::SampleHead, k, count);
      last = r;
      if ((r & LnkSampleFlag::DelayOver) != 0) {
        flush |= LnkSampleFlag::DelayOver;
        if (m_nIndexToSend == -1) m_nIndexToSend = i;
      }
      if ((r & LnkSampleFlag::Written) == 0) {
        ++i;
        continue;
      }
      if (size > length) size = length;
      HopPutU32(head, w->GetHandle());
      HopPutU32(head + 4, size);
      ++samples;
      m_nWritePos += LnkNoteBuf::SampleHead + size;
      if (size == 0) {
        // A read error: the empty sample tells the client, then the watch ends.
        w->ReleaseDynEntry();
        m_watches.RemoveAt(i);
        result |= LnkSampleFlag::WatchRemoved;
        if (m_nIndexToSend >= i) m_nIndexToSend = -1;
        continue;
      }
      ++i;
    }
  };

  openStamp();
  uint64_t lcm = 1;
  sampleWatches(now, 0, 1, &lcm);
  // Oversampled arrays: their further elements in sub-passes spread over the period.
  const int64_t period = lcm >= 2 && lcm <= kLnkMaxSubPasses && last != 0 ? m_pServer->OversamplingPeriod() : 0;
  const int64_t step = period > 0 ? period / int64_t(lcm) : 0;
  for (uint32_t k = 1; step > 0 && k < lcm && m_pNoteBuf != nullptr; ++k) {
    closeStamp();
    stampTime = stampBase + int64_t(k) * step;
    openStamp();
    sampleWatches(now + int64_t(k) * step, k, uint32_t(lcm), nullptr);
  }
  if (m_pNoteBuf != nullptr) {
    const bool stampHasSamples = samples != 0;
    closeStamp();
    if (m_cbNoteBufSize - streamLength() <= kFlushSlack) flush |= LnkSampleFlag::DelayOver;
    if (flush != 0 && HopGetU32(m_pNoteBuf + LnkNoteBuf::StampCount) != 0) {
      SendBuffer(sent++, streamLength());
      flush = 0;
    }
    if (stampHasSamples) result |= LnkSampleFlag::Written;
  }
  m_bInPass = false;
  return result | flush;
}
