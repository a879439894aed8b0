// COpcUaRtSession: object, lifecycle, the client's operations and connection
// control. Sending is in opcua_rt_session_send.cpp, receiving in
// opcua_rt_session_receive.cpp.
#include "client/opcua_rt_session.h"

#include <cmath>
#include <cstring>
#include <new>

#include "client/endpoint_url.h"
#include "module/base/mx_result_text.h"
#include "module/base/mx_util.h"
#include "os/le_bytes.h"
#include "os/mx_os.h"
#include "runtime/mx_interfaces.h"

namespace {

constexpr uint32_t kPolicyNone = 1;
constexpr uint32_t kModeSign = 2;
constexpr uint32_t kModeSignAndEncrypt = 3;

// Frees a secret after overwriting it, so that it does not linger in freed memory.
void FreeSecret(char** text, uint32_t* length) {
  if (*text != nullptr) {
    volatile char* p = *text;
    for (uint32_t i = 0; i < *length; ++i) p[i] = 0;
    MxMemFree(*text);
  }
  *text = nullptr;
  *length = 0;
}

// A copy of length bytes with a NUL after them; null for none or no memory.
char* CopyBytes(const char* text, uint32_t length) {
  if (text == nullptr) return nullptr;
  auto* copy = static_cast<char*>(MxMemAllocate(size_t(length) + 1, nullptr, 0));
  if (copy == nullptr) return nullptr;
  if (length != 0) std::memcpy(copy, text, length);
  copy[length] = 0;
  return copy;
}

// Length of the text in [text, text + length) up to its first NUL.
uint32_t TextLength(const char* text, uint32_t length) {
  if (text == nullptr) return 0;
  const void* nul = std::memchr(text, 0, length);
  return nul != nullptr ? uint32_t(static_cast<const char*>(nul) - text) : length;
}

// The last value of a UInt32 parameter of the client object (failures ignored).
void ReadSetting(IMxObject* object, uint32_t paramId, uint32_t* value) {
  uint32_t v = 0;
  uint32_t length = 4;
  void* data = &v;
  if (MxFailed(object->GetObjPara(paramId, &length, &data, 0)) || length != 4 || data == nullptr) return;
  *value = le::U32(static_cast<const uint8_t*>(data));
}

}  // namespace

COpcUaRtSession::COpcUaRtSession() : CMxComponentObject(OpcUaClsids::RtSession) {
  // Latched expired: the first keep-alive goes out as soon as the session is up.
  m_keepAlive.Start(0);
  m_stateSupervision.Start(0);
  m_tokenRenewal.Start(0);
}

COpcUaRtSession::~COpcUaRtSession() {
  if (m_pTcp) MxIgnore(m_pTcp->Disconnect(), "the connection is dropped whatever the TCP object answers");
  ClearIdentity();
  MxMemFree(m_pUrl);
  ModuleMemFree(m_pHost);
  MxMemFree(m_pRxBuffer);
  MxMemFree(m_pTxBuffer);
}

MxResult COpcUaRtSession::QueryInterfaceEx(const MxGuid& iid, void** out) {
  if (iid == OpcUaIids::RtSession) {
    *out = static_cast<IOpcUaRtSession*>(this);
  } else if (iid == MxIids::TcpClientCallback) {
    *out = static_cast<ITcpClientCallback*>(this);
  } else {
    *out = nullptr;
    return MX_E_IF_NOT_SUPPORTED;
  }
  AddRef();
  return MX_OK;
}

const CreateSessionResponse* COpcUaRtSession::LastCreateSessionResponse() const {
  const OpcUaExtensionObject* body = m_sessionMessage.Body.Body();
  if (body == nullptr || body->GetTypeId() != CreateSessionResponse::kTypeId) return nullptr;
  return static_cast<const CreateSessionResponse*>(body);
}

// ---- lifecycle ----------------------------------------------------------------------

