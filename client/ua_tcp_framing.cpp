#include "client/ua_tcp_framing.h"

#include <cstring>

namespace {

// Fixed part of each received message: header plus the fields before any
// variable-length one.
constexpr uint32_t kOpenHeaderSize = 32;     // OPN: header, channel, three null strings, sequence, request
constexpr uint32_t kErrorHeaderSize = 16;    // ERR: header, error, reason length

// Type letters and 'F', then room for MessageSize. Returns where MessageSize goes.
MxResult BeginMessage(const char* type3, uint8_t* buffer, uint32_t* offset, uint32_t bound,
                      uint32_t* sizeAt) {
  if (!OpcUaFits(*offset, kUaTcpHeaderSize, bound)) return kOpcUaBadData;
  if (buffer != nullptr) {
    std::memcpy(buffer + *offset, type3, 3);
    buffer[*offset + 3] = 'F';
  }
  *sizeAt = *offset + 4;
  *offset += kUaTcpHeaderSize;
  return MX_OK;
}

// MessageSize is the end reached, whatever the outcome: the caller sends only on 0.
MxResult EndMessage(MxResult r, uint8_t* buffer, uint32_t start, uint32_t sizeAt, uint32_t end) {
  uint32_t size = end - start;
  if (buffer != nullptr) le::Put32(buffer + sizeAt, size);
  return r;
}

MxResult PutU32(uint32_t v, uint8_t* buffer, uint32_t* offset, uint32_t bound) {
  return OpcUaEncodeScalar(v, buffer, offset, bound);
}

MxResult GetU32(uint32_t* v, const uint8_t* data, uint32_t* offset, uint32_t end) {
  return OpcUaDecodeScalar(v, data, offset, end);
}

// Checks the header of a received message and gives the end of the message. The
// size must cover the message's fixed part and lie within what arrived (64-bit
// sum: offset + size must not wrap).
MxResult BeginRead(const char* type3, const uint8_t* data, uint32_t offset, uint32_t received,
                   uint32_t minSize, uint32_t* end) {
  if (data == nullptr || !OpcUaFits(offset, kUaTcpHeaderSize, received)) return kOpcUaBadData;
  if (std::memcmp(data + offset, type3, 3) != 0 || data[offset + 3] != 'F') return kUaTcpBadMessage;
  const uint32_t size = le::U32(data + offset + 4);
  if (size < minSize || !OpcUaFits(offset, size, received)) return kUaTcpBadMessage;
  *end = offset + size;
  return MX_OK;
}

// Once the header is good, the reader stands at the message end whatever the
// outcome: a message that fails inside is stepped over whole, never read from
// its middle.
MxResult EndRead(MxResult r, uint32_t at, uint32_t end, uint32_t* offset) {
  *offset = end;
  if (MxFailed(r)) return r;
  return at != end ? kUaTcpBadMessage : MX_OK;
}

// Channel, token, sequence number and request id.
MxResult PutChannelFields(const UaTcpChannelMessage& msg, uint8_t* buffer, uint32_t* offset, uint32_t bound) {
  MxResult r = PutU32(msg.SecureChannelId, buffer, offset, bound);
  if (MxSucceeded(r)) r = PutU32(msg.TokenId, buffer, offset, bound);
  if (MxSucceeded(r)) r = PutU32(msg.SequenceNumber, buffer, offset, bound);
  if (MxSucceeded(r)) r = PutU32(msg.RequestId, buffer, offset, bound);
  return r;
}

MxResult EncodeChannel(const char* type3, const UaTcpChannelMessage& msg, uint8_t* buffer, uint32_t* offset,
       uint32_t bound) {
  uint32_t start = *offset;
  uint32_t sizeAt = 0;
  MxResult r = BeginMessage(type3, buffer, offset, bound, &sizeAt);
  if (MxFailed(r)) return r;
  if (msg.Body.Body() == nullptr) r = kOpcUaBadData;  // nothing to send
  if (MxSucceeded(r)) r = PutChannelFields(msg, buffer, offset, bound);
  if (MxSucceeded(r)) r = msg.Body.Encode(buffer, offset, bound);
  return EndMessage(r, buffer, start, sizeAt, *offset);
}

}  // namespace

