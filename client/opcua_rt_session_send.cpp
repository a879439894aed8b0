// COpcUaRtSession: the messages it sends and the supervision table of the requests
// awaiting their answers.
#include <cmath>
#include <cstring>

#include "client/opcua_rt_session.h"
#include "module/base/mx_format.h"
#include "os/mx_os.h"

namespace {

constexpr char kTransportUaTcp[] = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
constexpr char kPolicyNone[] = "http://opcfoundation.org/UA/SecurityPolicy#None";
constexpr char kRsaOaep[] = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
constexpr uint32_t kRequestedLifetimeMs = 3600000;
// Sequence numbers wrap before 2^32 - 1024 (the secure conversation's rule).
constexpr uint32_t kSequenceNumberWrap = 4294966271u;


// Steps over an encoded RequestHeader without allocating.
MxResult SkipRequestHeader(const uint8_t* data, uint32_t* offset, uint32_t end) {
  MxResult r = OpcUaNodeId::Skip(data, offset, end);
  if (MxFailed(r)) return r;
  if (!OpcUaFits(*offset, 16, end)) return kOpcUaBadData;  // Timestamp, RequestHandle, ReturnDiagnostics
  *offset += 16;
  int32_t length = 0;
  r = OpcUaDecodeInt32(&length, data, offset, end);  // AuditEntryId
  if (MxFailed(r)) return r;
  if (length > 0) {
    if (!OpcUaFits(*offset, uint64_t(length), end)) return kOpcUaBadData;
    *offset += uint32_t(length);
  }
  if (!OpcUaFits(*offset, 4, end)) return kOpcUaBadData;  // TimeoutHint
  *offset += 4;
  return OpcUaExtensionObject::Skip(data, offset, end);  // AdditionalHeader
}

bool IsPolicyNone(const OpcUaString& uri) {
  return uri.Data() == nullptr || uri.Size() <= 0 || std::strcmp(uri.Data(), kPolicyNone) == 0;
}

}  // namespace

int64_t COpcUaRtSession::Now() const {
  int64_t ticks = 0;
  if (!m_pSystemServices || MxFailed(m_pSystemServices->GetCurrentTime(&ticks))) OsQuerySystemTime(&ticks);
  return ticks;
}

// ---- supervision table --------------------------------------------------------------

COpcUaRtSession::Pending* COpcUaRtSession::AddPending(uint32_t requestId, uint32_t handle, Kind kind,
                                                      uint32_t timeoutMs) {
  for (uint32_t i = 0; i < kOpcUaRtMaxPending; ++i) {
    Pending& p = m_pending[i];
    if (p.kind != Kind::None) continue;
    p.requestId = requestId;
    p.handle = handle;
    p.kind = kind;
    p.chunkedSize = 0;
    p.chunks = 0;
    p.sent = Now();
    p.deadline = p.sent + int64_t(timeoutMs) * 10000;
    ++m_nPending;
    if (i + 1 > m_nPendingEnd) m_nPendingEnd = i + 1;
    return &p;
  }
  return nullptr;
}

COpcUaRtSession::Pending* COpcUaRtSession::FindPending(uint32_t requestId) {
  if (m_nPending == 0) return nullptr;
  for (uint32_t i = 0; i < m_nPendingEnd; ++i)
    if (m_pending[i].kind != Kind::None && m_pending[i].requestId == requestId) return &m_pending[i];
  return nullptr;
}

void COpcUaRtSession::RemovePending(Pending* entry) {
  if (entry == nullptr || entry->kind == Kind::None) return;
  entry->kind = Kind::None;
  --m_nPending;
  while (m_nPendingEnd > 0 && m_pending[m_nPendingEnd - 1].kind == Kind::None) --m_nPendingEnd;
}

void COpcUaRtSession::AdvanceCounters() {
  m_nLastSequenceNumber = m_nSequenceNumber;
  m_nLastRequestId = m_nRequestId;
  m_nSequenceNumber = m_nSequenceNumber >= kSequenceNumberWrap ? 1 : m_nSequenceNumber + 1;
  m_nRequestId = m_nRequestId == 0xFFFFFFFFu ? 1 : m_nRequestId + 1;
}

// ---- service messages ---------------------------------------------------------------

