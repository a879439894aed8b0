// COpcUaRtSession: the receive side. Received bytes gather in the receive record;
// every complete message is handled, an incomplete one waits for its rest, and one
// pass handles a bounded number of messages.
#include <cmath>
#include <cstring>

#include "client/opcua_rt_session.h"
#include "module/base/mx_result_text.h"
#include "module/messaging/hop_addr.h"

namespace {

constexpr uint32_t kBadUnexpectedError = 0x80010000u;
constexpr uint32_t kBadDecodingError = 0x80070000u;
constexpr uint32_t kBadUnknownResponse = 0x80090000u;
constexpr uint32_t kBadNoMatch = 0x806F0000u;
constexpr uint32_t kBadTcpMessageTypeInvalid = 0x807E0000u;


bool IsGood(uint32_t status) { return status < 0x40000000u; }

// ServiceResult and RequestHandle of any response: its ResponseHeader follows the
// encoding NodeId after the 24 bytes of a MSG header.
bool ReadResponseHeader(const uint8_t* data, uint32_t size, uint32_t* serviceResult) {
  uint32_t at = 24;
  if (MxFailed(OpcUaNodeId::Skip(data, &at, size)) || !OpcUaFits(at, 16, size)) return false;
  *serviceResult = HopGetU32(data + at + 12);
  return true;
}

// The TypeId a response of this kind must have (0: any).
template <typename K>
uint32_t ExpectedType(K kind) {
  switch (kind) {
    case K::Read:
    case K::KeepAlive: return ReadResponse::kTypeId;
    case K::Write: return WriteResponse::kTypeId;
    case K::Call: return CallResponse::kTypeId;
    case K::Browse: return BrowseResponse::kTypeId;
    case K::Publish: return PublishResponse::kTypeId;
    case K::CreateSubscription: return CreateSubscriptionResponse::kTypeId;
    case K::CreateMonitoredItems: return CreateMonitoredItemsResponse::kTypeId;
    default: return 0;
  }
}

}  // namespace

void COpcUaRtSession::ProcessReceived() {
  const uint32_t generation = m_nGeneration;
  uint8_t* data = m_rx.data;
  const uint32_t length = m_rx.held;
  uint32_t off = 0;
  for (uint32_t messages = 0; length - off >= kUaTcpHeaderSize && messages < kOpcUaRtMaxMessagesPerCycle;
       ++messages) {
    const uint32_t size = HopGetU32(data + off + 4);
    if (size < kUaTcpHeaderSize || size > m_rx.capacity) {
      // Larger than what HEL allowed, or no message at all: the stream cannot be
      // followed any further. The request it answers is the one too large; the others
      // only lose their connection.
      if (size > m_rx.capacity) RefuseOversizedAnswer(data + off, length - off);
      if (generation != m_nGeneration) return;
      NoteDropDetail("message of %u bytes refused (receive buffer %u)", size, m_rx.capacity);
      EndChannel(MxResult::FromWord(kOpcUaBadTcpMessageTooLarge));
      return;
    }
    if (size > length - off) break;  // the rest comes with a later read
    MxIgnore(HandleMessage(data + off, size), "each handler skips a refused message or ends the connection itself");
    if (generation != m_nGeneration) return;  // the connection was reset meanwhile
    off += size;
  }
  if (off != 0) {
    std::memmove(data, data + off, length - off);
    m_rx.held = length - off;
  }
}

MxResult COpcUaRtSession::HandleMessage(const uint8_t* data, uint32_t size) {
  if (std::memcmp(data, "ERR", 3) == 0) return HandleError(data, size);
  if (std::memcmp(data, "ACK", 3) == 0) {
    return m_nState == OpcUaRtState::AwaitAcknowledge ? HandleAcknowledge(data, size) : MX_OK;
  }
  if (std::memcmp(data, "OPN", 3) == 0) return HandleOpen(data, size);
  if (std::memcmp(data, "MSG", 3) == 0) {
    if (data[3] != 'F') return HandleChunk(data, size);
    switch (m_nState) {
      case OpcUaRtState::AwaitGetEndpoints:
      case OpcUaRtState::AwaitCreateSession:
      case OpcUaRtState::AwaitActivateSession:
        return HandleConnectStep(data, size);
      case OpcUaRtState::Connected:
      case OpcUaRtState::SendCloseSession:
        return HandleServiceMessage(data, size);
      case OpcUaRtState::AwaitCloseSession: {
        // Whatever arrives now counts as the CloseSession answer.
        const uint32_t generation = m_nGeneration;
        MxResult r = HandleServiceMessage(data, size);
        if (generation == m_nGeneration) EnterState(OpcUaRtState::SendClose, 0);
        return r;
      }
      default:
        return MX_OK;
    }
  }
  // No message type of UA TCP: the peer does not speak it.
  EndChannel(MxResult::FromWord(kBadTcpMessageTypeInvalid));
  return MxResult::FromWord(kBadTcpMessageTypeInvalid);
}

