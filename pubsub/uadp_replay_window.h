// Replay protection of secured UADP network messages: a message's sequence number is
// checked against what was already accepted from the same publisher and writer group
// under the same security token. A message is taken when it is newer than the newest
// one accepted, or when it is at most 63 numbers older and has not been seen
// (reordered delivery); anything else is a replay.
//
// Sequence numbers are 16 bits (the group header's) or 32 bits (the nonce's). Newer is
// decided with the wrap-around rule of the standard: with
// d = (2^n - 1 + received - newest) mod 2^n, d below 2^(n-2) is newer, d above
// 3 * 2^(n-2) is older or the same, and the range between is invalid.
//
// A stream that took nothing for its silence time (two keep-alive times of its readers)
// has its sequence-number records let go: a publisher that restarted with a fresh counter
// is taken again. What the records no longer tell, two rules still do:
// - a stream without records takes no message of a token the receiver's keys have
//   replaced (a past token): a stream that starts again starts on the current token or
//   a newer one;
// - the message nonces of the last kNonceRecord messages taken from the stream are kept
//   through the silence, and a message whose nonce is among them is a replay (a
//   publisher that restarted draws fresh nonces). A capture taken before those, replayed
//   after the silence, cannot be told from a restart: that is the bound of the record.
// A silent stream's slot serves another stream when the table is full; its records then
// go with it.
//
// The streams live in a table sized once by Reset; nothing is allocated per message.
#pragma once
#include <cstdint>

#include "pubsub/uadp_settings.h"

class UadpReplayWindow {
 public:
  // Slots for this many publisher and writer-group streams (0 frees the table).
  MxResult Reset(uint32_t streams);
  void Release();
  ~UadpReplayWindow() { Release(); }

  // What the check needs of an authentic message.
  struct Message {
    const UadpPublisherId* publisher = nullptr;  // null: the message had no PublisherId
    bool hasGroupId = false;
    uint16_t writerGroupId = 0;
    uint32_t tokenId = 0;
    bool pastToken = false;  // the receiver holds this token's keys as replaced by newer ones
    uint32_t sequenceNumber = 0;
    uint32_t bits = 32;
    bool hasNonce = false;
    uint64_t nonce = 0;  // the message nonce's eight bytes (a digest of a nonce of another length)
  };
  enum class Verdict : uint8_t { Accept, Replay, Outdated, NoSlot };
  // Checks a message and, when it is accepted, records it. now and silenceTicks are
  // 100-ns ticks; a silence of 0 never lets a stream's records go. olderToken (may be
  // null) tells of an accepted message whether its token is older than its stream's
  // newest: a late message of the token its publisher left.
  Verdict Check(const Message& m, int64_t now = 0, int64_t silenceTicks = 0, bool* olderToken = nullptr);
  // Whether the token is the newest of some stream not silent at now: a token its
  // publisher still sends.
  bool IsNewestTokenOfAStream(uint32_t tokenId, int64_t now) const;

  static constexpr uint32_t kWindow = 64;
  static constexpr uint32_t kNonceRecord = 256;
  static_assert((kNonceRecord & (kNonceRecord - 1)) == 0 && kNonceRecord <= 0x8000, "a power of two the index can name");
  // The key of a message nonce in the record.
  static uint64_t NonceKey(const uint8_t* nonce, uint32_t length);

  // How far received lies behind newest (newest - received modulo 2^bits): 0 for the
  // same number, 1 to kWindow - 1 for a message reordered within the window's span.
  static uint32_t Behind(uint32_t newest, uint32_t received, uint32_t bits) {
    return (newest - received) & (bits == 16 ? 0xFFFFu : 0xFFFFFFFFu);
  }
  // Whether received is newer than newest by the wrap-around rule above.
  static bool IsNewer(uint32_t newest, uint32_t received, uint32_t bits) {
    const uint32_t mask = bits == 16 ? 0xFFFFu : 0xFFFFFFFFu;
    return ((mask + received - newest) & mask) < (mask >> 2) + 1;
  }

 private:
  struct Track {
    bool used = false;
    uint32_t tokenId = 0;
    uint32_t newest = 0;
    uint64_t seen = 0;  // bit n: newest - n was accepted
  };
  struct Stream {
    bool used = false;
    uint8_t publisherType = 0xFF;  // 0xFF: the message had no PublisherId
    uint64_t publisher = 0;        // the number, or a digest of a String id
    uint32_t publisherLength = 0;
    uint32_t group = 0;  // WriterGroupId + 1, 0 without one
    uint32_t bits = 32;   // width of its sequence numbers
    Track current, previous;  // the newest token and the one before it
    int64_t lastTaken = 0;     // time of the last message taken
    int64_t silenceTicks = 0;  // its records are let go after this long without one (0: never)
    // The nonce record: the last kNonceRecord nonces in the order taken (a ring), found
    // through an open-addressing index of twice as many slots (linear probing, entries
    // removed by shifting back), so that a look-up costs a probe or two.
    uint32_t nonceCount = 0;  // nonces in the record (up to kNonceRecord)
    uint32_t nonceNext = 0;   // where the next one goes (the oldest once it is full)
    uint64_t nonces[kNonceRecord];
    uint16_t nonceIndex[2 * kNonceRecord];  // ring place + 1 of a nonce, 0: free
    bool Silent(int64_t now) const { return silenceTicks > 0 && now - lastTaken > silenceTicks; }
    bool TookNonce(uint64_t nonce) const;
    void RecordNonce(uint64_t nonce);

   private:
    static uint32_t Home(uint64_t nonce);
    // The index slot of a nonce in the record, or kNoSlot.
    uint32_t SlotOf(uint64_t nonce) const;
    void FreeSlot(uint32_t slot);
  };
  static Verdict Take(Track& t, uint32_t sequenceNumber, uint32_t bits);
  static Verdict Record(Stream& s, const Message& m, uint32_t sequenceNumber, uint32_t bits, bool* olderToken);
  Stream* Find(const Message& m, uint32_t bits, int64_t now);

  Stream* m_streams = nullptr;
  uint32_t m_capacity = 0;
};