// The channel fields of the next MSG: channel, token, sequence number and request id.
void COpcUaRtSession::FillChannelFields(UaTcpChannelMessage* msg) const {
  msg->SecureChannelId = m_nSecureChannelId;
  msg->TokenId = m_nTokenId;
  msg->SequenceNumber = m_nSequenceNumber;
  msg->RequestId = m_nRequestId;
}

// Writes MSG with the request into the send buffer; the request's own RequestHeader
// is replaced by the session's (token, time, handle, hint), whatever it held.
MxResult COpcUaRtSession::EncodeService(uint32_t handle, const OpcUaExtensionObject* request, uint32_t timeoutHint,
                                        uint32_t* size) {
  uint8_t* b = m_pTxBuffer;
  const uint32_t bound = m_nSendBound;
  UaTcpChannelMessage msg;
  FillChannelFields(&msg);
  // Encoded only: the envelope neither owns nor changes the request.
  msg.Body.SetBody(const_cast<OpcUaExtensionObject*>(request));
  uint32_t off = 0;
  MxResult r = UaTcp_EncodeMsg(msg, b, &off, bound);
  uint32_t bodyStart = kUaTcpMsgHeadSize;
  if (MxSucceeded(r)) r = OpcUaNodeId(0, request->GetBinaryEncodingId()).Encode(nullptr, &bodyStart, kOpcUaMeasureUnbounded);
  uint32_t headerEnd = bodyStart;
  if (MxSucceeded(r)) r = SkipRequestHeader(b, &headerEnd, off);
  if (MxFailed(r)) return r;

  m_header.Timestamp = Now();
  m_header.RequestHandle = handle;
  m_header.TimeoutHint = timeoutHint;
  uint32_t headerSize = 0;
  r = m_header.Encode(nullptr, &headerSize, kOpcUaMeasureUnbounded);
  if (MxFailed(r)) return r;
  const uint64_t end = uint64_t(off) - (headerEnd - bodyStart) + headerSize;
  if (end > bound) return kOpcUaBadData;
  std::memmove(b + bodyStart + headerSize, b + headerEnd, off - headerEnd);
  uint32_t at = bodyStart;
  r = m_header.Encode(b, &at, bound);
  if (MxFailed(r)) return r;
  UaTcp_EndMsg(b, 0, uint32_t(end));
  *size = uint32_t(end);
  return MX_OK;
}

// Writes the MSG headers, the request's encoding NodeId and the session's
// RequestHeader; *offset is where the request's own fields go.
MxResult COpcUaRtSession::BeginService(uint32_t handle, uint32_t encodingId, uint32_t timeoutHint, uint32_t* offset) {
  uint8_t* b = m_pTxBuffer;
  UaTcpChannelMessage msg;
  FillChannelFields(&msg);
  uint32_t off = 0;
  MxResult r = UaTcp_BeginMsg(msg, b, &off, m_nSendBound);
  if (MxSucceeded(r)) r = OpcUaNodeId(0, encodingId).Encode(b, &off, m_nSendBound);
  m_header.Timestamp = Now();
  m_header.RequestHandle = handle;
  m_header.TimeoutHint = timeoutHint;
  if (MxSucceeded(r)) r = m_header.Encode(b, &off, m_nSendBound);
  *offset = off;
  return r;
}

MxResult COpcUaRtSession::ReadEncoded(uint32_t handle, double maxAge, uint32_t timestampsToReturn,
                                      const uint8_t* nodesToRead, uint32_t length) {
  if (nodesToRead == nullptr || length < 4) return MX_E_INVALID_PARAM;
  if (m_nState != OpcUaRtState::Connected) return MX_E_NOT_READY;
  if (!m_pTcp || m_pTxBuffer == nullptr || !m_bTcpUp) return MX_E_NOT_READY;
  if (m_nPending >= kOpcUaRtMaxPending) return MxModuleError(LnkErr::NoMoreHandles);
  uint32_t off = 0;
  MxResult r = BeginService(handle, ReadRequest::kBinaryEncodingId, m_nReadTimeout, &off);
  if (MxSucceeded(r)) r = OpcUaEncodeScalar(maxAge, m_pTxBuffer, &off, m_nSendBound);
  if (MxSucceeded(r)) r = OpcUaEncodeScalar(int32_t(timestampsToReturn), m_pTxBuffer, &off, m_nSendBound);
  if (MxSucceeded(r) && !OpcUaFits(off, length, m_nSendBound)) r = kOpcUaBadData;
  if (MxFailed(r)) return r;
  std::memcpy(m_pTxBuffer + off, nodesToRead, length);
  off += length;
  UaTcp_EndMsg(m_pTxBuffer, 0, off);
  return Transmit(off, handle, m_nReadTimeout, Kind::Read);
}