// A service answer of ours whose size passes the receive buffer: its request learns
// that its answer is too large (its size is known). Handshake steps and
// messages of another channel are left to the drop that follows.
void COpcUaRtSession::RefuseOversizedAnswer(const uint8_t* data, uint32_t held) {
  if (held < kUaTcpMsgHeadSize || std::memcmp(data, "MSG", 3) != 0 || HopGetU32(data + 8) != m_nSecureChannelId)
    return;
  Pending* p = FindPending(HopGetU32(data + 20));
  if (p == nullptr || p->kind == Kind::Step) return;
  const Pending entry = *p;
  RemovePending(p);
  if (entry.kind == Kind::KeepAlive) m_nKeepAliveRequestId = 0;
  Deliver(entry.kind, entry.handle, kOpcUaBadResponseTooLarge, nullptr);
}

MxResult COpcUaRtSession::HandleAcknowledge(const uint8_t* data, uint32_t size) {
  uint32_t off = 0;
  UaTcpAcknowledge ack;
  MxResult r = UaTcp_DecodeAcknowledge(&ack, data, &off, size);
  if (MxFailed(r)) return r;  // not an acknowledge: the supervision ends the wait
  m_acknowledge = ack;
  // Nothing larger than the server takes is sent.
  uint32_t bound = kOpcUaRtSendBufferSize;
  if (ack.ReceiveBufferSize != 0 && ack.ReceiveBufferSize < bound) bound = ack.ReceiveBufferSize;
  if (ack.MaxMessageSize != 0 && ack.MaxMessageSize < bound) bound = ack.MaxMessageSize;
  m_nSendBound = bound < 64 ? 64 : bound;
  EnterState(OpcUaRtState::SendOpen, SetupStepMs());
  return MX_OK;
}

MxResult COpcUaRtSession::HandleOpen(const uint8_t* data, uint32_t size) {
  const bool opening = m_nState == OpcUaRtState::AwaitOpen;
  const bool renewing = !opening && m_nOpenRequestId != 0 &&
                        (m_nState == OpcUaRtState::Connected || m_nState == OpcUaRtState::SendCloseSession ||
                         m_nState == OpcUaRtState::AwaitCloseSession);
  if (!opening && !renewing) return MX_OK;
  OpenSecureChannelResponse response;
  UaTcpOpenSecureChannel opn;
  opn.Body = &response;
  uint32_t off = 0;
  MxResult r = UaTcp_DecodeOpenSecureChannel(&opn, data, &off, size);
  if (MxSucceeded(r) && opn.RequestId != m_nOpenRequestId) r = MxResult::FromWord(kOpcUaBadRequestIdInvalid);
  if (MxSucceeded(r) && renewing && opn.SecureChannelId != m_nSecureChannelId) r = MxResult::FromWord(kOpcUaBadSecureChannelIdInvalid);
  // The header and the token must name the same channel.
  if (MxSucceeded(r) && opn.SecureChannelId != response.SecurityToken.ChannelId) r = MxResult::FromWord(kOpcUaBadSecureChannelIdInvalid);
  if (MxSucceeded(r) && !IsGood(response.ResponseHeader.ServiceResult.value))
    r = MxResult::FromWord(response.ResponseHeader.ServiceResult.value);
  RemovePending(FindPending(m_nOpenRequestId));
  m_nOpenRequestId = 0;
  if (MxFailed(r)) {
    EndChannel(r);
    return r;
  }
  m_nSecureChannelId = opn.SecureChannelId;
  m_nPreviousTokenId = renewing ? m_nTokenId : 0;
  m_nTokenId = response.SecurityToken.TokenId;
  m_nRevisedLifetime = response.SecurityToken.RevisedLifetime;
  // Renewed at three quarters of the lifetime the server granted.
  m_tokenRenewal.Start(static_cast<uint32_t>((uint64_t(m_nRevisedLifetime) * 3) / 4));
  r = TakeServerCertificate(m_security.SetPeerCertificate(
      nullptr, 0, response.ServerNonce.Data(),
      response.ServerNonce.Length() > 0 ? uint32_t(response.ServerNonce.Length()) : 0));
  if (MxFailed(r)) {
    EndChannel(r);
    return r;
  }
  if (renewing) {
    ++m_nTokenRenewals;
  } else {
    ++m_nChannelsOpened;
    EnterState(OpcUaRtState::SendGetEndpoints, SetupStepMs());
  }
  return MX_OK;
}