MxResult COpcUaRtSession::OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) {
  if (server == nullptr) return MX_E_POINTER;
  MxResult r = CMxComponentObject::OnInitToPreop(server, nullptr, 0);
  if (MxFailed(r)) return r;
  if (m_pRxBuffer == nullptr) m_pRxBuffer = static_cast<uint8_t*>(MxMemAllocate(kOpcUaRtReceiveBufferSize, nullptr, 0));
  if (m_pTxBuffer == nullptr) m_pTxBuffer = static_cast<uint8_t*>(MxMemAllocate(kOpcUaRtSendBufferSize, nullptr, 0));
  if (m_pRxBuffer == nullptr || m_pTxBuffer == nullptr) {
    MxIgnore(CMxComponentObject::OnPreopToInit(), "the base's teardown cannot fail");
    return MX_E_NO_MEMORY;
  }
  m_rx.data = m_pRxBuffer;
  m_rx.capacity = kOpcUaRtReceiveBufferSize;
  m_rx.held = 0;

  MxComPtr<IMxObjectFactory> factory;
  r = factory.AssignQI(server, MxIids::ObjectFactory);
  if (MxSucceeded(r)) {
    void* out = nullptr;
    r = factory->CreateObject(MxClsids::TcpClient, MxIids::TcpClient, &out, "TcpClient Client", ObjectId(),
                              0xFFFFFFFFu, kMxStatePreop);
    if (MxSucceeded(r) && out == nullptr) r = MX_E_NOINTERFACE;
    if (MxSucceeded(r)) m_pTcp.Attach(static_cast<ITcpClient*>(out));
  }
  if (MxSucceeded(r) && MxFailed(m_pTcpObject.AssignQI(m_pTcp.Get(), MxIids::Object))) r = kOpcUaBadString;
  if (MxSucceeded(r)) {
    void* out = nullptr;
    r = server->GetObject(kMxSystemServicesOid, MxIids::SystemServices, &out);
    if (MxSucceeded(r) && out != nullptr) m_pSystemServices.Attach(static_cast<IMxSystemServices*>(out));
    else r = MX_E_IF_NOT_SUPPORTED;
  }
  if (MxFailed(r)) {
    if (m_pTcpObject)
      MxIgnore(m_pTcpObject->SetObjState(kMxStateInit, server, nullptr, 0),
               "undoing a failed step; its failure is returned");
    m_pTcpObject.Release();
    m_pTcp.Release();
    MxIgnore(CMxComponentObject::OnPreopToInit(), "the base's teardown cannot fail");
    return r;
  }
  (void)params;
  (void)paramsSize;
  return MX_OK;
}

MxResult COpcUaRtSession::OnPreopToSafeop(const uint8_t* params, uint32_t paramsSize) {
  MxResult r = ApplyParameterList(params, paramsSize);
  if (MxFailed(r)) return r;
  return PassStateToTcp(kMxStateSafeop);
}

MxResult COpcUaRtSession::OnSafeopToOp() { return PassStateToTcp(kMxStateOp); }

MxResult COpcUaRtSession::OnOpToSafeop(uint32_t, IMxObjectServer*, const uint8_t*, uint32_t) {
  // The TCP object closes when it leaves OP: end the channel here first.
  if (m_bTcpIssued || m_nState != OpcUaRtState::NoConnection) {
    m_bClosing = 1;
    DropConnection(MxResult::FromWord(kOpcUaBadConnectionClosed), false, OpcUaRtState::NoConnection);
    m_bClosing = 0;
  }
  return PassStateToTcp(kMxStateSafeop);
}

MxResult COpcUaRtSession::OnSafeopToPreop() { return PassStateToTcp(kMxStatePreop); }

MxResult COpcUaRtSession::OnPreopToInit() {
  m_bClosing = 1;
  DropConnection(MxResult::FromWord(kOpcUaBadConnectionClosed), false, OpcUaRtState::NoConnection);
  m_bClosing = 0;
  // The session goes down also without its TCP object, or when the TCP object refuses.
  MxIgnore(PassStateToTcp(kMxStateInit), "the session goes down whatever the TCP object answers");
  m_pTcpObject.Release();
  m_pTcp.Release();
  m_pSystemServices.Release();
  m_pCallback.Release();
  m_security.FreeContexts();
  return CMxComponentObject::OnPreopToInit();
}