MxResult UaTcp_EncodeHello(const UaTcpHello& hello, uint8_t* buffer, uint32_t* offset, uint32_t bound) {
  uint32_t start = *offset;
  uint32_t sizeAt = 0;
  MxResult r = BeginMessage("HEL", buffer, offset, bound, &sizeAt);
  if (MxFailed(r)) return r;
  r = PutU32(0, buffer, offset, bound);  // protocol version
  if (MxSucceeded(r)) r = PutU32(hello.ReceiveBufferSize, buffer, offset, bound);
  if (MxSucceeded(r)) r = PutU32(hello.SendBufferSize, buffer, offset, bound);
  if (MxSucceeded(r)) r = PutU32(hello.MaxMessageSize, buffer, offset, bound);
  if (MxSucceeded(r)) r = PutU32(hello.MaxChunkCount, buffer, offset, bound);
  if (MxSucceeded(r)) {
    // An empty URL goes out as the null String, not as length 0.
    if (hello.EndpointUrl.IsNull() || hello.EndpointUrl.Size() <= 0)
      r = OpcUaEncodeScalar(int32_t(-1), buffer, offset, bound);
    else
      r = hello.EndpointUrl.Encode(buffer, offset, bound);
  }
  return EndMessage(r, buffer, start, sizeAt, *offset);
}

MxResult UaTcp_DecodeAcknowledge(UaTcpAcknowledge* ack, const uint8_t* data, uint32_t* offset, uint32_t received) {
  uint32_t end = 0;
  MxResult r = BeginRead("ACK", data, *offset, received, kUaTcpAcknowledgeSize, &end);
  if (MxFailed(r)) return r;
  if (end - *offset != kUaTcpAcknowledgeSize) return kUaTcpBadMessage;  // the header is what is wrong
  uint32_t at = *offset + kUaTcpHeaderSize;
  r = GetU32(&ack->ProtocolVersion, data, &at, end);
  if (MxSucceeded(r)) r = GetU32(&ack->ReceiveBufferSize, data, &at, end);
  if (MxSucceeded(r)) r = GetU32(&ack->SendBufferSize, data, &at, end);
  if (MxSucceeded(r)) r = GetU32(&ack->MaxMessageSize, data, &at, end);
  if (MxSucceeded(r)) r = GetU32(&ack->MaxChunkCount, data, &at, end);
  return EndRead(r, at, end, offset);
}

MxResult UaTcp_EncodeOpenSecureChannel(const UaTcpOpenSecureChannel& opn, uint8_t* buffer, uint32_t* offset,
                                       uint32_t bound) {
  uint32_t start = *offset;
  uint32_t sizeAt = 0;
  MxResult r = BeginMessage("OPN", buffer, offset, bound, &sizeAt);
  if (MxFailed(r)) return r;
  if (opn.Body == nullptr) r = kOpcUaBadData;
  if (MxSucceeded(r)) r = PutU32(opn.SecureChannelId, buffer, offset, bound);
  if (MxSucceeded(r)) r = opn.SecurityPolicyUri.Encode(buffer, offset, bound);
  if (MxSucceeded(r)) r = opn.SenderCertificate.Encode(buffer, offset, bound);
  if (MxSucceeded(r)) r = opn.ReceiverCertificateThumbprint.Encode(buffer, offset, bound);
  if (MxSucceeded(r)) r = PutU32(opn.SequenceNumber, buffer, offset, bound);
  if (MxSucceeded(r)) r = PutU32(opn.RequestId, buffer, offset, bound);
  if (MxSucceeded(r)) r = OpcUaNodeId(0, opn.Body->GetBinaryEncodingId()).Encode(buffer, offset, bound);
  if (MxSucceeded(r)) r = opn.Body->Encode(buffer, offset, bound);
  return EndMessage(r, buffer, start, sizeAt, *offset);
}

