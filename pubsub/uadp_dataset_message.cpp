/*
 * Writes and reads UADP dataset messages. The writer builds the header flags from the writer's
 * content masks, then writes the fields; a delta frame carries only the changed fields, and each
 * written field's image is copied into lastSent. The reader parses the whole header first, then
 * rejects late messages (UadpLateForReader) and wrong major versions, then checks the field count.
 * Only after that does it record the sequence in entry.lastTaken and pass the header values to the
 * dataset state, and then it decodes the fields. Both sides update the shared UadpCounters and the
 * entry's timing fields.
 */
#include "pubsub/uadp_dataset_message.h"

#include <cstring>

#include "module/base/mx_result_text.h"
#include "pubsub/uadp_replay_window.h"

namespace {

// DataSetFlags1 field-encoding bits.
constexpr uint8_t kEncodingVariant = 0x00;
constexpr uint8_t kEncodingRaw = 0x02;
constexpr uint8_t kEncodingDataValue = 0x04;
constexpr uint8_t kEncodingMask = 0x06;

// The raw bit wins over the DataValue bits: a mask with both set writes raw. Any of the low five
// bits alone selects DataValue, and a mask with none of them selects Variant.
uint8_t FieldEncodingOf(uint32_t fieldMask) {
  if (fieldMask & kUadpFieldRawData) return kEncodingRaw;
  if (fieldMask & 0x1F) return kEncodingDataValue;
  return kEncodingVariant;
}

// Any type not listed is counted as a keep-alive failure, so an illegal type still lands in a
// counter.
void CountFailure(UadpCounters& c, uint8_t type) {
  switch (type) {
    case kUadpKeyFrame: ++c.keyFramesFailed; break;
    case kUadpDeltaFrame: ++c.deltaFramesFailed; break;
    case kUadpEvent: ++c.eventsFailed; break;
    default: ++c.keepAlivesFailed; break;
  }
}

// Events never reach this, because the decoder returns for them earlier; every type other than key
// and delta frames counts as a keep-alive.
void CountSuccess(UadpCounters& c, uint8_t type) {
  switch (type) {
    case kUadpKeyFrame: ++c.keyFramesReceived; break;
    case kUadpDeltaFrame: ++c.deltaFramesReceived; break;
    default: ++c.keepAlivesReceived; break;
  }
}

}  // namespace

// This is an upper bound, not the exact size. For example, two fields whose largest variant is 9
// bytes give 26 + 2 × (2 + 1 + 9 + 24) = 98.
uint64_t UadpMaxDataSetMessageSize(const UadpField* fields, uint32_t fieldCount) {
  // Flags (2), SequenceNumber (2), Timestamp (8), PicoSeconds (2), Status (2),
  // versions (8), FieldCount (2); per field its index (2), the DataValue mask (1),
  // the value and the DataValue extras (4 + 8 + 2 + 8 + 2).
  uint64_t size = 26;
  for (uint32_t i = 0; i < fieldCount; ++i) size += 2 + 1 + UadpMaxVariantSize(fields[i]) + 24;
  return size;
}

// A field without an image or a last-sent copy is always treated as changed, so delta frames
// always include it.
bool FieldChanged(const UadpField& field) {
  if (field.lastSent == nullptr || field.image == nullptr) return true;
  return std::memcmp(field.image, field.lastSent, field.totalSize) != 0;
}

