#include "pubsub/uadp_announcement.h"

#include <cstring>

#include "module/base/mx_alloc.h"
#include "opcua/types/generated/opcua_structures.h"
#include "pubsub/uadp_wire.h"

namespace {

constexpr MxResult kNotTaken = MxModuleError(LnkErr::NotSupported);

// Writes into a buffer or, without one, only counts. The position is kept in 64
// bits, so that no sum of sizes wraps before it is checked.
struct Sink {
  uint8_t* data = nullptr;
  uint32_t capacity = 0;
  uint64_t pos = 0;
  MxResult result = MX_OK;

  void Bytes(const void* src, uint64_t n) {
    if (MxFailed(result)) return;
    if (data != nullptr) {
      if (pos + n > capacity) {
        result = MX_E_SIZE;
        return;
      }
      if (n != 0) std::memcpy(data + pos, src, static_cast<size_t>(n));
    }
    pos += n;
  }
  void U8(uint8_t v) { Bytes(&v, 1); }
  void U16(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    Bytes(b, 2);
  }
  void U32(uint32_t v) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    Bytes(b, 4);
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v));
    U32(static_cast<uint32_t>(v >> 32));
  }
  // A structure (or array) in its OPC UA binary form.
  template <typename T>
  void Encoded(const T& value) {
    if (MxFailed(result)) return;
    if (pos > 0xFFFFFFFFu) {
      result = MX_E_SIZE;
      return;
    }
    uint32_t offset = static_cast<uint32_t>(pos);
    const MxResult r = data != nullptr ? value.Encode(data, &offset, capacity)
                                       : value.Encode(nullptr, &offset, kOpcUaMeasureUnbounded);
    if (MxFailed(r)) {
      // A structure that did not fit the buffer is a buffer too small.
      result = data != nullptr && r == kOpcUaBadData ? MX_E_SIZE : r;
      return;
    }
    pos = offset;
  }

  MxResult Finish(uint32_t* length) {
    if (MxFailed(result)) return result;
    if (pos > 0xFFFFFFFFu) return MX_E_SIZE;
    *length = static_cast<uint32_t>(pos);
    return MX_OK;
  }
};

// Flags of a discovery announcement with a PublisherId and an unsecured security
// header, the PublisherId, the security header, the announcement type and its
// sequence number.
void WriteHead(Sink& s, const UadpPublisherId& id, uint8_t type, uint16_t sequence) {
  const uint8_t idType = id.type <= kUadpPublisherIdString ? id.type : kUadpPublisherIdByte;
  s.U8(0x91);                                             // version 1, PublisherId, ExtendedFlags1
  s.U8(static_cast<uint8_t>(0x90 | idType));               // security header, ExtendedFlags2
  s.U8(static_cast<uint8_t>(kUadpNetworkMessageAnnouncement << 2));
  switch (idType) {
    case kUadpPublisherIdByte: s.U8(static_cast<uint8_t>(id.number)); break;
    case kUadpPublisherIdUInt16: s.U16(static_cast<uint16_t>(id.number)); break;
    case kUadpPublisherIdUInt32: s.U32(static_cast<uint32_t>(id.number)); break;
    case kUadpPublisherIdUInt64: s.U64(id.number); break;
    default:
      s.U32(id.stringLength);
      s.Bytes(id.string, id.string != nullptr ? id.stringLength : 0);
      break;
  }
  // SecurityFlags, SecurityTokenId and NonceLength: not secured.
  s.U8(0);
  s.U32(0);
  s.U8(0);
  s.U8(type);
  s.U16(sequence);
}

Sink MakeSink(uint8_t* buffer, uint32_t capacity) {
  Sink s;
  s.data = buffer;
  s.capacity = buffer != nullptr ? capacity : 0;
  return s;
}

bool BadPublisherId(const UadpPublisherId& id) {
  return id.type == kUadpPublisherIdString && (id.stringLength > 0x7FFFFFFF || (id.string == nullptr && id.stringLength != 0));
}

}  // namespace

MxResult WriteUadpMetaDataAnnouncement(uint8_t* buffer, uint32_t capacity, uint32_t* length,
                                       const UadpPublisherId& publisherId, uint16_t sequence, uint16_t dataSetWriterId,
                                       const DataSetMetaDataType& metaData) {
  if (length == nullptr) return MX_E_POINTER;
  if (BadPublisherId(publisherId)) return MX_E_INVALID_PARAM;
  Sink s = MakeSink(buffer, capacity);
  WriteHead(s, publisherId, kUadpAnnounceMetaData, sequence);
  s.U16(dataSetWriterId);
  s.Encoded(metaData);
  s.U32(0);  // StatusCode Good
  return s.Finish(length);
}

