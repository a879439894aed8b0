// Interfaces between the own client device (COpcUaRtClient) and its session
// (COpcUaRtSession): the session's services for the client and the client's
// callback through which every answer comes back.
//
// Every interface starts with AddRef, QueryInterface and Release; the operations
// follow in slot order. All calls run in the client's task cycle: the callbacks are
// made from inside the session's Cycle (or from Connect, ConnectEx and Disconnect,
// which end what is still pending).
#pragma once
#include <cstdint>

#include "runtime/mx_interfaces.h"

template <typename T>
class OpcUaArray;
class OpcUaDataValue;
class OpcUaDiagnosticInfo;
class OpcUaStatusCode;
class OpcUaExtensionObject;
class ReadValueId;
class WriteValue;
class CallMethodRequest;
class CallMethodResult;
class BrowseDescription;
class BrowseResult;
class ViewDescription;
class PublishResponse;
class MonitoredItemCreateResult;

namespace OpcUaIids {
constexpr MxGuid RtSessionCallback = MxIid(0x0313000C);  // IOpcUaRtSessionCallback
constexpr MxGuid RtSession = MxIid(0x0313000D);          // IOpcUaRtSession
}  // namespace OpcUaIids
namespace OpcUaClsids {
constexpr MxGuid RtSession = MxClsid(0x031300A1);
}  // namespace OpcUaClsids

// Request handles with a fixed meaning to the session.
namespace OpcUaRtHandle {
constexpr uint32_t KeepAlive = 0xF1F1;        // the session's own ServerStatus read
constexpr uint32_t GetEndpoints = 0xE7D9;
constexpr uint32_t CloseSession = 0xDEAD;
constexpr uint32_t PassThroughFirst = 0x3000;  // answered through OnRequestHandleResponse
constexpr uint32_t PassThroughLast = 0x3FFF;
}  // namespace OpcUaRtHandle

// TimeoutHint of a Call request.
constexpr uint32_t kOpcUaRtCallTimeoutHintMs = 10000;

// ServiceResults that the session itself delivers for a request without answer.
constexpr uint32_t kOpcUaBadTimeout = 0x800A0000u;               // local supervision ran out
constexpr uint32_t kOpcUaBadConnectionClosed = 0x80AE0000u;      // channel lost before the answer
constexpr uint32_t kOpcUaBadSecureChannelIdInvalid = 0x80220000u;
constexpr uint32_t kOpcUaBadSequenceNumberInvalid = 0x80880000u;
constexpr uint32_t kOpcUaBadRequestIdInvalid = 0x807F0000u;
constexpr uint32_t kOpcUaBadSecureChannelTokenUnknown = 0x80870000u;
constexpr uint32_t kOpcUaBadTcpMessageTooLarge = 0x80800000u;
constexpr uint32_t kOpcUaBadEncodingLimitsExceeded = 0x80080000u;
constexpr uint32_t kOpcUaBadRequestTooLarge = 0x80B80000u;
constexpr uint32_t kOpcUaBadCertificateInvalid = 0x80120000u;
constexpr uint32_t kOpcUaBadConnectionRejected = 0x80AC0000u;  // no TCP connection (refused, name not found)
constexpr uint32_t kOpcUaBadResponseTooLarge = 0x80B90000u;    // an answer larger than the client takes
constexpr uint32_t kOpcUaBadCommunicationError = 0x80050000u;  // an answer lost below the service (e.g. in chunks)

// What Connect and ConnectEx return when they keep an attempt that is still under way
// (nothing new is started, nothing counted).
constexpr MxResult kOpcUaRtConnectKept = MxResult::FromWord(1u);