MxResult COpcUaRtSession::HandleError(const uint8_t* data, uint32_t size) {
  UaTcpError err;
  uint32_t off = 0;
  MxResult r = UaTcp_DecodeError(&err, data, &off, size);
  // The server's code counts also when the reason that follows it is refused. A body
  // that is no ERR's, or whose first word is no bad status, carries no code: its first
  // word (a channel id, a counter) would make every attempt a new report. It is one
  // report, said with what came.
  const bool coded = (MxSucceeded(r) || r == kOpcUaBadString) && (err.Error & 0xC000FFFFu) == 0x80000000u;
  uint32_t code = kBadDecodingError;
  if (!coded) {
    NoteDropDetail("an ERR of %u bytes that does not decode (%s), its first words 0x%08X 0x%08X", size,
                   MxSucceeded(r) ? "no bad status" : MxResultText(r).text, size >= 12 ? HopGetU32(data + 8) : 0u,
                   size >= 16 ? HopGetU32(data + 12) : 0u);
  } else {
    code = err.Error;
    if (MxSucceeded(r) && err.Reason.Data() != nullptr) NoteDropDetail("server error: %s", err.Reason.Data());
    else if (MxFailed(r)) NoteDropDetail("server error, its reason refused: %s", MxResultText(r).text);
  }
  EndChannel(MxResult::FromWord(code));
  return MxResult::FromWord(code);
}

// A message of another secure channel, or under a token this channel never had, is
// dropped with a line (repeats counted); the messages after it in the block are the
// channel's own and are handled.
MxResult COpcUaRtSession::CheckChannelOfMessage(const uint8_t* data) {
  const uint32_t channel = HopGetU32(data + 8);
  const uint32_t token = HopGetU32(data + 12);
  uint32_t code = 0;
  if (channel != m_nSecureChannelId) {
    code = kOpcUaBadSecureChannelIdInvalid;
    NoteDropDetail("it names secure channel %u, this one is %u", channel, m_nSecureChannelId);
  } else if (token != m_nTokenId && (m_nPreviousTokenId == 0 || token != m_nPreviousTokenId)) {
    code = kOpcUaBadSecureChannelTokenUnknown;
    NoteDropDetail("it names token %u, this channel's is %u", token, m_nTokenId);
  }
  if (code == 0) return MX_OK;
  m_lastError = MxResult::FromWord(code);
  Report(ConnEvent::MessageDropped, code);
  m_dropDetail[0] = 0;
  return m_lastError;
}

