// COpcUaRtSession: the OPC UA connection of the own client device. One TCP
// connection through the runtime's TCP client object, one secure channel with
// security policy None, one session. Its connection state machine runs inside the
// client's cycle; every request it sends is supervised until its answer, ServiceFault,
// time-out or the loss of the channel, and each of these reaches the client once.
#pragma once
#include <cstdint>

#include "client/opcua_rt_session_if.h"
#include "client/ua_tcp_framing.h"
#include "module/base/mx_com_ptr.h"
#include "module/base/timeout.h"
#include "module/object/mx_component_object.h"
#include "opcua/types/generated/opcua_structures.h"
#include "opcua/types/opcua_types.h"
#include "runtime/tcp_client_if.h"
#include "security/mx_tls_security.h"

namespace OpcUaRtSessionPid {
// Read from the client object at Initialize.
constexpr uint32_t SessionTimeout = 0x313000E;
constexpr uint32_t ConnectTimeout = 0x313000F;
constexpr uint32_t ServiceTimeout = 0x3138018;
constexpr uint32_t ReadTimeout = 0x3130003;
constexpr uint32_t WriteTimeout = 0x3130004;
}  // namespace OpcUaRtSessionPid

// Connection states.
namespace OpcUaRtState {
constexpr int32_t NoConnection = 0;
constexpr int32_t SendHello = 1;
constexpr int32_t AwaitAcknowledge = 2;
constexpr int32_t SendOpen = 3;
constexpr int32_t AwaitOpen = 4;
constexpr int32_t SendGetEndpoints = 5;
constexpr int32_t AwaitGetEndpoints = 6;
constexpr int32_t SendCreateSession = 7;
constexpr int32_t AwaitCreateSession = 8;
constexpr int32_t SendActivateSession = 9;
constexpr int32_t AwaitActivateSession = 10;
constexpr int32_t Connected = 11;
constexpr int32_t Failed = 12;
constexpr int32_t SendCloseSession = 13;
constexpr int32_t AwaitCloseSession = 14;
constexpr int32_t SendClose = 15;
constexpr int32_t Closed = 16;
}  // namespace OpcUaRtState

// Sizes of the session's buffers. The receive buffer is what HEL announces as
// ReceiveBufferSize and MaxMessageSize (one chunk per message).
constexpr uint32_t kOpcUaRtSendBufferSize = kUaTcpBufferSize;
constexpr uint32_t kOpcUaRtReceiveBufferSize = 65536;
constexpr uint32_t kOpcUaRtMaxChunkCount = 1;
// Requests awaiting their answer at one time.
constexpr uint32_t kOpcUaRtMaxPending = 512;
// Messages dispatched per cycle at most (the rest waits in the receive buffer).
constexpr uint32_t kOpcUaRtMaxMessagesPerCycle = 64;
// Local supervision of a request: the service time-out (or its TimeoutHint when that
// is longer; for a Publish the subscription's keep-alive period on top) plus this
// margin, so that the server's own time-out answer comes first.
constexpr uint32_t kOpcUaRtSupervisionMarginMs = 1000;
// The least a TCP connect (its name look-up included) and each step of the set-up may
// take; each is given the service time-out when that is longer.
constexpr uint32_t kOpcUaRtConnectTimeoutMs = 5000;
// Requests timed out one after the other on an otherwise talking channel before it is
// taken for dead.
constexpr uint32_t kOpcUaRtTimeoutsInRow = 3;
// A connection report that repeats is logged again, with its count, at most this often.
constexpr uint32_t kOpcUaRtRepeatLogMs = 60000;

class COpcUaRtSession final : public CMxComponentObject, public IOpcUaRtSession, public ITcpClientCallback {
 public:
  COpcUaRtSession();
  ~COpcUaRtSession() override;

