// UADP dataset messages: the header, key frames, delta frames and keep-alives in the
// Variant, DataValue and RawData field encodings, written from a writer's fields and
// read into a reader's dataset image.
#pragma once
#include <cstdint>

#include "pubsub/uadp_settings.h"
#include "pubsub/uadp_wire.h"

// Largest dataset message the entry's writer can produce (header and every field in
// its largest form): the size of the entry's buffer.
uint64_t UadpMaxDataSetMessageSize(const UadpField* fields, uint32_t fieldCount);

// Writes one dataset message of the given type (key frame, delta frame, keep-alive)
// at the cursor. now is the current time for the header and DataValue timestamps.
// Result 0 written, 1 a delta frame found no changed field, a failure otherwise.
// The copies of the values last sent are brought up to date when a frame is written.
MxResult WriteUadpDataSetMessage(UadpWriterEntry& entry, uint8_t messageType, UadpWriteCursor& out,
                                 int64_t now);

// Whether any element of the field differs from the copy last sent.
bool FieldChanged(const UadpField& field);

// Reads one dataset message for a reader from the cursor (which ends where the
// message's data ends). work holds the largest field of the reader; network is the
// sequence number its network message carried (source None without one); olderToken:
// that message's token is older than the newest its publisher and group sent. Result 0,
// 1 for a message type that is not processed, kUadpLateMessage for a message behind the
// one last applied for the reader (reordered: nothing of it handed on), a failure
// otherwise.
constexpr MxResult kUadpLateMessage = MxResult::FromWord(2u);
MxResult DecodeDataSetMessage(UadpReaderEntry& entry, UadpReadCursor& in, uint8_t* work, int64_t now,
                              const UadpSequence& network, bool olderToken, UadpCounters& counters,
                              UadpLogFilter& log);

// Whether a dataset message with this sequence number lies behind the one last applied
// for the reader, within the span of reordering (the replay window's, by the wrap-around
// comparison of sequence numbers). A number further behind is a publisher that started
// again, unless the message's token is older than its stream's newest (olderToken): such
// a message is late whenever it is not newer. The reader's record is forgotten after its
// silence time without a message.
bool UadpLateForReader(UadpReaderEntry& entry, const UadpSequence& received, bool olderToken, int64_t now);