// Chunks other than a single final one. An answer in more chunks than HEL allowed
// (one) cannot be taken whole: its intermediate chunks ('C') are dropped, each framed
// by its own size, and its final chunk ends the request; the channel and the other
// requests go on. An aborted answer (final chunk 'A') gives the waiter the error it
// carries.
MxResult COpcUaRtSession::HandleChunk(const uint8_t* data, uint32_t size) {
  if (data[3] != 'C' && data[3] != 'A') {
    NoteDropDetail("chunk type '%c' is none of UA TCP's", data[3] >= 0x20 && data[3] < 0x7F ? data[3] : '?');
    EndChannel(MxResult::FromWord(kBadTcpMessageTypeInvalid));
    return MxResult::FromWord(kBadTcpMessageTypeInvalid);
  }
  if (size < kUaTcpMsgHeadSize) return kUaTcpBadMessage;
  MxResult r = CheckChannelOfMessage(data);
  if (MxFailed(r)) return r;
  Pending* p = FindPending(HopGetU32(data + 20));
  if (p == nullptr) return MX_OK;  // a chunk of an answer no longer awaited
  if (data[3] == 'C') {
    // The answer as one message: its first chunk whole, the bodies of the others.
    const uint64_t whole = p->chunks == 0 ? uint64_t(size) : uint64_t(p->chunkedSize) + (size - kUaTcpMsgHeadSize);
    p->chunkedSize = whole > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(whole);
    ++p->chunks;
    return MX_OK;
  }
  const Pending entry = *p;
  RemovePending(p);
  uint32_t code = size >= 28 ? HopGetU32(data + 24) : kBadDecodingError;
  if (IsGood(code)) code = kBadUnexpectedError;
  if (entry.kind == Kind::KeepAlive) m_nKeepAliveRequestId = 0;
  if (entry.kind == Kind::Step) {
    NoteDropDetail("the server aborted its answer");
    DropConnection(MxResult::FromWord(code), false, OpcUaRtState::Failed);
    return MxResult::FromWord(code);
  }
  Deliver(entry.kind, entry.handle, code, nullptr);
  return MX_OK;
}

// What ends a request whose answer came in chunks, by the size the answer has as one
// message: larger than the client takes, it is too large (and the caller may ask for
// less); else it came in more chunks than agreed, which is said in a line of its own,
// the same again counted.
uint32_t COpcUaRtSession::ChunkedAnswerStatus(const Pending& entry, uint32_t finalSize) {
  const uint64_t whole = uint64_t(entry.chunkedSize) + (finalSize - kUaTcpMsgHeadSize);
  const bool tooLarge = whole > kOpcUaRtReceiveBufferSize;
  if (tooLarge)
    NoteDropDetail("the answer is larger than the %u bytes this client takes", kOpcUaRtReceiveBufferSize);
  else
    NoteDropDetail("an answer of %u bytes came in %u chunks, this client takes %u", uint32_t(whole), entry.chunks + 1,
                   kOpcUaRtMaxChunkCount);
  const uint32_t code = tooLarge ? kOpcUaBadResponseTooLarge : kOpcUaBadCommunicationError;
  // A handshake step's answer ends the attempt, whose line carries the detail.
  if (entry.kind != Kind::Step) {
    if (!tooLarge) Report(ConnEvent::MessageDropped, code);
    m_dropDetail[0] = 0;
  }
  return code;
}

// The provider's answer to a server certificate or nonce: a certificate that does not
// parse ends the attempt, since the server's key would be unknown (a password could
// not be encrypted for it, and nothing could be checked against it); so does a lack of
// memory. A provider without its PKI store holds nothing, as before: what needs the
// server's key fails on its own when it comes to it.
MxResult COpcUaRtSession::TakeServerCertificate(MxResult r) {
  if (r == MX_E_DATA_INVALID) {
    NoteDropDetail("the server certificate does not parse");
    return MxResult::FromWord(kOpcUaBadCertificateInvalid);
  }
  return r == MX_E_NO_MEMORY ? r : MX_OK;
}

MxResult COpcUaRtSession::CheckStepHeader(const UaTcpChannelMessage& msg) {
  if (msg.SecureChannelId != m_nSecureChannelId) return MxResult::FromWord(kOpcUaBadSecureChannelIdInvalid);
  if (msg.SequenceNumber != m_nLastSequenceNumber) return MxResult::FromWord(kOpcUaBadSequenceNumberInvalid);
  if (msg.RequestId != m_nLastRequestId) return MxResult::FromWord(kOpcUaBadRequestIdInvalid);
  if (msg.TokenId != m_nTokenId) return MxResult::FromWord(kOpcUaBadSecureChannelTokenUnknown);
  return MX_OK;
}