MxResult COpcUaRtSession::PassStateToTcp(uint32_t state) {
  if (!m_pTcp || !m_pTcpObject) return kOpcUaBadString;
  return m_pTcpObject->SetObjState(state, ObjectServer(), nullptr, 0);
}

// ---- the client's operations --------------------------------------------------------

MxResult COpcUaRtSession::Initialize(IOpcUaRtSessionCallback* callback, uint32_t word) {
  if (callback == nullptr) return MX_E_POINTER;
  m_pCallback.Assign(callback, word);
  char host[256] = {};
  if (MxSucceeded(callback->GetHostName(host, sizeof host))) {
    host[sizeof host - 1] = 0;
    MxIgnore(m_security.SetHostName(host, uint32_t(std::strlen(host))), "the name is cut to a size the provider holds");
  }
  MxComPtr<IMxObject> client;
  if (MxSucceeded(client.AssignQI(callback, MxIids::Object))) {
    ReadSetting(client.Get(), OpcUaRtSessionPid::SessionTimeout, &m_nSessionTimeout);
    ReadSetting(client.Get(), OpcUaRtSessionPid::ConnectTimeout, &m_nConnectTimeout);
    ReadSetting(client.Get(), OpcUaRtSessionPid::ServiceTimeout, &m_nServiceTimeout);
    ReadSetting(client.Get(), OpcUaRtSessionPid::ReadTimeout, &m_nReadTimeout);
    ReadSetting(client.Get(), OpcUaRtSessionPid::WriteTimeout, &m_nWriteTimeout);
    // The device's name goes into the connection reports.
    if (MxFailed(client->GetObjectName(m_deviceName, sizeof m_deviceName))) m_deviceName[0] = 0;
    m_deviceName[sizeof m_deviceName - 1] = 0;
  }
  return m_security.Init(MxComPtr<IMxObjectServer>(ObjectServer()), ObjectId());
}

MxResult COpcUaRtSession::SetCallback(IOpcUaRtSessionCallback* callback, uint32_t) {
  if (callback == nullptr || !m_pCallback) return MxModuleError(LnkErr::NotFound);
  MxComPtr<IMxBase> given;
  MxComPtr<IMxBase> kept;
  // A callback without the base interface is none of ours (given or kept stays empty).
  const bool same = MxSucceeded(given.AssignQI(callback, MxIids::Base)) &&
                    MxSucceeded(kept.AssignQI(m_pCallback.Get(), MxIids::Base)) && given && given.Get() == kept.Get();
  return same ? MX_OK : MxModuleError(LnkErr::NotFound);
}

// A URL that cannot be connected to is refused with a line naming it and what is
// wrong with it, and the one kept from before stays.
MxResult COpcUaRtSession::ParseUrl(const char* url, uint32_t length) {
  const uint32_t n = TextLength(url, length);
  char fault[160];
  if (EndpointUrlFault(url, n, fault, sizeof fault)) {
    ReportUrlRefusal(url, n, fault);
    return MX_E_INVALID_PARAM;
  }
  char* host = nullptr;
  char* scheme = nullptr;
  uint16_t port = 0;
  MxResult r = SplitUrl(url, n, &host, &scheme, &port);
  ModuleMemFree(scheme);
  char* copy = MxSucceeded(r) ? CopyBytes(url, n) : nullptr;
  if (MxSucceeded(r) && copy == nullptr) r = MX_E_NO_MEMORY;
  if (MxFailed(r)) {
    ModuleMemFree(host);
    return r;
  }
  ModuleMemFree(m_pHost);
  MxMemFree(m_pUrl);
  m_pHost = host;
  m_nPort = port;
  m_pUrl = copy;
  m_nUrlLength = n + 1;
  return MX_OK;
}