// Sends the message in the send buffer and supervises its answer. Nothing is
// counted or advanced for a message that was not sent.
MxResult COpcUaRtSession::Transmit(uint32_t size, uint32_t handle, uint32_t timeoutHint, Kind kind) {
  // Connection steps are supervised by their state and go out also with a full table.
  if (kind != Kind::Step && m_nPending >= kOpcUaRtMaxPending) return MxModuleError(LnkErr::NoMoreHandles);
  const uint32_t requestId = m_nRequestId;
  MxResult r = m_pTcp->Send(m_pTxBuffer, size, 0);
  if (MxFailed(r)) return r;
  AdvanceCounters();
  AddPending(requestId, handle, kind, SupervisionMs(kind, timeoutHint));
  m_bConnectLogLatch = 1;
  return MX_OK;
}

// How long an answer is waited for. A server may take its service time-out for any
// request, whatever the hint says (a read interval is how often to read, not how long
// a server may take); a Publish is held by the server until the subscription's
// keep-alive is due, and only then does the service time-out start. The margin lets
// the server's own time-out answer come first.
uint32_t COpcUaRtSession::SupervisionMs(Kind kind, uint32_t timeoutHint) const {
  uint64_t ms = timeoutHint > m_nServiceTimeout ? timeoutHint : m_nServiceTimeout;
  if (kind == Kind::Publish) ms = uint64_t(m_nPublishHoldMs) + m_nServiceTimeout;
  ms += kOpcUaRtSupervisionMarginMs;
  return ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(ms);
}

// The TimeoutHint of a Publish: the subscription's keep-alive period plus the service
// time-out, so that a server does not time out a Publish it rightly holds.
uint32_t COpcUaRtSession::PublishTimeoutHintMs() const {
  const uint64_t ms = uint64_t(m_nPublishHoldMs) + m_nServiceTimeout;
  return ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(ms);
}

// A subscription created on this session: its Publish requests may be held for its
// revised keep-alive period (publishing interval x keep-alive count). Values a server
// cannot mean are not taken.
void COpcUaRtSession::NoteSubscription(const OpcUaExtensionObject* body) {
  if (body == nullptr || body->GetTypeId() != CreateSubscriptionResponse::kTypeId) return;
  const auto* response = static_cast<const CreateSubscriptionResponse*>(body);
  if (response->ResponseHeader.ServiceResult.value >= 0x40000000u) return;
  const double period = response->RevisedPublishingInterval * double(response->RevisedMaxKeepAliveCount);
  if (!(period >= 0) || period > 4294967295.0) return;
  const uint32_t ms = static_cast<uint32_t>(std::ceil(period));
  if (ms > m_nPublishHoldMs) m_nPublishHoldMs = ms;
}

MxResult COpcUaRtSession::SendService(uint32_t handle, const OpcUaExtensionObject* request, uint32_t timeoutHint,
                                      Kind kind) {
  if (!m_pTcp || m_pTxBuffer == nullptr || !m_bTcpUp) return MX_E_NOT_READY;
  if (kind != Kind::Step && m_nPending >= kOpcUaRtMaxPending) return MxModuleError(LnkErr::NoMoreHandles);
  uint32_t size = 0;
  MxResult r = EncodeService(handle, request, timeoutHint, &size);
  if (MxFailed(r)) return r;
  return Transmit(size, handle, timeoutHint, kind);
}