MxResult COpcUaRtSession::TakeEndpoints(const GetEndpointsResponse& response) {
  if (response.Endpoints.Count() < 1) return MxResult::FromWord(kBadNoMatch);
  const OpcUaByteString& certificate = response.Endpoints.At(0)->ServerCertificate;
  MxResult r = TakeServerCertificate(m_security.SetPeerCertificate(
      certificate.Data(), certificate.Length() > 0 ? uint32_t(certificate.Length()) : 0, nullptr, 0));
  if (MxSucceeded(r)) EnterState(OpcUaRtState::SendCreateSession, SetupStepMs());
  return r;
}

MxResult COpcUaRtSession::TakeSession(const CreateSessionResponse& response) {
  const OpcUaByteString& nonce = response.ServerNonce;
  MxResult r = response.ServerCertificate.Length() > 0
                   ? m_security.SetPeerCertificate(response.ServerCertificate, nonce)
                   : m_security.SetPeerCertificate(nullptr, 0, nonce.Data(),
                                                   nonce.Length() > 0 ? uint32_t(nonce.Length()) : 0);
  r = TakeServerCertificate(r);
  if (MxFailed(r)) return r;
  m_authenticationToken = response.AuthenticationToken;
  m_header.AuthenticationToken = response.AuthenticationToken;
  const double revised = std::round(response.RevisedSessionTimeout);
  if (revised >= 1 && revised <= 4294967295.0) m_nSessionTimeout = static_cast<uint32_t>(revised);
  EnterState(OpcUaRtState::SendActivateSession, SetupStepMs());
  return MX_OK;
}

MxResult COpcUaRtSession::TakeActivation(const ActivateSessionResponse& response) {
  const CreateSessionResponse* session = LastCreateSessionResponse();
  if (session != nullptr) {
    MxResult r = TakeServerCertificate(m_security.SetPeerCertificate(session->ServerCertificate, response.ServerNonce));
    if (MxFailed(r)) return r;
  }
  EnterState(OpcUaRtState::Connected, 0);
  m_bConnected = 1;
  Report(ConnEvent::Connected, 0);
  return MX_OK;
}

// GetEndpoints, CreateSession and ActivateSession answers.
MxResult COpcUaRtSession::HandleConnectStep(const uint8_t* data, uint32_t size) {
  const int32_t state = m_nState;
  UaTcpChannelMessage& msg = state == OpcUaRtState::AwaitCreateSession ? m_sessionMessage : m_rxMessage;
  // The answer of an earlier session goes before the new one is decoded: decoded once
  // per connection, it needs no arena block kept for a next answer.
  if (state == OpcUaRtState::AwaitCreateSession)
    m_sessionMessage.Body.SetBody(nullptr);
  const Pending* step = FindPending(m_nLastRequestId);
  if (step != nullptr && step->chunks != 0 && size >= kUaTcpMsgHeadSize && HopGetU32(data + 20) == m_nLastRequestId) {
    // Its earlier chunks were dropped: what is left is no answer.
    const uint32_t code = ChunkedAnswerStatus(*step, size);
    DropConnection(MxResult::FromWord(code), false, OpcUaRtState::Failed);
    return MxResult::FromWord(code);
  }
  uint32_t off = 0;
  MxResult r = UaTcp_DecodeMsgHeader(&msg, data, &off, size);
  if (MxSucceeded(r)) r = CheckStepHeader(msg);
  RemovePending(FindPending(m_nLastRequestId));
  const OpcUaExtensionObject* body = msg.Body.Body();
  uint32_t serviceResult = kBadUnknownResponse;
  if (MxSucceeded(r) && body != nullptr) ReadResponseHeader(data, size, &serviceResult);
  static constexpr uint32_t kExpected[] = {GetEndpointsResponse::kTypeId, CreateSessionResponse::kTypeId,
                                           ActivateSessionResponse::kTypeId};
  const uint32_t expected = kExpected[(state - OpcUaRtState::AwaitGetEndpoints) / 2];
  if (MxSucceeded(r) && (body == nullptr || body->GetTypeId() != expected) && IsGood(serviceResult))
    serviceResult = kBadUnknownResponse;  // a ServiceFault keeps its own code
  if (MxSucceeded(r) && !IsGood(serviceResult)) r = MxResult::FromWord(serviceResult);

  if (MxSucceeded(r) && state == OpcUaRtState::AwaitGetEndpoints)
    r = TakeEndpoints(*static_cast<const GetEndpointsResponse*>(body));
  if (MxSucceeded(r) && state == OpcUaRtState::AwaitCreateSession)
    r = TakeSession(*static_cast<const CreateSessionResponse*>(body));
  if (MxSucceeded(r) && state == OpcUaRtState::AwaitActivateSession)
    r = TakeActivation(*static_cast<const ActivateSessionResponse*>(body));
  if (MxFailed(r)) DropConnection(r, false, OpcUaRtState::Failed);
  return r;
}