MxResult UaTcp_DecodeOpenSecureChannel(UaTcpOpenSecureChannel* opn, const uint8_t* data, uint32_t* offset,
                                       uint32_t received) {
  uint32_t end = 0;
  MxResult r = BeginRead("OPN", data, *offset, received, kOpenHeaderSize, &end);
  if (MxFailed(r)) return r;
  if (opn->Body == nullptr) return EndRead(kOpcUaBadData, 0, end, offset);  // nothing to read the body into
  uint32_t at = *offset + kUaTcpHeaderSize;
  r = GetU32(&opn->SecureChannelId, data, &at, end);
  if (MxSucceeded(r)) r = opn->SecurityPolicyUri.Decode(data, &at, end);
  if (MxSucceeded(r)) r = opn->SenderCertificate.Decode(data, &at, end);
  if (MxSucceeded(r)) r = opn->ReceiverCertificateThumbprint.Decode(data, &at, end);
  if (MxSucceeded(r)) r = GetU32(&opn->SequenceNumber, data, &at, end);
  if (MxSucceeded(r)) r = GetU32(&opn->RequestId, data, &at, end);
  if (MxSucceeded(r)) {
    uint32_t idAt = at;
    OpcUaNodeId encodingId;
    r = encodingId.Decode(data, &at, end);
    // Another body (a ServiceFault, say) must not be read as the expected one.
    uint32_t expected = opn->Body->GetBinaryEncodingId();
    if (MxSucceeded(r) && (encodingId.NamespaceIndex() != 0 || encodingId.Kind() != kOpcUaIdNumeric ||
                   encodingId.Numeric() != expected)) {
      at = idAt;
      r = kOpcUaBadData;
    }
  }
  if (MxSucceeded(r)) r = opn->Body->Decode(data, &at, end);
  return EndRead(r, at, end, offset);
}

MxResult UaTcp_EncodeMsg(const UaTcpChannelMessage& msg, uint8_t* buffer, uint32_t* offset, uint32_t bound) {
  return EncodeChannel("MSG", msg, buffer, offset, bound);
}

MxResult UaTcp_BeginMsg(const UaTcpChannelMessage& msg, uint8_t* buffer, uint32_t* offset, uint32_t bound) {
  uint32_t sizeAt = 0;
  MxResult r = BeginMessage("MSG", buffer, offset, bound, &sizeAt);
  if (MxSucceeded(r)) r = PutChannelFields(msg, buffer, offset, bound);
  return r;
}

void UaTcp_EndMsg(uint8_t* buffer, uint32_t start, uint32_t end) {
  MxIgnore(EndMessage(MX_OK, buffer, start, start + 4, end), "given MX_OK it only writes the size");
}

MxResult UaTcp_DecodeMsgHeader(UaTcpChannelMessage* msg, const uint8_t* data, uint32_t* offset, uint32_t received) {
  uint32_t end = 0;
  MxResult r = BeginRead("MSG", data, *offset, received, kUaTcpMsgHeadSize, &end);
  if (MxFailed(r)) return r;
  uint32_t at = *offset + kUaTcpHeaderSize;
  r = GetU32(&msg->SecureChannelId, data, &at, end);
  if (MxSucceeded(r)) r = GetU32(&msg->TokenId, data, &at, end);
  if (MxSucceeded(r)) r = GetU32(&msg->SequenceNumber, data, &at, end);
  if (MxSucceeded(r)) r = GetU32(&msg->RequestId, data, &at, end);
  // An encoding id without a class leaves the envelope empty and its body unread,
  // which the size check below then refuses.
  if (MxSucceeded(r)) r = msg->Body.Decode(data, &at, end);
  return EndRead(r, at, end, offset);
}

MxResult UaTcp_EncodeClose(const UaTcpChannelMessage& clo, uint8_t* buffer, uint32_t* offset, uint32_t bound) {
  return EncodeChannel("CLO", clo, buffer, offset, bound);
}

MxResult UaTcp_DecodeError(UaTcpError* err, const uint8_t* data, uint32_t* offset, uint32_t received) {
  uint32_t end = 0;
  MxResult r = BeginRead("ERR", data, *offset, received, kErrorHeaderSize, &end);
  if (MxFailed(r)) return r;
  uint32_t at = *offset + kUaTcpHeaderSize;
  r = GetU32(&err->Error, data, &at, end);
  // The reason has UA TCP's own limit, not the one of Strings in service messages.
  int32_t length = -1;
  if (MxSucceeded(r)) r = OpcUaDecodeInt32(&length, data, &at, end);
  if (MxSucceeded(r) && (length < -1 || length > int32_t(kUaTcpMaxErrorReason) ||
                 !OpcUaFits(at, uint32_t(length < 0 ? 0 : length), end)))
    r = kOpcUaBadString;
  if (MxSucceeded(r) && length > 0) {
    r = err->Reason.Assign(reinterpret_cast<const char*>(data + at), length);
    at += uint32_t(length);
  }
  return EndRead(r, at, end, offset);
}