namespace {
// Kind of an answer by the request's type, for requests passed in whole.
template <typename K>
K KindOfRequest(uint32_t handle, uint32_t encodingId) {
  if (handle >= OpcUaRtHandle::PassThroughFirst && handle <= OpcUaRtHandle::PassThroughLast) return K::PassThrough;
  switch (encodingId) {
    case ReadRequest::kBinaryEncodingId: return K::Read;
    case WriteRequest::kBinaryEncodingId: return K::Write;
    case CallRequest::kBinaryEncodingId: return K::Call;
    case BrowseRequest::kBinaryEncodingId: return K::Browse;
    case PublishRequest::kBinaryEncodingId: return K::Publish;
    case CreateSubscriptionRequest::kBinaryEncodingId: return K::CreateSubscription;
    case CreateMonitoredItemsRequest::kBinaryEncodingId: return K::CreateMonitoredItems;
    default: return K::Other;
  }
}
}  // namespace

MxResult COpcUaRtSession::Read(uint32_t handle, double maxAge, uint32_t timestampsToReturn,
                               OpcUaArray<ReadValueId>* nodesToRead) {
  ReadRequest request;
  request.MaxAge = maxAge;
  request.TimestampsToReturn = int32_t(timestampsToReturn);
  if (nodesToRead != nullptr) request.NodesToRead.Assign(*nodesToRead);
  MxResult r = m_nState == OpcUaRtState::Connected ? SendService(handle, &request, m_nReadTimeout, Kind::Read)
                                                    : MX_E_NOT_READY;
  request.NodesToRead.Clear();
  if (nodesToRead != nullptr) nodesToRead->Clear();
  return r;
}

MxResult COpcUaRtSession::Write(uint32_t handle, OpcUaArray<WriteValue>* nodesToWrite) {
  WriteRequest request;
  if (nodesToWrite != nullptr) request.NodesToWrite.Assign(*nodesToWrite);
  MxResult r = m_nState == OpcUaRtState::Connected ? SendService(handle, &request, m_nWriteTimeout, Kind::Write)
                                                    : MX_E_NOT_READY;
  request.NodesToWrite.Clear();
  if (nodesToWrite != nullptr) nodesToWrite->Clear();
  return r;
}

MxResult COpcUaRtSession::Call(uint32_t handle, OpcUaArray<CallMethodRequest>* methodsToCall) {
  CallRequest request;
  if (methodsToCall != nullptr) request.MethodsToCall.Assign(*methodsToCall);
  MxResult r = m_nState == OpcUaRtState::Connected
                   ? SendService(handle, &request, kOpcUaRtCallTimeoutHintMs, Kind::Call)
                   : MX_E_NOT_READY;
  request.MethodsToCall.Clear();
  if (methodsToCall != nullptr) methodsToCall->Clear();
  return r;
}

MxResult COpcUaRtSession::Browse(uint32_t handle, const ViewDescription& view, uint32_t requestedMaxReferencesPerNode,
                                 OpcUaArray<BrowseDescription>* nodesToBrowse) {
  BrowseRequest request;
  request.View = view;
  request.RequestedMaxReferencesPerNode = requestedMaxReferencesPerNode;
  if (nodesToBrowse != nullptr) request.NodesToBrowse.Assign(*nodesToBrowse);
  MxResult r = m_nState == OpcUaRtState::Connected ? SendService(handle, &request, m_nServiceTimeout, Kind::Browse)
                                                    : MX_E_NOT_READY;
  request.NodesToBrowse.Clear();
  if (nodesToBrowse != nullptr) nodesToBrowse->Clear();
  return r;
}

MxResult COpcUaRtSession::SendRequest(uint32_t handle, const OpcUaExtensionObject* request) {
  if (request == nullptr) return MX_E_INVALID_PARAM;
  if (m_nState != OpcUaRtState::Connected) return MX_E_NOT_READY;
  const uint32_t encodingId = request->GetBinaryEncodingId();
  const uint32_t hint = encodingId == PublishRequest::kBinaryEncodingId ? PublishTimeoutHintMs() : m_nServiceTimeout;
  return SendService(handle, request, hint, KindOfRequest<Kind>(handle, encodingId));
}

MxResult COpcUaRtSession::SendKeepAlive() {
  ReadRequest request;
  ReadValueId node;
  node.NodeId.SetNumeric(0, 2256);  // Server_ServerStatus
  node.AttributeId = 13;
  request.MaxAge = 0;
  request.TimestampsToReturn = 3;
  MxResult r = request.NodesToRead.Append(node);
  if (MxFailed(r)) return r;
  const uint32_t requestId = m_nRequestId;
  r = SendService(OpcUaRtHandle::KeepAlive, &request, m_nReadTimeout, Kind::KeepAlive);
  if (MxSucceeded(r)) m_nKeepAliveRequestId = requestId;
  return r;
}

