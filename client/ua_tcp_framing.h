// UA TCP message layer of the own OPC UA client: writes HEL, OPN, MSG and CLO into
// the session's message buffer and reads the server's ACK, OPN, MSG and ERR.
//
// One secure-channel form only: security policy None, every message a single final
// chunk ('F'), no signature, padding or encryption. The session decides what is sent
// when and fills counters and identifiers; this layer only lays out bytes.
//
// Codec form as everywhere in the type system: (record, buffer, in/out offset,
// bound) -> result code, first failure wins.
//   Encoders: a field that does not fit the bound gives kOpcUaBadData (0x98110706).
//     MessageSize always holds the end offset reached (also after a failure); send
//     only when the result is 0, exactly MessageSize bytes. A null buffer measures.
//   Decoders: the block must start at a message boundary. Fewer than 8 bytes:
//     kOpcUaBadData. The message type and chunk type must be the expected ones and
//     MessageSize must lie between the message's fixed header size and the received
//     length, else kUaTcpBadMessage (0x98110705); every field is then read within
//     the message's own end (kOpcUaBadData when one would pass it), and the bytes
//     consumed must equal MessageSize (kUaTcpBadMessage). Once the header passed
//     (type letters and MessageSize), *offset is the end of the message whatever the
//     outcome, so the next message of the block is read from there and a failed one
//     is stepped over whole. A failure in the header leaves *offset where it was: the
//     stream has lost its framing and the connection must be given up.
#pragma once
#include <cstdint>

#include "opcua/types/opcua_types.h"

// A received message that is not what its header promises.
constexpr MxResult kUaTcpBadMessage = MxModuleError(LnkErr::SizeWrong);  // 0x98110705

// The session's message buffer, also the receive window announced in HEL.
constexpr uint32_t kUaTcpBufferSize = 65535;
constexpr uint32_t kUaTcpMaxMessageSize = 0x3FFFC0;
constexpr uint32_t kUaTcpMaxChunkCount = 64;
constexpr uint32_t kUaTcpHeaderSize = 8;
// A MSG up to its body: header, channel, token, sequence number, request id.
constexpr uint32_t kUaTcpMsgHeadSize = 24;
constexpr uint32_t kUaTcpAcknowledgeSize = 28;
// Longest reason text an ERR message may carry.
constexpr uint32_t kUaTcpMaxErrorReason = 4096;

struct UaTcpHello {
  uint32_t ReceiveBufferSize = kUaTcpBufferSize;
  uint32_t SendBufferSize = kUaTcpBufferSize;
  uint32_t MaxMessageSize = kUaTcpMaxMessageSize;
  uint32_t MaxChunkCount = kUaTcpMaxChunkCount;
  OpcUaString EndpointUrl;  // null or empty: written as the null String
};

// What the server acknowledged; read for inspection only (the client keeps its
// own buffer size whatever the server says).
struct UaTcpAcknowledge {
  uint32_t ProtocolVersion = 0;
  uint32_t ReceiveBufferSize = 0;
  uint32_t SendBufferSize = 0;
  uint32_t MaxMessageSize = 0;
  uint32_t MaxChunkCount = 0;
};

// MSG and CLO: the None symmetric header (token id only), the sequence header and
// the body with its encoding NodeId.
struct UaTcpChannelMessage {
  uint32_t SecureChannelId = 0;
  uint32_t TokenId = 0;
  uint32_t SequenceNumber = 0;
  uint32_t RequestId = 0;
  OpcUaTypedStructure Body;
};

// OPN: the asymmetric header, the sequence header and the body. Body is not owned:
// an OpenSecureChannelRequest to send, an OpenSecureChannelResponse to read into.
struct UaTcpOpenSecureChannel {
  uint32_t SecureChannelId = 0;
  OpcUaString SecurityPolicyUri;
  OpcUaByteString SenderCertificate;
  OpcUaByteString ReceiverCertificateThumbprint;
  uint32_t SequenceNumber = 0;
  uint32_t RequestId = 0;
  OpcUaExtensionObject* Body = nullptr;
};

// ERR of the server: the error code and its reason text.
struct UaTcpError {
  uint32_t Error = 0;
  OpcUaString Reason;
};

MxResult UaTcp_EncodeHello(const UaTcpHello& hello, uint8_t* buffer, uint32_t* offset, uint32_t bound);
MxResult UaTcp_DecodeAcknowledge(UaTcpAcknowledge* ack, const uint8_t* data, uint32_t* offset, uint32_t received);
MxResult UaTcp_EncodeOpenSecureChannel(const UaTcpOpenSecureChannel& opn, uint8_t* buffer, uint32_t* offset,
                       uint32_t bound);
MxResult UaTcp_DecodeOpenSecureChannel(UaTcpOpenSecureChannel* opn, const uint8_t* data, uint32_t* offset,
                       uint32_t received);
MxResult UaTcp_EncodeMsg(const UaTcpChannelMessage& msg, uint8_t* buffer, uint32_t* offset, uint32_t bound);
// The part of UaTcp_EncodeMsg before the body (header with MessageSize still 0, channel,
// token, sequence number, request id), for a body written field by field; UaTcp_EndMsg
// then sets the MessageSize of the message from start to end.
MxResult UaTcp_BeginMsg(const UaTcpChannelMessage& msg, uint8_t* buffer, uint32_t* offset, uint32_t bound);
void UaTcp_EndMsg(uint8_t* buffer, uint32_t start, uint32_t end);
MxResult UaTcp_DecodeMsgHeader(UaTcpChannelMessage* msg, const uint8_t* data, uint32_t* offset, uint32_t received);
MxResult UaTcp_EncodeClose(const UaTcpChannelMessage& clo, uint8_t* buffer, uint32_t* offset, uint32_t bound);
// Reads an ERR message, so that a refused HEL or a broken channel can be told apart
// from a malformed answer.
MxResult UaTcp_DecodeError(UaTcpError* err, const uint8_t* data, uint32_t* offset, uint32_t received);