MxResult COpcUaRtSession::HandleServiceMessage(const uint8_t* data, uint32_t size) {
  if (size < kUaTcpMsgHeadSize || data[3] != 'F') return kUaTcpBadMessage;
  MxResult check = CheckChannelOfMessage(data);
  if (MxFailed(check)) return check;
  // The server took the new token: the old one is done.
  if (HopGetU32(data + 12) == m_nTokenId) m_nPreviousTokenId = 0;
  Pending* p = FindPending(HopGetU32(data + 20));
  if (p == nullptr) return MX_OK;  // not awaited (any more): a late answer after its time-out
  const Pending entry = *p;
  RemovePending(p);
  if (entry.kind == Kind::KeepAlive) m_nKeepAliveRequestId = 0;
  m_nTimeoutsInRow = 0;
  RestartKeepAlive();
  if (entry.chunks != 0) {
    // The last chunk of an answer whose other chunks were dropped.
    Deliver(entry.kind, entry.handle, ChunkedAnswerStatus(entry, size), nullptr);
    return MX_OK;
  }

  uint32_t off = 0;
  MxResult r = UaTcp_DecodeMsgHeader(&m_rxMessage, data, &off, size);
  const OpcUaExtensionObject* body = MxSucceeded(r) ? m_rxMessage.Body.Body() : nullptr;
  uint32_t serviceResult = kBadDecodingError;
  if (MxSucceeded(r) && body == nullptr) serviceResult = kBadUnknownResponse;
  if (body != nullptr && !ReadResponseHeader(data, size, &serviceResult)) serviceResult = kBadDecodingError;
  if (MxFailed(r)) {
    // An answer whose type has no class here is well-formed but unknown.
    uint32_t at = 24;
    OpcUaNodeId encoding;
    if (r == kUaTcpBadMessage && MxSucceeded(encoding.Decode(data, &at, size)) &&
        !OpcUaStructureFactory::Knows(int32_t(encoding.Numeric())))
      serviceResult = kBadUnknownResponse;
    body = nullptr;
  }
  if (entry.kind == Kind::KeepAlive && ConsumeKeepAlive(body) && IsGood(serviceResult)) return MX_OK;
  DispatchResponse(entry, body, serviceResult);
  return MxFailed(r) ? r : MX_OK;
}

// A good keep-alive answer stays here; the server's state other than Running closes
// the session. Only a bad one goes on to the client.
bool COpcUaRtSession::ConsumeKeepAlive(const OpcUaExtensionObject* body) {
  if (body == nullptr || body->GetTypeId() != ReadResponse::kTypeId) return false;
  const auto* response = static_cast<const ReadResponse*>(body);
  if (!IsGood(response->ResponseHeader.ServiceResult.value)) return false;
  if (response->Results.Count() != 1) return true;
  const OpcUaDataValue& dv = *response->Results.At(0);
  if ((dv.mask & OpcUaDataValue::kStatusCode) == 0 || (dv.mask & OpcUaDataValue::kValue) == 0) return true;
  if (!IsGood(dv.status.value) || dv.value.Type() != kOpcUaTypeExtensionObject || dv.value.IsArray()) return true;
  const auto* value = static_cast<const OpcUaExtensionObject*>(dv.value.Object());
  if (value == nullptr) return true;
  const OpcUaExtensionObject* status = value->Body() != nullptr ? value->Body() : value;
  if (status->GetTypeId() != ServerStatusDataType::kTypeId) return true;
  if (static_cast<const ServerStatusDataType*>(status)->State != 0) {
    LogServer(kMxLogError, "OPCUA: server is not running (state %d), closing the session",
              static_cast<const ServerStatusDataType*>(status)->State);
    EnterState(OpcUaRtState::SendCloseSession, m_nServiceTimeout);
  }
  return true;
}

