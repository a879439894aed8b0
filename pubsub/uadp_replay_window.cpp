#include "pubsub/uadp_replay_window.h"

#include <cstring>
#include <new>

#include "os/le_bytes.h"
#include "os/mx_os.h"

namespace {

uint64_t Digest(const uint8_t* p, uint32_t n) {
  uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  for (uint32_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

}  // namespace

uint64_t UadpReplayWindow::NonceKey(const uint8_t* nonce, uint32_t length) {
  if (length != 8) return Digest(nonce, length);
  return le::U64(nonce);
}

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

namespace {
constexpr uint32_t kIndexSlots = 2 * UadpReplayWindow::kNonceRecord;
constexpr uint32_t kNoSlot = kIndexSlots;
}  // namespace

// Fibonacci hashing: the nonce's bits spread over the index. Only authentic messages
// reach the record, so no stranger chooses what lands where.
uint32_t UadpReplayWindow::Stream::Home(uint64_t nonce) {
  constexpr uint32_t kBits = __builtin_ctz(kIndexSlots);
  return static_cast<uint32_t>((nonce * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
}

uint32_t UadpReplayWindow::Stream::SlotOf(uint64_t nonce) const {
  for (uint32_t slot = Home(nonce);; slot = (slot + 1) & (kIndexSlots - 1)) {
    const uint16_t place = nonceIndex[slot];
    if (place == 0) return kNoSlot;
    if (nonces[place - 1] == nonce) return slot;
  }
}

// Frees an index slot, moving later entries of its probe run back so that each stays
// reachable from its home slot.
void UadpReplayWindow::Stream::FreeSlot(uint32_t slot) {
  for (uint32_t next = (slot + 1) & (kIndexSlots - 1); nonceIndex[next] != 0; next = (next + 1) & (kIndexSlots - 1)) {
    const uint32_t home = Home(nonces[nonceIndex[next] - 1]);
    // The entry stays when its home lies cyclically in (slot, next].
    const bool stays = slot <= next ? (slot < home && home <= next) : (slot < home || home <= next);
    if (stays) continue;
    nonceIndex[slot] = nonceIndex[next];
    slot = next;
  }
  nonceIndex[slot] = 0;
}

bool UadpReplayWindow::Stream::TookNonce(uint64_t nonce) const { return SlotOf(nonce) != kNoSlot; }

// The record holds each nonce once: a nonce already in it is refused before it gets here.
void UadpReplayWindow::Stream::RecordNonce(uint64_t nonce) {
  if (nonceCount == kNonceRecord) {
    const uint32_t oldest = SlotOf(nonces[nonceNext]);
    if (oldest != kNoSlot) FreeSlot(oldest);
  } else {
    ++nonceCount;
  }
  nonces[nonceNext] = nonce;
  uint32_t slot = Home(nonce);
  while (nonceIndex[slot] != 0) slot = (slot + 1) & (kIndexSlots - 1);
  nonceIndex[slot] = static_cast<uint16_t>(nonceNext + 1);
  nonceNext = (nonceNext + 1) % kNonceRecord;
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

// The stream of the message's publisher and group; a new one in a free slot (or the
// slot of a stream that fell silent) when it has none; null when every slot is taken.
// A stream found silent has its sequence-number records let go.
UadpReplayWindow::Stream* UadpReplayWindow::Find(const Message& m, uint32_t bits, int64_t now) {
  uint8_t type = 0xFF;
  uint64_t id = 0;
  uint32_t idLength = 0;
  if (m.publisher != nullptr) {
    type = m.publisher->type;
    if (type == kUadpPublisherIdString) {
      id = Digest(m.publisher->string, m.publisher->stringLength);
      idLength = m.publisher->stringLength;
    } else {
      id = m.publisher->number;
    }
  }
  const uint32_t group = m.hasGroupId ? uint32_t{m.writerGroupId} + 1 : 0;
  Stream* free = nullptr;
  for (uint32_t i = 0; i < m_capacity; ++i) {
    Stream& c = m_streams[i];
    if (!c.used) {
      if (free == nullptr) free = &c;
      continue;
    }
    if (c.publisherType == type && c.publisher == id && c.publisherLength == idLength && c.group == group &&
        c.bits == bits) {
      if (c.Silent(now)) {
        // Its sequence numbers are let go: the next message starts the stream again.
        c.current = Track();
        c.previous = Track();
      }
      return &c;
    }
  }
  // A stream that fell silent gives its slot up.
  for (uint32_t i = 0; i < m_capacity && free == nullptr; ++i)
    if (m_streams[i].Silent(now)) free = &m_streams[i];
  if (free == nullptr) return nullptr;
  free->~Stream();
  Stream* s = new (free) Stream();
  s->used = true;
  s->publisherType = type;
  s->publisher = id;
  s->publisherLength = idLength;
  s->group = group;
  s->bits = bits;
  return s;
}

UadpReplayWindow::Verdict UadpReplayWindow::Check(const Message& m, int64_t now, int64_t silenceTicks,
                                                  bool* olderToken) {
  const uint32_t bits = m.bits == 16 ? 16 : 32;
  const uint32_t sequenceNumber = bits == 16 ? m.sequenceNumber & 0xFFFFu : m.sequenceNumber;
  bool older = false;
  if (olderToken == nullptr) olderToken = &older;
  *olderToken = false;
  Stream* s = Find(m, bits, now);
  if (s == nullptr) return Verdict::NoSlot;
  if (m.hasNonce && s->TookNonce(m.nonce)) return Verdict::Replay;
  const Verdict v = Record(*s, m, sequenceNumber, bits, olderToken);
  if (v == Verdict::Accept) {
    if (m.hasNonce) s->RecordNonce(m.nonce);
    s->lastTaken = now;
    s->silenceTicks = silenceTicks;
  }
  return v;
}

bool UadpReplayWindow::IsNewestTokenOfAStream(uint32_t tokenId, int64_t now) const {
  for (uint32_t i = 0; i < m_capacity; ++i) {
    const Stream& s = m_streams[i];
    if (s.used && s.current.used && s.current.tokenId == tokenId && !s.Silent(now)) return true;
  }
  return false;
}

UadpReplayWindow::Verdict UadpReplayWindow::Record(Stream& s, const Message& m, uint32_t sequenceNumber,
                                                   uint32_t bits, bool* olderToken) {
  if (s.current.used && s.current.tokenId == m.tokenId) return Take(s.current, sequenceNumber, bits);
  if (s.previous.used && s.previous.tokenId == m.tokenId) {
    *olderToken = true;  // the previous track only ever holds a token older than the current one
    return Take(s.previous, sequenceNumber, bits);
  }
  // A stream without records starts on the current token or a newer one.
  if (!s.current.used && m.pastToken) return Verdict::Outdated;
  // A token older than the newest one seen never opens a fresh window.
  if (s.current.used && static_cast<int32_t>(m.tokenId - s.current.tokenId) < 0) return Verdict::Outdated;
  s.previous = s.current;
  s.current = Track{true, m.tokenId, sequenceNumber, 1};
  return Verdict::Accept;
}