// {0313000C}: implemented by the client, called by the session. Every answer to a
// request that the session sent reaches exactly one of these operations once: the
// server's response, its ServiceFault (as a bad serviceResult with empty arrays),
// the local time-out (kOpcUaBadTimeout) or the loss of the channel
// (kOpcUaBadConnectionClosed). The arrays are views into the response and valid
// for the duration of the call only.
struct IOpcUaRtSessionCallback : IMxBase {
  virtual MxResult OnReadResponse(uint32_t serviceResult, uint32_t handle,
                                  const OpcUaArray<OpcUaDataValue>& results,
                                  const OpcUaArray<OpcUaDiagnosticInfo>& diagnosticInfos) = 0;
  virtual MxResult OnWriteResponse(uint32_t serviceResult, uint32_t handle,
                                   const OpcUaArray<OpcUaStatusCode>& results,
                                   const OpcUaArray<OpcUaDiagnosticInfo>& diagnosticInfos) = 0;
  virtual MxResult OnCallResponse(uint32_t serviceResult, uint32_t handle,
                                  const OpcUaArray<CallMethodResult>& results,
                                  const OpcUaArray<OpcUaDiagnosticInfo>& diagnosticInfos) = 0;
  virtual void OnBrowseResponse(uint32_t serviceResult, uint32_t handle, const OpcUaArray<BrowseResult>& results,
                                const OpcUaArray<OpcUaDiagnosticInfo>& diagnosticInfos) = 0;
  // Handles 0x3000-0x3FFF, whatever the request was. response: the decoded response
  // structure (a ServiceFault when the server refused), null for a time-out or a
  // lost channel.
  virtual void OnRequestHandleResponse(uint32_t serviceResult, uint32_t handle,
                                       const OpcUaExtensionObject* response) = 0;
  // The TCP connection of an established (or establishing) channel went down.
  virtual void OnConnectionClosed() = 0;
  // The host name, NUL-terminated, into buffer (room size).
  virtual MxResult GetHostName(char* buffer, uint32_t size) = 0;
  // A PublishRequest's answer; for a fault, time-out or lost channel a response
  // with only its ResponseHeader (ServiceResult, RequestHandle) filled.
  virtual void OnDataChange(const PublishResponse& response, uint32_t handle) = 0;
  virtual void OnCreateSubscriptionResponse(uint32_t serviceResult, uint32_t handle, uint32_t subscriptionId,
                                            double revisedPublishingInterval, uint32_t revisedMaxKeepAliveCount,
                                            uint32_t revisedLifetimeCount) = 0;
  virtual void OnCreateMonitoredItemsResponse(uint32_t serviceResult, uint32_t handle,
                                              const OpcUaArray<MonitoredItemCreateResult>& results,
                                              const OpcUaArray<OpcUaDiagnosticInfo>& diagnosticInfos) = 0;
};

// {0313000D}: the session's services for its client.
struct IOpcUaRtSession : IMxBase {
  // Keeps the callback (one reference; word: the client's object id), hands the
  // host name to the security provider, reads the client's timing parameters
  // (0x313000E, 0x313000F, 0x3138018, 0x3130003, 0x3130004) through its IMxObject
  // face and initialises the provider for this session.
  virtual MxResult Initialize(IOpcUaRtSessionCallback* callback, uint32_t word) = 0;
  // 0 when callback is the object kept by Initialize, else 0x9811070C; changes nothing.
  virtual MxResult SetCallback(IOpcUaRtSessionCallback* callback, uint32_t word) = 0;
  // Starts (or restarts) the connection to "opc.tcp://host:port[/path]"; url holds
  // length bytes, the text ending at its first NUL or at length. An established
  // channel is closed first and everything still pending ends with
  // kOpcUaBadConnectionClosed. 0; kOpcUaRtConnectKept while an attempt is under way
  // (it runs to its end, each of its steps supervised); MX_E_INVALID_PARAM for a URL
  // without host or port.
  virtual MxResult Connect(const char* url, uint32_t length) = 0;
  // As Connect, with the identity (tokenType 0 anonymous, 1 user name and
  // password; the texts are copied), the message security mode and the policy number
  // (MX_E_NOT_FOUND for a number the security provider does not know, with a line).
  virtual MxResult ConnectEx(const char* url, uint32_t length, const char* userName,
                             uint32_t userNameLength, const char* password, uint32_t passwordLength,
                             uint32_t tokenType, uint32_t securityMode, uint32_t securityPolicy) = 0;
  // Whether the session is activated.
  virtual bool IsConnected() = 0;
  // One step of the connection: the send side, supervision, then one receive poll.
  virtual MxResult Cycle() = 0;
  // The service requests. Each is sent at once or refused with a negative result (then
  // no answer follows); a sent one is answered through the callback. The arrays are
  // taken over: emptied (elements released) when the call returns, sent or not.
  virtual MxResult Read(uint32_t handle, double maxAge, uint32_t timestampsToReturn,
                        OpcUaArray<ReadValueId>* nodesToRead) = 0;
  virtual MxResult Write(uint32_t handle, OpcUaArray<WriteValue>* nodesToWrite) = 0;
  virtual MxResult Call(uint32_t handle, OpcUaArray<CallMethodRequest>* methodsToCall) = 0;
  // Any request structure (the caller keeps it): its RequestHeader is replaced by
  // the session's (token, time stamp, handle, TimeoutHint). 0x9811070B for null.
  virtual MxResult SendRequest(uint32_t handle, const OpcUaExtensionObject* request) = 0;
  virtual MxResult Browse(uint32_t handle, const ViewDescription& view,
                          uint32_t requestedMaxReferencesPerNode,
                          OpcUaArray<BrowseDescription>* nodesToBrowse) = 0;
  // Closes session and channel; returns within a bounded number of steps, the
  // connection down and everything pending ended.
  virtual void Disconnect() = 0;
  // The Read of a list that is read again and again: its NodesToRead come encoded as
  // a ReadRequest writes them (Int32 count, then each ReadValueId), so that the same
  // request goes out without the list being encoded anew each time.
  virtual MxResult ReadEncoded(uint32_t handle, double maxAge, uint32_t timestampsToReturn,
                               const uint8_t* nodesToRead, uint32_t length) = 0;
};
