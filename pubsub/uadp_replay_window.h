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
// is forgotten: a publisher that restarted with a fresh counter is taken again, and its
// slot serves another stream.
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

  enum class Verdict : uint8_t { Accept, Replay, Outdated, NoSlot };
  // Checks a message and, when it is accepted, records it. now and silenceTicks are
  // 100-ns ticks; a silence of 0 never forgets a stream.
  Verdict Check(const UadpPublisherId* publisher, bool hasGroupId, uint16_t writerGroupId, uint32_t tokenId,
                uint32_t sequenceNumber, uint32_t bits = 32, int64_t now = 0, int64_t silenceTicks = 0);

  static constexpr uint32_t kWindow = 64;

  // How far received lies behind newest (newest - received modulo 2^bits): 0 for the
  // same number, 1 to kWindow - 1 for a message reordered within the window's span.
  static uint32_t Behind(uint32_t newest, uint32_t received, uint32_t bits) {
    return (newest - received) & (bits == 16 ? 0xFFFFu : 0xFFFFFFFFu);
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
    int64_t silenceTicks = 0;  // forgotten after this long without one (0: never)
    bool Silent(int64_t now) const { return silenceTicks > 0 && now - lastTaken > silenceTicks; }
  };
  static Verdict Take(Track& t, uint32_t sequenceNumber, uint32_t bits);
  static Verdict Record(Stream& s, uint32_t tokenId, uint32_t sequenceNumber, uint32_t bits);

  Stream* m_streams = nullptr;
  uint32_t m_capacity = 0;
};
