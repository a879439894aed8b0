#include "pubsub/uadp_announcement.h"

#include <cstring>

#include "opcua/types/generated/opcua_structures.h"
#include "pubsub/uadp_wire.h"

namespace {

// Writes into a buffer or, without one, only counts. The position is kept in 64
// bits, so that no sum of sizes wraps before it is checked.
struct Sink : UadpTypedWrites<Sink> {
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