// ---- connection steps ---------------------------------------------------------------

MxResult COpcUaRtSession::SendHello() {
  UaTcpHello hello;
  // Only what this client can take: one chunk per message, no larger than the
  // receive buffer.
  hello.ReceiveBufferSize = kOpcUaRtReceiveBufferSize;
  hello.SendBufferSize = kOpcUaRtSendBufferSize;
  hello.MaxMessageSize = kOpcUaRtReceiveBufferSize;
  hello.MaxChunkCount = kOpcUaRtMaxChunkCount;
  if (m_pUrl != nullptr && m_pUrl[0] != 0) hello.EndpointUrl.AssignBorrowed(m_pUrl);
  uint32_t off = 0;
  MxResult r = UaTcp_EncodeHello(hello, m_pTxBuffer, &off, kOpcUaRtSendBufferSize);
  if (MxFailed(r)) return r;
  r = m_pTcp->Send(m_pTxBuffer, off, 0);
  if (MxSucceeded(r)) m_bConnectLogLatch = 1;
  return r;
}

MxResult COpcUaRtSession::SendOpen(int32_t requestType) {
  if (!m_bTcpUp) return MX_E_NOT_READY;
  if (m_nPending >= kOpcUaRtMaxPending) return MxModuleError(LnkErr::NoMoreHandles);
  OpenSecureChannelRequest request;
  request.RequestHeader.Timestamp = Now();
  request.RequestHeader.RequestHandle = 1;
  request.RequestHeader.ReturnDiagnostics = 0x3FF;
  request.RequestHeader.TimeoutHint = m_nConnectTimeout;
  request.ClientProtocolVersion = 0;
  request.RequestType = requestType;
  request.SecurityMode = int32_t(m_nSecurityMode);
  request.RequestedLifetime = kRequestedLifetimeMs;

  UaTcpOpenSecureChannel opn;
  opn.SecureChannelId = m_nSecureChannelId;
  const char* uri = nullptr;
  uint32_t uriLength = 0;
  MxResult r = m_security.GetPolicyUri(&uri, &uriLength);
  if (MxFailed(r)) return r;
  if (uri != nullptr && uriLength != 0) opn.SecurityPolicyUri.AssignBorrowed(uri);
  opn.SequenceNumber = m_nSequenceNumber;
  opn.RequestId = m_nRequestId;
  opn.Body = &request;
  // With a security mode other than None a channel opened again on this object carries
  // a fresh client nonce (replacing the last one) and the certificates.
  if (m_nSecurityMode != 1 && m_nChannelsOpened > 0) {
    // A channel without its fresh nonce or its certificates is not asked for: the
    // server would refuse it, or accept a nonce used before.
    uint8_t nonce[32];
    r = m_security.GetRandom(nonce, sizeof nonce);
    if (MxSucceeded(r)) r = m_clientNonce.Assign(nonce, sizeof nonce);
    if (MxFailed(r)) return r;
    request.ClientNonce = m_clientNonce;
    r = m_security.GetOwnCertificate(&opn.SenderCertificate);
    if (MxSucceeded(r)) r = m_security.GetPeerThumbprint(&opn.ReceiverCertificateThumbprint);
    if (MxFailed(r)) return r;
  }
  uint32_t off = 0;
  r = UaTcp_EncodeOpenSecureChannel(opn, m_pTxBuffer, &off, m_nSendBound);
  if (MxFailed(r)) return r;
  const uint32_t requestId = m_nRequestId;
  r = Transmit(off, 1, m_nConnectTimeout, requestType == 0 ? Kind::Step : Kind::Renew);
  if (MxSucceeded(r)) m_nOpenRequestId = requestId;
  return r;
}

MxResult COpcUaRtSession::SendGetEndpoints() {
  GetEndpointsRequest request;
  if (m_pUrl != nullptr && m_pUrl[0] != 0) request.EndpointUrl.AssignBorrowed(m_pUrl);
  return SendService(OpcUaRtHandle::GetEndpoints, &request, m_nServiceTimeout, Kind::Step);
}