MxResult COpcUaRtSession::Connect(const char* url, uint32_t length) {
  // The client asks again after its retry interval: an attempt still under way is let
  // run to its end.
  if (AttemptRunning()) return kOpcUaRtConnectKept;
  MxResult r = ParseUrl(url, length);
  if (MxFailed(r)) return r;
  m_nTokenType = 0;
  m_nSecurityMode = 1;
  m_nSecurityPolicy = 1;
  MxIgnore(m_security.SetSecurityPolicy(1), "policy 1 (None) is always known");
  StartConnection();
  return MX_OK;
}

MxResult COpcUaRtSession::ConnectEx(const char* url, uint32_t length, const char* userName, uint32_t userNameLength,
                                    const char* password, uint32_t passwordLength, uint32_t tokenType,
                                    uint32_t securityMode, uint32_t securityPolicy) {
  if (AttemptRunning()) return kOpcUaRtConnectKept;
  MxResult r = ParseUrl(url, length);
  if (MxFailed(r)) return r;
  ClearIdentity();
  const uint32_t userLength = TextLength(userName, userNameLength);
  const uint32_t secretLength = TextLength(password, passwordLength);
  m_pUserName = CopyBytes(userName, userLength);
  m_nUserNameLength = m_pUserName != nullptr ? userLength : 0;
  m_pPassword = CopyBytes(password, secretLength);
  m_nPasswordLength = m_pPassword != nullptr ? secretLength : 0;
  if ((userName != nullptr && m_pUserName == nullptr) || (password != nullptr && m_pPassword == nullptr)) {
    ClearIdentity();
    return MX_E_NO_MEMORY;
  }
  // An unknown policy number is refused: the channel would otherwise be asked for under
  // the policy of an earlier connection.
  r = m_security.SetSecurityPolicy(securityPolicy);
  // Messages signed or encrypted under policy None: no server takes that channel, and
  // each attempt would only be refused again.
  if (MxSucceeded(r) && securityPolicy == kPolicyNone &&
      (securityMode == kModeSign || securityMode == kModeSignAndEncrypt)) {
    NoteDropDetail("security mode %u (%s) needs a policy that signs; None does not", securityMode,
                   securityMode == kModeSign ? "Sign" : "SignAndEncrypt");
    r = MX_E_INVALID_PARAM;
  } else if (MxFailed(r)) {
    NoteDropDetail("no security policy of that number (1 to 6)");
  }
  if (MxFailed(r)) {
    ClearIdentity();
    Report(ConnEvent::PolicyRefused, securityPolicy);
    m_dropDetail[0] = 0;
    return r;
  }
  m_nTokenType = tokenType;
  m_nSecurityMode = securityMode;
  m_nSecurityPolicy = securityPolicy;
  StartConnection();
  return MX_OK;
}

void COpcUaRtSession::ClearIdentity() {
  FreeSecret(&m_pPassword, &m_nPasswordLength);
  MxMemFree(m_pUserName);
  m_pUserName = nullptr;
  m_nUserNameLength = 0;
}

bool COpcUaRtSession::IsConnected() { return m_bConnected != 0; }

MxResult COpcUaRtSession::Cycle() {
  if (!m_pTcp || m_pRxBuffer == nullptr) return MX_E_NOT_READY;
  SuperviseStates();
  SuperviseRequests();
  MxResult r = CycleSendSide();
  // Complete messages left over from a busy cycle come first.
  if (m_rx.held != 0) ProcessReceived();
  // A failed read shows as a dropped connection in the callbacks; a failed connect
  // attempt comes with its reason.
  const MxResult polled = m_pTcp->Poll(static_cast<ITcpClientCallback*>(this), &m_rx);
  if (m_bAttemptFailed != 0) {
    m_bAttemptFailed = 0;
    ReportAttemptFailure(polled);
  }
  return r;
}

