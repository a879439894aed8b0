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
  // Checks a message and, when it is accepted, records it.
  Verdict Check(const UadpPublisherId* publisher, bool hasGroupId, uint16_t writerGroupId, uint32_t tokenId,
                uint32_t sequenceNumber, uint32_t bits = 32);

  static constexpr uint32_t kWindow = 64;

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
  };
  static Verdict Take(Track& t, uint32_t sequenceNumber, uint32_t bits);

  Stream* m_streams = nullptr;
  uint32_t m_capacity = 0;
};