MxResult WriteUadpConnectionAnnouncement(uint8_t* buffer, uint32_t capacity, uint32_t* length,
                                         const UadpPublisherId& publisherId, uint16_t sequence,
                                         const PubSubConnectionDataType& announced) {
  if (length == nullptr) return MX_E_POINTER;
  if (BadPublisherId(publisherId)) return MX_E_INVALID_PARAM;
  Sink s = MakeSink(buffer, capacity);
  WriteHead(s, publisherId, kUadpAnnounceConnection, sequence);
  s.U32(1);  // an array of one connection
  s.Encoded(announced);
  return s.Finish(length);
}

MxResult WriteUadpStatusAnnouncement(uint8_t* buffer, uint32_t capacity, uint32_t* length,
                                     const UadpPublisherId& publisherId, uint16_t sequence, int32_t state) {
  if (length == nullptr) return MX_E_POINTER;
  if (BadPublisherId(publisherId)) return MX_E_INVALID_PARAM;
  Sink s = MakeSink(buffer, capacity);
  WriteHead(s, publisherId, kUadpAnnounceApplication, sequence);
  s.U16(kUadpApplicationInfoStatus);
  s.U8(0);  // IsCyclic false: no report times follow
  s.U32(static_cast<uint32_t>(state));
  return s.Finish(length);
}

MxResult UadpAnnouncedConnection(const PubSubConnectionDataType& connection, PubSubConnectionDataType* announced) {
  if (announced == nullptr) return MX_E_POINTER;
  uint32_t size = 0;
  MxResult r = connection.Encode(nullptr, &size, kOpcUaMeasureUnbounded);
  if (MxFailed(r)) return r;
  auto* buffer = static_cast<uint8_t*>(ModuleMemAlloc(size != 0 ? size : 1));
  if (buffer == nullptr) return MX_E_NO_MEMORY;
  uint32_t offset = 0;
  r = connection.Encode(buffer, &offset, size);
  if (MxSucceeded(r)) {
    offset = 0;
    r = announced->Decode(buffer, &offset, size);
  }
  ModuleMemFree(buffer);
  if (MxFailed(r)) return r;
  r = announced->ConnectionProperties.Resize(0);
  if (MxSucceeded(r)) r = announced->ReaderGroups.Resize(0);
  for (int32_t g = 0; g < announced->WriterGroups.Count() && MxSucceeded(r); ++g) {
    WriterGroupDataType* group = announced->WriterGroups.At(static_cast<uint32_t>(g));
    r = group->GroupProperties.Resize(0);
    for (int32_t i = 0; i < group->DataSetWriters.Count() && MxSucceeded(r); ++i)
      r = group->DataSetWriters.At(static_cast<uint32_t>(i))->DataSetWriterProperties.Resize(0);
  }
  return r;
}

namespace {

// A structure or array decoded at the cursor; the cursor moves behind it.
template <typename T>
MX_CHECK_RETURN MxResult DecodeAt(UadpReadCursor& in, T& value) {
  if (in.failed) return MX_E_DATA_INVALID;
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
  if (in.failed || (flags & 0x0F) != 1) return 1;
  const uint8_t ext1 = (flags & 0x80) != 0 ? in.U8() : 0;
  const uint8_t ext2 = (ext1 & 0x80) != 0 ? in.U8() : 0;
  if (in.failed || ((ext2 >> 2) & 0x07) != kUadpNetworkMessageAnnouncement) return 1;
  // Chunks, promoted fields and a payload header have no place in what this reads.
  if ((ext2 & 0x03) != 0 || (flags & 0x40) != 0) return kNotTaken;

  if ((flags & 0x10) != 0) {
    UadpPublisherId& id = out->publisherId;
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
  out->type = in.U8();
  out->sequenceNumber = in.U16();
  if (in.failed) return MX_E_DATA_INVALID;

  MxResult r = MX_OK;
  switch (out->type) {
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
      if (!in.failed && out->applicationInformationType != kUadpApplicationInfoStatus) return kNotTaken;
      out->isCyclic = in.U8() != 0;
      out->state = in.I32();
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