MxResult WriteUadpDataSetMessage(UadpWriterEntry& entry, uint8_t messageType, UadpWriteCursor& out, int64_t now) {
  const UadpDataSetWriterSettings& w = *entry.writer;
  const uint32_t f = w.DataSetFieldContentMask;
  const uint32_t m = w.DataSetMessageContentMask;
  const uint8_t encoding = FieldEncodingOf(f);

  // flags2 holds the message type in its low bits. It is written only when it is non-zero, marked
  // by flags1 bit 0x80, so a message whose type value and timestamp bits are all zero has no
  // flags2 byte.
  uint8_t flags2 = messageType;
  if (m & kUadpDsmTimestamp) flags2 |= 0x10;
  if (m & kUadpDsmPicoSeconds) flags2 |= 0x20;
  // Bit 0x01 is always set; the decoder refuses any message without it.
  uint8_t flags1 = 0x01 | encoding;
  if (m & kUadpDsmSequenceNumber) flags1 |= 0x08;
  if (m & kUadpDsmStatus) flags1 |= 0x10;
  if (m & kUadpDsmMajorVersion) flags1 |= 0x20;
  if (m & kUadpDsmMinorVersion) flags1 |= 0x40;
  if (flags2 != 0) flags1 |= 0x80;

  out.U8(flags1);
  if (flags1 & 0x80) out.U8(flags2);
  if (flags1 & 0x08) out.U16(entry.sequenceNumber);
  if (flags2 & 0x10) out.U64(static_cast<uint64_t>(now));
  if (flags2 & 0x20) out.U16(0);
  if (flags1 & 0x10) out.U16(0);
  const UadpDataSetState* ds = entry.dataSet;
  if (flags1 & 0x20) out.U32(ds != nullptr ? ds->MajorVersion : 0);
  if (flags1 & 0x40) out.U32(ds != nullptr ? ds->MinorVersion : 0);
  // The cursor's failure is checked once, after the whole header has been written.
  if (out.failed) return MX_E_SIZE;
  if (ds != nullptr && ds->NoFieldData) return MX_OK;
  // A keep-alive carries the header only (no FieldCount), as OPC UA peers read it.
  if (messageType == kUadpKeepAlive) return MX_OK;

  // Delta frames always carry their FieldCount, whatever the field encoding: the
  // reader could not tell how many index/value pairs follow otherwise.
  uint8_t* fieldCount = nullptr;
  // A raw key frame has no FieldCount; its reader assumes entry.fieldCount instead.
  if (encoding != kEncodingRaw || messageType == kUadpDeltaFrame) {
    fieldCount = out.Reserve(2);
    if (fieldCount == nullptr) return MX_E_SIZE;
    // This is a placeholder of 0, patched with the number of fields actually written once the loop
    // ends.
    HopPutU16(fieldCount, 0);
  }
  uint32_t written = 0;
  for (uint32_t i = 0; i < entry.fieldCount; ++i) {
    UadpField& field = entry.fields[i];
    if (messageType == kUadpDeltaFrame) {
      if (!FieldChanged(field)) continue;
      out.U16(static_cast<uint16_t>(i));
    }
    uint8_t* mask = nullptr;
    if (encoding == kEncodingDataValue) {
      // The DataValue mask is reserved before the value and filled in afterwards. Its extras
      // follow the value in the order the decoder skips them: status, source timestamp, source
      // picoseconds, server timestamp, server picoseconds.
      mask = out.Reserve(1);
      if (mask == nullptr) return MX_E_SIZE;
      *mask = 0x01;
    }
    const MxResult r = EncodeField(field, out, encoding == kEncodingRaw);
    if (MxFailed(r)) return r;
    if (mask != nullptr) {
      if (f & kUadpFieldStatusCode) { *mask |= 0x02; out.U32(0); }
      if (f & kUadpFieldSourceTimestamp) { *mask |= 0x04; out.U64(static_cast<uint64_t>(now)); }
      if (f & kUadpFieldSourcePicoSeconds) { *mask |= 0x10; out.U16(0); }
      if (f & kUadpFieldServerTimestamp) { *mask |= 0x08; out.U64(static_cast<uint64_t>(now)); }
      if (f & kUadpFieldServerPicoSeconds) { *mask |= 0x20; out.U16(0); }
    }
    if (out.failed) return MX_E_SIZE;
    // lastSent is updated only after the field has been written whole, so a failed field still
    // counts as changed for the next delta frame.
    if (field.lastSent != nullptr && field.image != nullptr) std::memcpy(field.lastSent, field.image, field.totalSize);
    ++written;
  }
  if (fieldCount != nullptr) HopPutU16(fieldCount, static_cast<uint16_t>(written));
  // A delta frame with no changed field reports MX_S_NOTHING_DONE.
  return messageType == kUadpDeltaFrame && written == 0 ? MX_S_NOTHING_DONE : MX_OK;
}