void COpcUaRtSession::Disconnect() {
  if (!m_pTcp) return;
  m_bClosing = 1;
  if (m_nState == OpcUaRtState::Connected) {
    EnterState(OpcUaRtState::SendCloseSession, m_nServiceTimeout);
  } else if (m_nState < OpcUaRtState::SendCloseSession || m_nState == OpcUaRtState::Failed) {
    // Nothing established to close politely.
    DropConnection(MxResult::FromWord(kOpcUaBadConnectionClosed), false, OpcUaRtState::NoConnection);
  }
  // Bounded twice: by the time the peer may take and by a number of steps (the
  // clock may stand still under test).
  Timeout limit;
  limit.Start(m_nServiceTimeout < 2000 ? m_nServiceTimeout : 2000);
  for (uint32_t steps = 0; m_nState != OpcUaRtState::NoConnection && steps < 200000 && !limit.IsExpired(); ++steps)
    MxIgnore(Cycle(), "a failed step moves the state this loop watches");
  if (m_nState != OpcUaRtState::NoConnection || m_bTcpIssued)
    DropConnection(MxResult::FromWord(kOpcUaBadConnectionClosed), false, OpcUaRtState::NoConnection);
  m_bClosing = 0;
}

void COpcUaRtSession::Reset() {
  m_bClosing = 1;
  DropConnection(MxResult::FromWord(kOpcUaBadConnectionClosed), false, OpcUaRtState::NoConnection);
  m_bClosing = 0;
  if (m_pTxBuffer != nullptr) std::memset(m_pTxBuffer, 0, kOpcUaRtSendBufferSize);
}

// ---- TCP callbacks ------------------------------------------------------------------

void COpcUaRtSession::OnConnected() {
  if (m_nState != OpcUaRtState::NoConnection || !m_bTcpIssued) return;
  m_bTcpUp = 1;
  EnterState(OpcUaRtState::SendHello, 0);
}

void COpcUaRtSession::OnDisconnected() {
  // A connect that never succeeded is not a closed connection: the client's retry
  // brings the next attempt. It is a failed attempt, reported with the reason that
  // Poll returns (the drop below no longer sees it).
  const bool report = m_bTcpUp != 0 && m_bClosing == 0;
  if (m_nState == OpcUaRtState::NoConnection && m_bTcpIssued != 0 && m_bTcpUp == 0 && m_bClosing == 0)
    m_bAttemptFailed = 1;
  m_bTcpIssued = 0;
  DropConnection(MxResult::FromWord(kOpcUaBadConnectionClosed), report, OpcUaRtState::NoConnection);
}

void COpcUaRtSession::OnReceive(const uint8_t* data, uint32_t length) {
  // The TCP client appends to our own record: data is m_rx.data.
  if (data != m_rx.data || length > m_rx.capacity) return;
  if (length > m_rx.held) m_lastReceive = Now();
  m_rx.held = length;
  ProcessReceived();
}

// ---- connection control -------------------------------------------------------------

void COpcUaRtSession::ResetChannel() {
  m_nSequenceNumber = 1;
  m_nRequestId = 1;
  m_nLastSequenceNumber = 0;
  m_nLastRequestId = 0;
  m_nSecureChannelId = 0;
  m_nTokenId = 0;
  m_nPreviousTokenId = 0;
  m_nRevisedLifetime = 0;
  m_nOpenRequestId = 0;
  m_nKeepAliveRequestId = 0;
  m_nSendBound = kOpcUaRtSendBufferSize;
  m_authenticationToken = OpcUaNodeId();
  m_header.AuthenticationToken = OpcUaNodeId();
  m_acknowledge = UaTcpAcknowledge();
  m_tokenRenewal.Start(0);
  m_keepAlive.Start(0);
  m_rx.held = 0;
  m_nTimeoutsInRow = 0;
  m_nPublishHoldMs = 0;
}

