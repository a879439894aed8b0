/*
 * Reads one UADP network message as a discovery announcement. ReadUadpAnnouncement walks a
 * UadpReadCursor through the header in wire order (version and flags byte, extended flags 1 and 2,
 * then publisher id, DataSetClassId, group header, timestamp, picoseconds and security header as
 * their flags say), then the announcement type, sequence number and the body of that type.
 * DecodeAt hands the cursor's position to the structures' own Decode methods. The cursor's failed
 * flag is checked after a run of reads rather than after each one, and the message must end
 * exactly where the announcement does.
 */
#include "uadp_announcement_reader.h"

#include "os/mx_result.h"
#include "pubsub/uadp_wire.h"

namespace {
// The result for announcements this reader declines, kept apart from malformed data
// (MX_E_DATA_INVALID) and from messages that are no announcement (MX_S_NOTHING_DONE).
constexpr MxResult kNotTaken = MxModuleError(LnkErr::NotSupported);
}  // namespace

namespace {

// A structure or array decoded at the cursor; the cursor moves behind it.
template <typename T>
MxResult DecodeAt(UadpReadCursor& in, T& value) {
  if (in.failed) return MX_E_DATA_INVALID;
  // Decode works on a copy of the position, so the cursor moves only on success; failures other
  // than out of memory all become MX_E_DATA_INVALID.
  uint32_t offset = in.pos;
  const MxResult r = value.Decode(in.data, &offset, in.size);
  if (MxFailed(r)) return r == kOpcUaNoMemory ? r : MX_E_DATA_INVALID;
  in.pos = offset;
  return MX_OK;
}

}  // namespace

MxResult ReadUadpAnnouncement(const uint8_t* data, uint32_t length, UadpAnnouncement* out,
                              DataSetMetaDataType* metaData, OpcUaArray<PubSubConnectionDataType>* connections) {
  if (out == nullptr || (data == nullptr && length != 0)) return MX_E_POINTER;
  *out = UadpAnnouncement();
  UadpReadCursor in(data, length);
  const uint8_t flags = in.U8();
  // The low nibble is the UADP version and only version 1 is read; e.g. 0x91 is version 1 with
  // extended flags 1 (0x80) and a publisher id (0x10).
  if (in.failed || (flags & 0x0F) != 1) return MX_S_NOTHING_DONE;
  const uint8_t ext1 = (flags & 0x80) != 0 ? in.U8() : 0;
  // An extended flags byte that is absent reads as 0.
  const uint8_t ext2 = (ext1 & 0x80) != 0 ? in.U8() : 0;
  // Bits 2 to 4 of ext2 hold the network message type; e.g. ext2 0x0C gives (0x0C >> 2) & 7 = 3.
  if (in.failed || ((ext2 >> 2) & 0x07) != kUadpNetworkMessageAnnouncement) return MX_S_NOTHING_DONE;
  // Chunks, promoted fields and a payload header have no place in what this reads.
  if ((ext2 & 0x03) != 0 || (flags & 0x40) != 0) return kNotTaken;

  if ((flags & 0x10) != 0) {
    UadpPublisherId& id = out->publisherId;
    // The low three bits of ext1 choose the id's width; a string id is an Int32 length and its
    // bytes, and a negative length (the null string too) is malformed.
    id.type = ext1 & 0x07;
    switch (id.type) {
      case kUadpPublisherIdByte: id.number = in.U8(); break;
      case kUadpPublisherIdUInt16: id.number = in.U16(); break;
      case kUadpPublisherIdUInt32: id.number = in.U32(); break;
      case kUadpPublisherIdUInt64: id.number = in.U64(); break;
      case kUadpPublisherIdString: {
        const int32_t n = in.I32();
        if (in.failed || n < 0) return MX_E_DATA_INVALID;
        id.string = in.Take(static_cast<uint32_t>(n));
        id.stringLength = static_cast<uint32_t>(n);
        break;
      }
      default: return MX_E_DATA_INVALID;
    }
  }
  if ((ext1 & 0x08) != 0) in.Skip(16);  // DataSetClassId
  if ((flags & 0x20) != 0) {
    // Each group flag bit adds its field's size; e.g. group 0x05 skips 2 + 2 = 4 bytes.
    const uint8_t group = in.U8();
    in.Skip(((group & 0x01) ? 2u : 0u) + ((group & 0x02) ? 4u : 0u) + ((group & 0x04) ? 2u : 0u) +
            ((group & 0x08) ? 2u : 0u));
  }
  if ((ext1 & 0x20) != 0) in.Skip(8);  // Timestamp
  if ((ext1 & 0x40) != 0) in.Skip(2);  // PicoSeconds
  if ((ext1 & 0x10) != 0) {
    const uint8_t security = in.U8();
    in.Skip(4);  // SecurityTokenId
    const uint8_t nonceLength = in.U8();
    in.Skip(nonceLength);
    // Signed, encrypted or with a footer: the keys are not this reader's.
    if (!in.failed && (security & 0x07) != 0) return kNotTaken;
  }
  // A message cut short anywhere in the header fails here as invalid data.
  out->type = in.U8();
  out->sequenceNumber = in.U16();
  if (in.failed) return MX_E_DATA_INVALID;

  MxResult r = MX_OK;
  switch (out->type) {
    // Without a caller's target the structure is decoded into a local, so the cursor still moves
    // past it and the final length check holds.
    case kUadpAnnounceMetaData: {
      out->dataSetWriterId = in.U16();
      if (metaData != nullptr) {
        r = DecodeAt(in, *metaData);
      } else {
        DataSetMetaDataType local;
        r = DecodeAt(in, local);
      }
      if (MxFailed(r)) return r;
      out->statusCode = in.U32();
      break;
    }
    case kUadpAnnounceConnection:
      if (connections != nullptr) {
        r = DecodeAt(in, *connections);
      } else {
        OpcUaArray<PubSubConnectionDataType> local;
        r = DecodeAt(in, local);
      }
      if (MxFailed(r)) return r;
      break;
    case kUadpAnnounceApplication:
      out->applicationInformationType = in.U16();
      // in.failed is checked first so a truncated message reports invalid data rather than a
      // declined type.
      if (!in.failed && out->applicationInformationType != kUadpApplicationInfoStatus) return kNotTaken;
      out->isCyclic = in.U8() != 0;
      out->state = in.I32();
      // Next report time and timestamp are present only in a cyclic status.
      if (out->isCyclic) {
        out->nextReportTime = static_cast<int64_t>(in.U64());
        out->timestamp = static_cast<int64_t>(in.U64());
      }
      break;
    default:
      return kNotTaken;
  }
  // The announcement is the whole message.
  if (in.failed || in.pos != in.size) return MX_E_DATA_INVALID;
  return MX_OK;
}