// A message is late only when it comes from the same sequence source as the last one applied, is
// behind it, and is behind by less than the replay window. A gap of a window or more is taken as a
// restart, not as lateness.
bool UadpLateForReader(UadpReaderEntry& entry, const UadpSequence& received, bool olderToken, int64_t now) {
  if (entry.lastTaken.source != UadpSequence::None && entry.silenceTicks > 0 &&
      now - entry.lastTakenTime > entry.silenceTicks)
    entry.lastTaken = UadpSequence();  // its publisher fell silent: whatever comes next starts again
  if (received.source == UadpSequence::None || received.source != entry.lastTaken.source) return false;
  const uint32_t behind = UadpReplayWindow::Behind(entry.lastTaken.value, received.value, received.Bits());
  if (behind == 0) return false;
  // A publisher that starts again starts on its newest token: a message of an older one
  // is late however far behind it lies, unless it is newer than the one last applied.
  if (olderToken) return !UadpReplayWindow::IsNewer(entry.lastTaken.value, received.value, received.Bits());
  return behind < UadpReplayWindow::kWindow;
}

MxResult DecodeDataSetMessage(UadpReaderEntry& entry, UadpReadCursor& in, uint8_t* work, int64_t now,
              const UadpSequence& network, bool olderToken, UadpCounters& counters, UadpLogFilter& log) {
  const char* name = entry.reader->Name != nullptr ? entry.reader->Name : "";
  UadpDataSetState* ds = entry.dataSet;
  const uint8_t flags1 = in.U8();
  // The type is not known yet, so a missing or invalid first byte is counted as a key-frame
  // failure.
  if (in.failed || (flags1 & 0x01) == 0) {
    ++counters.keyFramesFailed;
    return MX_E_DATA_INVALID;
  }
  uint8_t type = kUadpKeyFrame;
  uint8_t flags2 = 0;
  if (flags1 & 0x80) {
    flags2 = in.U8();
    type = flags2 & 0x0F;
    if (in.failed) {
      ++counters.keyFramesFailed;
      return MX_E_DATA_INVALID;
    }
    if (type == kUadpEvent) {
      log.Log(2, "Dataset %s - UNSUPPORTED Message Type: Event", name);
      ++counters.eventsFailed;
      return MX_S_NOTHING_DONE;
    }
    // Types above keep-alive are logged but not counted in any counter.
    if (type > kUadpKeepAlive) {
      log.Log(2, "Dataset %s - Illegal Message Type: %d\n", name, type);
      return MX_S_NOTHING_DONE;
    }
  }
  // The whole header is read before anything of it is handed on.
  const uint16_t sequenceNumber = (flags1 & 0x08) ? in.U16() : 0;
  const uint64_t timestamp = (flags2 & 0x10) ? in.U64() : 0;
  const uint16_t picoSeconds = (flags2 & 0x20) ? in.U16() : 0;
  const uint16_t status = (flags1 & 0x10) ? in.U16() : 0;
  const uint32_t major = (flags1 & 0x20) ? in.U32() : 0;
  // The minor version is skipped, not checked.
  if (flags1 & 0x40) in.Skip(4);
  if (in.failed) {
    CountFailure(counters, type);
    return MX_E_DATA_INVALID;
  }
  // A message reordered behind the one last applied would turn the values back.
  UadpSequence sequence = network;
  // A dataset sequence number, when present, overrides the network message's sequence.
  if (flags1 & 0x08) sequence = UadpSequence{UadpSequence::DataSet, sequenceNumber};
  if (UadpLateForReader(entry, sequence, olderToken, now)) return kUadpLateMessage;
  // A major version of 0 in the dataset state accepts any version received.
  if ((flags1 & 0x20) && ds != nullptr && ds->MajorVersion != 0 && major != ds->MajorVersion) {
    CountFailure(counters, type);
    log.Log(2, "Dataset %s - Invalid major version received: %d (expected: %d)\n", name, major, ds->MajorVersion);
    return MX_E_FAIL;
  }

  const uint8_t encoding = flags1 & kEncodingMask;
  const bool raw = encoding == kEncodingRaw;
  bool isNew = true;
  // A repeat of the last sequence number is still decoded, but it does not count as new, so it
  // does not refresh the timeout.
  if (flags1 & 0x08)
    isNew = entry.lastTaken.source != UadpSequence::DataSet || sequenceNumber != entry.lastTaken.value;
  uint32_t count = 0;
  if (ds != nullptr && ds->NoFieldData) {
    isNew = true;
  } else if (type == kUadpKeepAlive) {
    count = 0;  // the header only
  } else if (!raw || type == kUadpDeltaFrame) {
    count = in.U16();
    if (in.failed) {
      CountFailure(counters, type);
      return MX_E_DATA_INVALID;
    }
    if (type == kUadpKeyFrame && count != entry.fieldCount) {
      log.Log(2, "Dataset %s - Invalid field count in DataKeyFrame [%d/%d]", name, count, entry.fieldCount);
      ++counters.keyFramesFailed;
      return MX_E_DATA_INVALID;
    }
  } else {
    count = entry.fieldCount;
  }
  // Only a message that gets this far is applied: its header values are handed on and it
  // becomes the one later messages are judged late against. One refused above moves
  // neither, so a genuine message behind a refused one is still taken.
  if (sequence.source != UadpSequence::None) {
    entry.lastTaken = sequence;
    entry.lastTakenTime = now;
  }
  if (ds != nullptr) {
    if (flags1 & 0x08) { ds->headerMask |= 32; ds->headerSequenceNumber = sequenceNumber; }
    if (flags2 & 0x10) { ds->headerMask |= 1; ds->headerTimestamp = timestamp; }
    if (flags2 & 0x20) { ds->headerMask |= 2; ds->headerPicoSeconds = picoSeconds; }
    if (flags1 & 0x10) { ds->headerMask |= 4; ds->headerStatus = status; }
  }
  // An encoding with both bits set decodes no fields, yet the header has already been applied.
  for (uint32_t k = 0; k < count && encoding != kEncodingMask; ++k) {
    uint32_t index = k;
    if (type == kUadpDeltaFrame) {
      index = in.U16();
      // The index is checked against entry.fieldCount before it is used to pick a field.
      if (in.failed || index >= entry.fieldCount) {
        log.Log(2, "Dataset %s - Invalid field index in DeltaFrame [%d]", name, index);
        ++counters.deltaFramesFailed;
        return MX_E_DATA_INVALID;
      }
    }
    const UadpField& field = entry.fields[index];
    uint8_t mask = 0x01;
    if (encoding == kEncodingDataValue) {
      mask = in.U8();
      if (in.failed) {
        CountFailure(counters, type);
        return MX_E_DATA_INVALID;
      }
    }
    // A raw field always carries a value. A DataValue without bit 0x01 carries none, and the field
    // is left untouched.
    if (raw || (mask & 0x01)) {
      const MxResult r = DecodeField(field, in, raw, work);
      if (MxFailed(r)) {
        if (raw)
          log.Log(2, "Dataset %s - Error decoding raw value at field %d (errCode 0x%X)%s", name, index,
                  r.Word(), MxResultMeaning(r).text);
        else
          log.Log(2, "Dataset %s - Error decoding variant value at field %d (errCode 0x%X)%s", name, index,
                  r.Word(), MxResultMeaning(r).text);
        CountFailure(counters, type);
        return r;
      }
    }
    if (encoding == kEncodingDataValue) {
      // The DataValue extras are skipped, not applied. For example, mask 0x06 skips 4 + 8 = 12
      // bytes.
      uint64_t skip = 0;
      if (mask & 0x02) skip += 4;
      if (mask & 0x04) skip += 8;
      if (mask & 0x10) skip += 2;
      if (mask & 0x08) skip += 8;
      if (mask & 0x20) skip += 2;
      if (!in.Skip(skip)) {
        CountFailure(counters, type);
        return MX_E_DATA_INVALID;
      }
    }
  }
  // Only a new message refreshes lastMessageTime and arms the timeout. A receive state of 3 is
  // logged as a return, and any state other than 2 is set to 2.
  if (isNew) {
    entry.lastMessageTime = now;
    entry.timeoutArmed = true;
    if (ds != nullptr && ds->receiveState == 3)
      log.Log(0, "Dataset %s - Messages received again.", entry.reader->Name);
    if (ds != nullptr && ds->receiveState != 2) ds->receiveState = 2;
  }
  CountSuccess(counters, type);
  return MX_OK;
}