// An attempt that is under way is let run to its end (each of its steps is supervised):
// a slow server would otherwise never be connected.
bool COpcUaRtSession::AttemptRunning() const {
  if (m_nState == OpcUaRtState::NoConnection) return m_bTcpIssued != 0;
  return m_nState >= OpcUaRtState::SendHello && m_nState <= OpcUaRtState::AwaitActivateSession;
}

void COpcUaRtSession::StartConnection() {
  if (AttemptRunning()) return;
  if (m_bTcpIssued || m_nState != OpcUaRtState::NoConnection) {
    m_bClosing = 1;  // what is ended here has been reported already
    DropConnection(MxResult::FromWord(kOpcUaBadConnectionClosed), false, OpcUaRtState::NoConnection);
    m_bClosing = 0;
  }
  ResetChannel();
  if (!m_pTcp) return;
  MxResult r = m_pTcp->SetRemoteAddress(m_pHost, m_nPort);
  if (MxSucceeded(r)) r = m_pTcp->Connect(SetupStepMs());
  if (MxFailed(r)) {
    if (m_nTokenType != 0 || m_nSecurityMode != 1)
      MxIgnore(m_pTcp->Disconnect(), "the connection is dropped whatever the TCP object answers");
    LogConnectFailure(r);
    return;
  }
  m_bTcpIssued = 1;
  m_nState = OpcUaRtState::NoConnection;
}

void COpcUaRtSession::LogConnectFailure(MxResult r) {
  if (m_bConnectLogLatch == 0) return;
  LogServer(kMxLogError, "VaDavEdErAdevaz connect failed! (errCode 0x%08X)%s", r.Word(),
            MxResultMeaning(r).text);
  m_bConnectLogLatch = 0;
}

void COpcUaRtSession::DropConnection(MxResult reason, bool report, int32_t nextState) {
  ReportDrop(reason);
  ++m_nGeneration;
  if (reason != MX_OK) m_lastError = reason;
  if (m_pTcp && (m_bTcpIssued || m_bTcpUp))
    MxIgnore(m_pTcp->Disconnect(), "the connection is dropped whatever the TCP object answers");
  m_bTcpIssued = 0;
  m_bTcpUp = 0;
  m_bConnected = 0;
  m_rx.held = 0;
  m_nOpenRequestId = 0;
  m_nState = nextState;
  // The waiters learn what ended the connection, as its line in the log says. A code
  // of this module's own is no status of a request, and a message too large was no
  // answer of theirs: they get BadConnectionClosed.
  const auto code = reason.Word();
  const bool sizeCode = code == kOpcUaBadTcpMessageTooLarge || code == kOpcUaBadResponseTooLarge ||
                        code == kOpcUaBadEncodingLimitsExceeded;
  FailPending((code & 0xC000FFFFu) == 0x80000000u && !sizeCode ? code : kOpcUaBadConnectionClosed);
  if (report && m_pCallback) m_pCallback->OnConnectionClosed();
}

void COpcUaRtSession::EndChannel(MxResult reason) {
  const bool up = m_bConnected != 0;
  DropConnection(reason, up && m_bClosing == 0, up ? OpcUaRtState::NoConnection : OpcUaRtState::Failed);
}

void COpcUaRtSession::EnterState(int32_t state, uint32_t timeoutMs) {
  m_nState = state;
  m_sendFailure = MX_OK;
  m_stateSupervision.Start(timeoutMs);
}

// Every step of the set-up may take what the server may take for a service (never less
// than kOpcUaRtConnectTimeoutMs): a slow server is connected, not cut off by a limit
// of our own.
uint32_t COpcUaRtSession::SetupStepMs() const {
  return m_nServiceTimeout > kOpcUaRtConnectTimeoutMs ? m_nServiceTimeout : kOpcUaRtConnectTimeoutMs;
}

namespace {
// The request a send state sends, for the line of an attempt it ends.
const char* SendStateRequest(int32_t state) {
  switch (state) {
    case OpcUaRtState::SendOpen: return "OpenSecureChannel";
    case OpcUaRtState::SendGetEndpoints: return "GetEndpoints";
    case OpcUaRtState::SendCreateSession: return "CreateSession";
    default: return "ActivateSession";
  }
}
}  // namespace