void COpcUaRtSession::DispatchResponse(const Pending& entry, const OpcUaExtensionObject* body,
                                       uint32_t serviceResult) {
  NoteSubscription(body);
  if (entry.kind == Kind::PassThrough) {
    Deliver(entry.kind, entry.handle, serviceResult, body);
    return;
  }
  const uint32_t expected = ExpectedType(entry.kind);
  if (body != nullptr && body->GetTypeId() == expected) {
    Deliver(entry.kind, entry.handle, serviceResult, body);
    return;
  }
  // A ServiceFault or an answer of the wrong type: the waiter gets a bad result.
  if (body != nullptr && body->GetTypeId() != ServiceFault::kTypeId) serviceResult = kBadUnknownResponse;
  if (IsGood(serviceResult)) serviceResult = kBadUnexpectedError;
  Deliver(entry.kind, entry.handle, serviceResult, nullptr);
}

void COpcUaRtSession::Deliver(Kind kind, uint32_t handle, uint32_t serviceResult, const OpcUaExtensionObject* body) {
  if (!m_pCallback) return;
  static const OpcUaArray<OpcUaDiagnosticInfo> noDiagnostics;
  IOpcUaRtSessionCallback* cb = m_pCallback.Get();
  switch (kind) {
    case Kind::Read:
    case Kind::KeepAlive: {
      static const OpcUaArray<OpcUaDataValue> none;
      const auto* r = static_cast<const ReadResponse*>(body);
      MxIgnore(cb->OnReadResponse(serviceResult, handle, r ? r->Results : none, r ? r->DiagnosticInfos : noDiagnostics),
               "the client handles its own failure");
      break;
    }
    case Kind::Write: {
      static const OpcUaArray<OpcUaStatusCode> none;
      const auto* r = static_cast<const WriteResponse*>(body);
      MxIgnore(
          cb->OnWriteResponse(serviceResult, handle, r ? r->Results : none, r ? r->DiagnosticInfos : noDiagnostics),
          "the client handles its own failure");
      break;
    }
    case Kind::Call: {
      static const OpcUaArray<CallMethodResult> none;
      const auto* r = static_cast<const CallResponse*>(body);
      MxIgnore(cb->OnCallResponse(serviceResult, handle, r ? r->Results : none, r ? r->DiagnosticInfos : noDiagnostics),
               "the client handles its own failure");
      break;
    }
    case Kind::Browse: {
      static const OpcUaArray<BrowseResult> none;
      const auto* r = static_cast<const BrowseResponse*>(body);
      cb->OnBrowseResponse(serviceResult, handle, r ? r->Results : none, r ? r->DiagnosticInfos : noDiagnostics);
      break;
    }
    case Kind::CreateMonitoredItems: {
      static const OpcUaArray<MonitoredItemCreateResult> none;
      const auto* r = static_cast<const CreateMonitoredItemsResponse*>(body);
      cb->OnCreateMonitoredItemsResponse(serviceResult, handle, r ? r->Results : none,
                                         r ? r->DiagnosticInfos : noDiagnostics);
      break;
    }
    case Kind::CreateSubscription: {
      const auto* r = static_cast<const CreateSubscriptionResponse*>(body);
      cb->OnCreateSubscriptionResponse(serviceResult, handle, r ? r->SubscriptionId : 0,
                                       r ? r->RevisedPublishingInterval : 0, r ? r->RevisedMaxKeepAliveCount : 0,
                                       r ? r->RevisedLifetimeCount : 0);
      break;
    }
    case Kind::Publish: {
      if (body != nullptr) {
        cb->OnDataChange(*static_cast<const PublishResponse*>(body), handle);
      } else {
        m_faultPublish.ResponseHeader.ServiceResult.value = serviceResult;
        m_faultPublish.ResponseHeader.RequestHandle = handle;
        cb->OnDataChange(m_faultPublish, handle);
      }
      break;
    }
    case Kind::PassThrough:
      cb->OnRequestHandleResponse(serviceResult, handle, body);
      break;
    default:
      break;
  }
}