MxResult COpcUaRtSession::SendCreateSession() {
  char host[150] = {};
  if (m_pCallback) MxIgnore(m_pCallback->GetHostName(host, sizeof host), "the buffer starts empty and stays so");
  host[sizeof host - 1] = 0;
  char applicationUri[150];
  char applicationName[150];
  MxSnprintf(applicationUri, sizeof applicationUri, "urn:%s:Halvorin:Morlane-OpcUaRt-Client", host);
  MxSnprintf(applicationName, sizeof applicationName, "Morlane-OpcUaRT-Client@%s", host);
  CreateSessionRequest request;
  request.ClientDescription.ApplicationUri.AssignBorrowed(applicationUri);
  request.ClientDescription.ProductUri.AssignBorrowed("urn:Halvorin:Morlane-OpcUaRt-Client");
  request.ClientDescription.ApplicationName.AssignBorrowed(applicationName);
  request.ClientDescription.ApplicationName.mask = OpcUaLocalizedText::kHasText;
  request.RequestedSessionTimeout = double(m_nSessionTimeout);
  // What this client can receive, not "unlimited".
  request.MaxResponseMessageSize = kOpcUaRtReceiveBufferSize;
  return SendService(0, &request, m_nServiceTimeout, Kind::Step);
}

// The endpoint of the kept CreateSession answer that this session uses: UA TCP
// binary with the configured security policy and mode.
const EndpointDescription* COpcUaRtSession::FindEndpoint() const {
  const CreateSessionResponse* session = LastCreateSessionResponse();
  if (session == nullptr) return nullptr;
  const char* uri = nullptr;
  uint32_t uriLength = 0;
  if (MxFailed(const_cast<CMxTlsSecurity&>(m_security).GetPolicyUri(&uri, &uriLength))) return nullptr;
  const int32_t n = session->ServerEndpoints.Count();
  for (int32_t i = 0; i < n; ++i) {
    const EndpointDescription& e = *session->ServerEndpoints.At(uint32_t(i));
    if (e.TransportProfileUri.Data() == nullptr || std::strcmp(e.TransportProfileUri.Data(), kTransportUaTcp) != 0)
      continue;
    if (e.SecurityMode != int32_t(m_nSecurityMode)) continue;
    const bool policyMatches = e.SecurityPolicyUri.Data() != nullptr && uri != nullptr &&
                               std::strcmp(e.SecurityPolicyUri.Data(), uri) == 0;
    if (policyMatches) return &e;
  }
  return nullptr;
}

namespace {
// Security policies whose user-token secret is encrypted with RSA-OAEP (SHA-1), the
// one encryption the provider offers for it.
bool IsRsaOaepPolicy(const OpcUaString& uri) {
  static const char* const kPolicies[] = {"http://opcfoundation.org/UA/SecurityPolicy#Basic256",
                                          "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
                                          "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep"};
  if (uri.Data() == nullptr) return false;
  for (const char* p : kPolicies)
    if (std::strcmp(uri.Data(), p) == 0) return true;
  return false;
}
}  // namespace