// A message of a send state that does not go out is tried again in the next cycle;
// what failed is kept for the line of the attempt, should the state's time run out.
void COpcUaRtSession::NoteSendFailure(MxResult r) {
  m_lastError = r;
  m_sendFailure = r;
}

// A state that waits on the peer, or on a message of its own that does not go out,
// ends when its supervision runs out.
void COpcUaRtSession::SuperviseStates() {
  // Connected (the steady state) and unconnected states have no state supervision.
  if (m_nState == OpcUaRtState::Connected || m_nState <= OpcUaRtState::SendHello ||
      m_nState == OpcUaRtState::Failed || !m_stateSupervision.IsExpired())
    return;
  switch (m_nState) {
    case OpcUaRtState::SendOpen:
    case OpcUaRtState::SendGetEndpoints:
    case OpcUaRtState::SendCreateSession:
    case OpcUaRtState::SendActivateSession:
      if (m_sendFailure != MX_OK) {
        NoteDropDetail("the %s request could not be sent: %s", SendStateRequest(m_nState),
                       MxResultText(m_sendFailure).text);
        DropConnection(m_sendFailure, false, OpcUaRtState::Failed);
      }
      break;
    case OpcUaRtState::AwaitAcknowledge:
    case OpcUaRtState::AwaitOpen:
    case OpcUaRtState::AwaitGetEndpoints:
    case OpcUaRtState::AwaitCreateSession:
    case OpcUaRtState::AwaitActivateSession:
      DropConnection(MxResult::FromWord(kOpcUaBadTimeout), false, OpcUaRtState::Failed);
      break;
    case OpcUaRtState::SendCloseSession:
      // Not sent in time: the channel is closed without it.
      if (m_sendFailure != MX_OK) EnterState(OpcUaRtState::SendClose, m_nServiceTimeout);
      break;
    case OpcUaRtState::SendClose:
      if (m_sendFailure != MX_OK) DropConnection(MxResult::FromWord(kOpcUaBadConnectionClosed), m_bClosing == 0, OpcUaRtState::NoConnection);
      break;
    case OpcUaRtState::AwaitCloseSession:
      EnterState(OpcUaRtState::SendClose, m_nServiceTimeout);
      break;
    case OpcUaRtState::Closed:
      DropConnection(MxResult::FromWord(kOpcUaBadConnectionClosed), m_bClosing == 0, OpcUaRtState::NoConnection);
      break;
    default:
      break;
  }
}

// Requests whose supervision ran out are answered with kOpcUaBadTimeout. The server
// is taken for gone and the channel dropped when a keep-alive or token renewal is not
// answered, when nothing at all came from it since the request went out, or when
// requests time out one after the other.
void COpcUaRtSession::SuperviseRequests() {
  if (m_nPending == 0) return;
  const int64_t now = Now();
  const uint32_t generation = m_nGeneration;
  for (uint32_t i = 0; i < m_nPendingEnd && generation == m_nGeneration; ++i) {
    Pending& p = m_pending[i];
    if (p.kind == Kind::None || now <= p.deadline) continue;
    const Pending entry = p;
    RemovePending(&p);
    bool gone = entry.kind == Kind::KeepAlive || entry.kind == Kind::Renew;
    // Handshake steps are supervised by their state.
    if (entry.kind != Kind::Step && m_bConnected != 0)
      gone = gone || m_lastReceive < entry.sent || ++m_nTimeoutsInRow >= kOpcUaRtTimeoutsInRow;
    Deliver(entry.kind, entry.handle, kOpcUaBadTimeout, nullptr);
    if (gone && generation == m_nGeneration) {
      DropConnection(MxResult::FromWord(kOpcUaBadTimeout), m_bConnected != 0, OpcUaRtState::NoConnection);
      return;
    }
  }
}