  // IMxBase (one object, one count)
  uint32_t AddRef() override { return CMxComponentObject::AddRef(); }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    return CMxComponentObject::QueryInterface(iid, out);
  }
  uint32_t Release() override { return CMxComponentObject::Release(); }

  // IOpcUaRtSession
  MxResult Initialize(IOpcUaRtSessionCallback* callback, uint32_t word) override;
  MxResult SetCallback(IOpcUaRtSessionCallback* callback, uint32_t word) override;
  MxResult Connect(const char* url, uint32_t length) override;
  MxResult ConnectEx(const char* url, uint32_t length, const char* userName, uint32_t userNameLength,
                     const char* password, uint32_t passwordLength, uint32_t tokenType,
                     uint32_t securityMode, uint32_t securityPolicy) override;
  bool IsConnected() override;
  MxResult Cycle() override;
  MxResult Read(uint32_t handle, double maxAge, uint32_t timestampsToReturn,
                OpcUaArray<ReadValueId>* nodesToRead) override;
  MxResult Write(uint32_t handle, OpcUaArray<WriteValue>* nodesToWrite) override;
  MxResult Call(uint32_t handle, OpcUaArray<CallMethodRequest>* methodsToCall) override;
  MxResult SendRequest(uint32_t handle, const OpcUaExtensionObject* request) override;
  MxResult Browse(uint32_t handle, const ViewDescription& view, uint32_t requestedMaxReferencesPerNode,
                  OpcUaArray<BrowseDescription>* nodesToBrowse) override;
  void Disconnect() override;
  MxResult ReadEncoded(uint32_t handle, double maxAge, uint32_t timestampsToReturn,
                       const uint8_t* nodesToRead, uint32_t length) override;

  // ITcpClientCallback
  void OnReceive(const uint8_t* data, uint32_t length) override;
  void OnConnected() override;
  void OnDisconnected() override;

  // The two further operations of the object face.
  // Kept because the runtime's interface names them; nothing in the module calls them.
  int32_t GetConnectionState() const { return m_nState; }
  void Reset();

  const CreateSessionResponse* LastCreateSessionResponse() const;

 protected:
  MxResult OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) override;
  MxResult OnPreopToSafeop(const uint8_t* params, uint32_t paramsSize) override;
  MxResult OnSafeopToOp() override;
  MxResult OnOpToSafeop(uint32_t state, IMxObjectServer* server, const uint8_t* params,
                        uint32_t paramsSize) override;
  MxResult OnSafeopToPreop() override;
  MxResult OnPreopToInit() override;
  MxResult QueryInterfaceEx(const MxGuid& iid, void** out) override;

 private:
  friend struct RtSessionProbe;  // the tests' view of the state (tests/support/)

  // What an answer is delivered to.
  enum class Kind : uint8_t { None, Read, Write, Call, Browse, PassThrough, Publish, CreateSubscription,
                              CreateMonitoredItems, Other, KeepAlive, Step, Renew };
  struct Pending {
    uint32_t requestId = 0;
    uint32_t handle = 0;
    Kind kind = Kind::None;
    // Its answer came in more chunks than agreed: they are dropped, and what the answer
    // would have been as one message is counted here (0: no chunk came).
    uint32_t chunkedSize = 0;
    uint32_t chunks = 0;
    int64_t deadline = 0;  // system time (100-ns ticks) at which the wait ends
    int64_t sent = 0;      // system time at which the request went out
  };
  // Changes of the connection that are logged.
  enum class ConnEvent : uint8_t { None, Connected, Failed, LoginRefused, Lost, Closed, UrlRefused, PolicyRefused,
                                   MessageDropped };

  // Sending (opcua_rt_session_send.cpp).
  MxResult SendService(uint32_t handle, const OpcUaExtensionObject* request, uint32_t timeoutHint, Kind kind);
  MxResult EncodeService(uint32_t handle, const OpcUaExtensionObject* request, uint32_t timeoutHint,
         uint32_t* size);
  MxResult BeginService(uint32_t handle, uint32_t encodingId, uint32_t timeoutHint, uint32_t* offset);
  void FillChannelFields(UaTcpChannelMessage* msg) const;
  MxResult Transmit(uint32_t size, uint32_t handle, uint32_t timeoutHint, Kind kind);
  uint32_t SupervisionMs(Kind kind, uint32_t timeoutHint) const;
  uint32_t PublishTimeoutHintMs() const;
  void NoteSubscription(const OpcUaExtensionObject* body);
  MxResult SendHello();
  MxResult SendOpen(int32_t requestType);
  MxResult SendGetEndpoints();
  MxResult SendCreateSession();
  MxResult SendActivateSession();
  MxResult SendCloseSession();
  MxResult SendCloseChannel();
  MxResult SendKeepAlive();
  MxResult BuildIdentityToken(ActivateSessionRequest* request, AnonymousIdentityToken* anonymous,
                              UserNameIdentityToken* userName);
  const EndpointDescription* FindEndpoint() const;
  int64_t Now() const;
  Pending* AddPending(uint32_t requestId, uint32_t handle, Kind kind, uint32_t timeoutMs);
  Pending* FindPending(uint32_t requestId);
  void RemovePending(Pending* entry);
  void AdvanceCounters();

  // Receiving (opcua_rt_session_receive.cpp).
  void ProcessReceived();
  MxResult HandleMessage(const uint8_t* data, uint32_t size);
  MxResult HandleAcknowledge(const uint8_t* data, uint32_t size);
  MxResult HandleOpen(const uint8_t* data, uint32_t size);
  MxResult HandleError(const uint8_t* data, uint32_t size);
  MxResult HandleChunk(const uint8_t* data, uint32_t size);
  uint32_t ChunkedAnswerStatus(const Pending& entry, uint32_t finalSize);
  void RefuseOversizedAnswer(const uint8_t* data, uint32_t held);
  MxResult CheckChannelOfMessage(const uint8_t* data);
  MxResult HandleConnectStep(const uint8_t* data, uint32_t size);
  MxResult HandleServiceMessage(const uint8_t* data, uint32_t size);
  MxResult CheckStepHeader(const UaTcpChannelMessage& msg);
  MxResult TakeServerCertificate(MxResult r);
  MxResult TakeEndpoints(const GetEndpointsResponse& response);
  MxResult TakeSession(const CreateSessionResponse& response);
  MxResult TakeActivation(const ActivateSessionResponse& response);
  void DispatchResponse(const Pending& entry, const OpcUaExtensionObject* body, uint32_t serviceResult);
  bool ConsumeKeepAlive(const OpcUaExtensionObject* body);
  void Deliver(Kind kind, uint32_t handle, uint32_t serviceResult, const OpcUaExtensionObject* response);

  // Connection control.
  void StartConnection();
  void DropConnection(MxResult reason, bool report, int32_t nextState);
  // The channel cannot go on (a refused stream, ERR, OPN): a connection that was up
  // is reported closed (unless we close it) and comes back, an attempt ends failed.
  void EndChannel(MxResult reason);
  void FailPending(uint32_t serviceResult);
  void ReportAttemptFailure(MxResult why);
  void SuperviseRequests();
  void SuperviseStates();
  void ResetChannel();
  void EnterState(int32_t state, uint32_t timeoutMs);
  MxResult ParseUrl(const char* url, uint32_t length);
  MxResult PassStateToTcp(uint32_t state);
  MxResult CycleSendSide();
  uint32_t KeepAlivePeriodMs() const;
  uint32_t SetupStepMs() const;
  void NoteSendFailure(MxResult r);
  void RestartKeepAlive();
  void LogConnectFailure(MxResult r);
  void ClearIdentity();
  bool AttemptRunning() const;

  // Connection reports (opcua_rt_session_log.cpp).
  void ReportDrop(MxResult reason);
  void Report(ConnEvent event, uint32_t code, const char* url = nullptr);
  void ReportUrlRefusal(const char* url, uint32_t length, const char* why);
  void NoteDropDetail(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Runtime objects.
  MxComPtr<ITcpClient> m_pTcp;
  MxComPtr<IMxObject> m_pTcpObject;
  MxComPtr<IMxSystemServices> m_pSystemServices;
  MxComPtr<IOpcUaRtSessionCallback> m_pCallback;

  // Buffers: received bytes not yet consumed, and the message being sent.
  TcpReceiveRecord m_rx;
  uint8_t* m_pRxBuffer = nullptr;
  uint8_t* m_pTxBuffer = nullptr;
  uint32_t m_nSendBound = kOpcUaRtSendBufferSize;  // also limited by what the server acknowledged

  int32_t m_nState = OpcUaRtState::NoConnection;
  uint8_t m_bConnected = 0;
  uint8_t m_bConnectLogLatch = 1;
  uint8_t m_bTcpUp = 0;      // the TCP client reported the connection
  uint8_t m_bTcpIssued = 0;  // a TCP connect was started and not yet ended
  uint8_t m_bClosing = 0;    // inside Disconnect
  uint8_t m_bAttemptFailed = 0;  // the TCP object ended the attempt; its reason comes with Poll
  uint32_t m_nGeneration = 0;  // counts connection resets (a receive pass stops on a change)
  MxResult m_lastError = MX_OK;
  MxResult m_sendFailure = MX_OK;  // why the message of the current send state did not go out

  // Endpoint.
  char* m_pUrl = nullptr;
  uint32_t m_nUrlLength = 0;  // with the terminating NUL
  char* m_pHost = nullptr;
  uint16_t m_nPort = 4840;

  // Channel and session identifiers: fresh for every channel.
  uint32_t m_nSequenceNumber = 1;
  uint32_t m_nRequestId = 1;
  uint32_t m_nLastSequenceNumber = 0;
  uint32_t m_nLastRequestId = 0;
  uint32_t m_nSecureChannelId = 0;
  uint32_t m_nTokenId = 0;
  uint32_t m_nPreviousTokenId = 0;  // still accepted after a renewal
  uint32_t m_nRevisedLifetime = 0;
  uint32_t m_nTokenRenewals = 0;
  uint32_t m_nOpenRequestId = 0;  // of the OPN awaiting its answer (0: none)
  uint32_t m_nChannelsOpened = 0;
  Timeout m_tokenRenewal;
  OpcUaNodeId m_authenticationToken;
  UaTcpAcknowledge m_acknowledge;
  RequestHeader m_header;  // what every request carries (token; time, handle, hint per request)

  // Identity.
  char* m_pUserName = nullptr;
  uint32_t m_nUserNameLength = 0;
  char* m_pPassword = nullptr;
  uint32_t m_nPasswordLength = 0;
  uint32_t m_nTokenType = 0;
  uint32_t m_nSecurityMode = 1;
  uint32_t m_nSecurityPolicy = 1;

  CMxTlsSecurity m_security;
  OpcUaByteString m_clientNonce;
  UaTcpChannelMessage m_sessionMessage;  // holds the last CreateSessionResponse
  UaTcpChannelMessage m_rxMessage;       // the response being dispatched
  PublishResponse m_faultPublish;        // what a Publish without answer delivers

  // Settings from the client object.
  uint32_t m_nSessionTimeout = 30000;
  uint32_t m_nConnectTimeout = 5000;
  uint32_t m_nServiceTimeout = 10000;
  uint32_t m_nReadTimeout = 1000;
  uint32_t m_nWriteTimeout = 1000;

  Timeout m_keepAlive;
  Timeout m_stateSupervision;  // of the await states and of the closing steps

  Pending m_pending[kOpcUaRtMaxPending];
  uint32_t m_nPending = 0;
  uint32_t m_nPendingEnd = 0;  // one past the highest used slot
  uint32_t m_nKeepAliveRequestId = 0;
  int64_t m_lastReceive = 0;        // system time of the last bytes from the server
  uint32_t m_nTimeoutsInRow = 0;    // requests timed out since the last answer
  uint32_t m_nPublishHoldMs = 0;    // longest keep-alive period of the session's subscriptions

  // Connection reports: the device's name and what was logged last.
  char m_deviceName[64] = {};
  struct Reported {
    ConnEvent event = ConnEvent::None;
    uint32_t code = 0;
    bool operator==(const Reported& other) const { return event == other.event && code == other.code; }
  };
  Reported m_recent[3];  // the last three reports, the newest first
  static constexpr uint32_t kConnEvents = uint32_t(ConnEvent::MessageDropped) + 1;
  uint32_t m_eventRepeats[kConnEvents] = {};  // per kind: repeats since its last line
  int64_t m_eventLogTime[kConnEvents] = {};   // per kind: system time of its last line
  char m_dropDetail[128] = {};      // what the peer sent that ended it, for the next report
};

// Creator for the class factory.
MxResult CreateOpcUaRtSession(const MxGuid& classId, const MxGuid& iid, void** out);