// The identity token of the configured type, with the PolicyId that the server's
// endpoint names for that token type (the first one this client can serve). A
// password is encrypted (RSA-OAEP with the server's certificate and nonce) whenever
// the token policy, or else the endpoint, has a security policy other than None; it is
// never logged.
MxResult COpcUaRtSession::BuildIdentityToken(ActivateSessionRequest* request, AnonymousIdentityToken* anonymous,
                                             UserNameIdentityToken* userName) {
  if (m_nTokenType > 1) return kOpcUaBadString;
  const EndpointDescription* endpoint = FindEndpoint();
  const UserTokenPolicy* policy = nullptr;
  const OpcUaString* tokenPolicyUri = nullptr;
  if (endpoint != nullptr) {
    const int32_t n = endpoint->UserIdentityTokens.Count();
    for (int32_t i = 0; i < n && policy == nullptr; ++i) {
      const UserTokenPolicy& p = *endpoint->UserIdentityTokens.At(uint32_t(i));
      if (p.TokenType != int32_t(m_nTokenType)) continue;
      const OpcUaString& uri =
          p.SecurityPolicyUri.Data() != nullptr && p.SecurityPolicyUri.Size() > 0 ? p.SecurityPolicyUri
                                                                                 : endpoint->SecurityPolicyUri;
      if (m_nTokenType == 1 && !IsPolicyNone(uri) && !IsRsaOaepPolicy(uri)) continue;
      policy = &p;
      tokenPolicyUri = &uri;
    }
  }
  if (policy == nullptr) return MxResult::FromWord(0x80200000u);  // BadIdentityTokenInvalid: none the client can use
  if (m_nTokenType == 0) {
    anonymous->PolicyId = policy->PolicyId;
    request->UserIdentityToken.Reset(anonymous, false);
    return MX_OK;
  }
  userName->PolicyId = policy->PolicyId;
  // A token whose name or password cannot be copied is not sent cut short.
  MxResult r = MX_OK;
  if (m_pUserName != nullptr) r = userName->UserName.Assign(m_pUserName, int32_t(m_nUserNameLength));
  if (MxFailed(r)) return r;
  if (IsPolicyNone(*tokenPolicyUri)) {
    if (m_pPassword != nullptr && m_nPasswordLength != 0)
      r = userName->Password.Assign(reinterpret_cast<const uint8_t*>(m_pPassword), m_nPasswordLength);
    if (MxFailed(r)) return r;
  } else {
    OpcUaByteString secret;
    if (m_pPassword != nullptr && m_nPasswordLength != 0)
      r = secret.Assign(reinterpret_cast<const uint8_t*>(m_pPassword), m_nPasswordLength);
    if (MxFailed(r)) return r;
    userName->EncryptionAlgorithm.AssignBorrowed(kRsaOaep);
    r = m_security.EncryptSecret(secret, &userName->Password, userName->EncryptionAlgorithm);
    if (secret.Data() != nullptr) std::memset(const_cast<uint8_t*>(secret.Data()), 0, size_t(secret.Length()));
    if (r != MX_OK) return MxFailed(r) ? r : MX_E_CRYPTO;
  }
  request->UserIdentityToken.Reset(userName, false);
  return MX_OK;
}

MxResult COpcUaRtSession::SendActivateSession() {
  ActivateSessionRequest request;
  AnonymousIdentityToken anonymous;
  UserNameIdentityToken userName;
  MxResult r = BuildIdentityToken(&request, &anonymous, &userName);
  if (MxFailed(r)) {
    m_lastError = r;
    // No token the server takes: the attempt ends (type 2 and above stay to retry).
    if (m_nTokenType <= 1) DropConnection(r, false, OpcUaRtState::Failed);
    return r;
  }
  OpcUaString locale;
  locale.AssignBorrowed("en-US");
  r = request.LocaleIds.Append(locale);
  if (MxSucceeded(r)) r = SendService(0, &request, m_nServiceTimeout, Kind::Step);
  request.UserIdentityToken.Reset();
  // The password (plain under policy None) does not stay in the send buffer.
  std::memset(m_pTxBuffer, 0, kOpcUaRtSendBufferSize);
  if (userName.Password.Data() != nullptr)
    std::memset(const_cast<uint8_t*>(userName.Password.Data()), 0, size_t(userName.Password.Length()));
  return MxFailed(r) ? r : MX_OK;
}

MxResult COpcUaRtSession::SendCloseSession() {
  CloseSessionRequest request;
  request.DeleteSubscriptions = 1;
  return SendService(OpcUaRtHandle::CloseSession, &request, m_nServiceTimeout, Kind::Step);
}

MxResult COpcUaRtSession::SendCloseChannel() {
  CloseSecureChannelRequest request;
  request.RequestHeader.Timestamp = Now();
  request.RequestHeader.TimeoutHint = m_nServiceTimeout;
  UaTcpChannelMessage clo;
  clo.SecureChannelId = m_nSecureChannelId;
  clo.TokenId = m_nTokenId;
  clo.SequenceNumber = m_nSequenceNumber;
  clo.RequestId = m_nRequestId;
  clo.Body.SetBody(&request, false);
  uint32_t off = 0;
  MxResult r = UaTcp_EncodeClose(clo, m_pTxBuffer, &off, m_nSendBound);
  clo.Body.SetBody(nullptr);
  if (MxFailed(r)) return r;
  r = m_pTcp->Send(m_pTxBuffer, off, 0);
  if (MxSucceeded(r)) AdvanceCounters();
  return r;
}