void COpcUaRtSession::FailPending(uint32_t serviceResult) {
  for (uint32_t i = 0; i < m_nPendingEnd && m_nPending != 0; ++i) {
    Pending& p = m_pending[i];
    if (p.kind == Kind::None) continue;
    const Pending entry = p;
    RemovePending(&p);
    Deliver(entry.kind, entry.handle, serviceResult, nullptr);
  }
}

uint32_t COpcUaRtSession::KeepAlivePeriodMs() const {
  return static_cast<uint32_t>(std::llround(0.8 * double(m_nSessionTimeout)));
}

void COpcUaRtSession::RestartKeepAlive() { m_keepAlive.Start(KeepAlivePeriodMs()); }

MxResult COpcUaRtSession::CycleSendSide() {
  MxResult r = MX_OK;
  const int32_t state = m_nState;
  switch (state) {
    case OpcUaRtState::SendHello:
      r = SendHello();
      if (MxSucceeded(r)) {
        EnterState(OpcUaRtState::AwaitAcknowledge, SetupStepMs());
      } else {
        DropConnection(r, false, OpcUaRtState::Failed);
      }
      break;
    case OpcUaRtState::SendOpen:
      r = SendOpen(0);
      if (MxSucceeded(r)) EnterState(OpcUaRtState::AwaitOpen, SetupStepMs());
      break;
    case OpcUaRtState::SendGetEndpoints:
      r = SendGetEndpoints();
      if (MxSucceeded(r)) EnterState(OpcUaRtState::AwaitGetEndpoints, SetupStepMs());
      break;
    case OpcUaRtState::SendCreateSession:
      r = SendCreateSession();
      if (MxSucceeded(r)) EnterState(OpcUaRtState::AwaitCreateSession, SetupStepMs());
      break;
    case OpcUaRtState::SendActivateSession:
      r = SendActivateSession();
      if (MxSucceeded(r)) EnterState(OpcUaRtState::AwaitActivateSession, SetupStepMs());
      break;
    case OpcUaRtState::Connected:
      if (m_nKeepAliveRequestId == 0 && m_keepAlive.IsExpired()) {
        RestartKeepAlive();
        r = SendKeepAlive();
      }
      // The channel token is renewed at three quarters of its lifetime.
      if (m_nState == OpcUaRtState::Connected && m_nOpenRequestId == 0 && m_nRevisedLifetime != 0 &&
          m_tokenRenewal.IsExpired()) {
        r = SendOpen(1);
      }
      break;
    case OpcUaRtState::SendCloseSession:
      if (!m_bTcpUp) {
        DropConnection(MxResult::FromWord(kOpcUaBadConnectionClosed), false, OpcUaRtState::NoConnection);
        break;
      }
      r = SendCloseSession();
      if (MxSucceeded(r)) EnterState(OpcUaRtState::AwaitCloseSession, m_nServiceTimeout);
      break;
    case OpcUaRtState::SendClose:
      if (!m_bTcpUp) {
        DropConnection(MxResult::FromWord(kOpcUaBadConnectionClosed), false, OpcUaRtState::NoConnection);
        break;
      }
      r = SendCloseChannel();
      // The server closes the connection on CLO; it is not waited for long.
      if (MxSucceeded(r)) EnterState(OpcUaRtState::Closed, m_nServiceTimeout < 1000 ? m_nServiceTimeout : 1000);
      break;
    default:
      break;
  }
  if (MxFailed(r)) {
    // A send state that is still the same tries again next cycle, under its supervision.
    if (m_nState == state && state != OpcUaRtState::Connected) NoteSendFailure(r);
    else m_lastError = r;
  }
  return r;
}

MxResult CreateOpcUaRtSession(const MxGuid&, const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  auto* session = new (std::nothrow) COpcUaRtSession();
  if (session == nullptr) return MX_E_NO_MEMORY;
  MxResult r = static_cast<IMxObject*>(session)->QueryInterface(iid, out);
  if (MxFailed(r)) {
    delete session;
    return r;
  }
  return MX_OK;
}
