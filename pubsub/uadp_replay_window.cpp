#include "pubsub/uadp_replay_window.h"

#include <new>

#include "os/mx_os.h"

namespace {

uint64_t Digest(const uint8_t* p, uint32_t n) {
  uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  for (uint32_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

}  // namespace

MxResult UadpReplayWindow::Reset(uint32_t streams) {
  Release();
  if (streams == 0) return MX_OK;
  if (streams > 65536) return MX_E_INVALID_PARAM;
  void* block = MxMemAllocate(uint64_t{sizeof(Stream)} * streams, nullptr, 0);
  if (block == nullptr) return MX_E_NO_MEMORY;
  m_streams = static_cast<Stream*>(block);
  for (uint32_t i = 0; i < streams; ++i) new (&m_streams[i]) Stream();
  m_capacity = streams;
  return MX_OK;
}

void UadpReplayWindow::Release() {
  if (m_streams != nullptr) MxMemFree(m_streams);
  m_streams = nullptr;
  m_capacity = 0;
}

UadpReplayWindow::Verdict UadpReplayWindow::Take(Track& t, uint32_t sequenceNumber, uint32_t bits) {
  const uint32_t mask = bits == 16 ? 0xFFFFu : 0xFFFFFFFFu;
  const uint32_t quarter = (mask >> 2) + 1;
  const uint32_t d = (mask + sequenceNumber - t.newest) & mask;
  if (d < quarter) {
    const uint32_t ahead = d + 1;
    t.seen = ahead >= kWindow ? 1 : (t.seen << ahead) | 1;
    t.newest = sequenceNumber;
    return Verdict::Accept;
  }
  if (d <= 3 * quarter) return Verdict::Outdated;
  const uint32_t back = mask - d;  // newest - received
  if (back >= kWindow) return Verdict::Outdated;
  const uint64_t bit = uint64_t{1} << back;
  if ((t.seen & bit) != 0) return Verdict::Replay;
  t.seen |= bit;
  return Verdict::Accept;
}

UadpReplayWindow::Verdict UadpReplayWindow::Check(const UadpPublisherId* publisher, bool hasGroupId,
                                                  uint16_t writerGroupId, uint32_t tokenId,
                                                  uint32_t sequenceNumber, uint32_t bits, int64_t now,
                                                  int64_t silenceTicks) {
  if (bits != 16) bits = 32;
  if (bits == 16) sequenceNumber &= 0xFFFFu;
  uint8_t type = 0xFF;
  uint64_t id = 0;
  uint32_t idLength = 0;
  if (publisher != nullptr) {
    type = publisher->type;
    if (type == kUadpPublisherIdString) {
      id = Digest(publisher->string, publisher->stringLength);
      idLength = publisher->stringLength;
    } else {
      id = publisher->number;
    }
  }
  const uint32_t group = hasGroupId ? uint32_t{writerGroupId} + 1 : 0;
  Stream* s = nullptr;
  Stream* free = nullptr;
  for (uint32_t i = 0; i < m_capacity && s == nullptr; ++i) {
    Stream& c = m_streams[i];
    if (!c.used) {
      if (free == nullptr) free = &c;
      continue;
    }
    if (c.publisherType == type && c.publisher == id && c.publisherLength == idLength && c.group == group &&
        c.bits == bits)
      s = &c;
  }
  if (s != nullptr && s->Silent(now)) {
    // Its records are let go: the next message starts the stream again.
    s->current = Track();
    s->previous = Track();
  }
  if (s == nullptr) {
    // A stream that fell silent gives its slot up.
    for (uint32_t i = 0; i < m_capacity && free == nullptr; ++i)
      if (m_streams[i].Silent(now)) free = &m_streams[i];
    if (free == nullptr) return Verdict::NoSlot;
    s = free;
    *s = Stream();
    s->used = true;
    s->publisherType = type;
    s->publisher = id;
    s->publisherLength = idLength;
    s->group = group;
    s->bits = bits;
  }
  const Verdict v = Record(*s, tokenId, sequenceNumber, bits);
  if (v == Verdict::Accept) {
    s->lastTaken = now;
    s->silenceTicks = silenceTicks;
  }
  return v;
}

UadpReplayWindow::Verdict UadpReplayWindow::Record(Stream& s, uint32_t tokenId, uint32_t sequenceNumber,
                                                   uint32_t bits) {
  if (s.current.used && s.current.tokenId == tokenId) return Take(s.current, sequenceNumber, bits);
  if (s.previous.used && s.previous.tokenId == tokenId) return Take(s.previous, sequenceNumber, bits);
  // A token older than the newest one seen never opens a fresh window.
  if (s.current.used && static_cast<int32_t>(tokenId - s.current.tokenId) < 0) return Verdict::Outdated;
  s.previous = s.current;
  s.current = Track{true, tokenId, sequenceNumber, 1};
  return Verdict::Accept;
}
