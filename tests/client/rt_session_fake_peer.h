// A scripted UA TCP server behind a fake TCP client object: it answers the session's
// connection steps (and, when asked to, its Reads) at once, records every message the
// session sends, and delivers whatever bytes a test injects, in pieces of a chosen
// size. No sockets: each Poll hands over the next piece.
#pragma once
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "client/ua_tcp_framing.h"
#include "opcua/types/generated/opcua_structures.h"
#include "opcua/types/opcua_types.h"
#include "runtime/object_server.h"
#include "runtime/tcp_client_if.h"
#include "tests/support/must.h"
#include "tests/support/variant_builders.h"

namespace rtsession {

// What the session sent, as the peer read it.
struct SentMessage {
  // The first three bytes of what the session sent, copied even when the rest could not be parsed,
  // so tests can match on it for every message.
  std::string type;               // "HEL", "OPN", "MSG", "CLO"
  std::vector<uint8_t> bytes;
  uint32_t sequenceNumber = 0;
  uint32_t requestId = 0;
  // Zero when the message was never parsed (HEL, CLO, mute mode, or shorter than 24 bytes); all
  // ones when an OPN failed to decode.
  uint32_t encodingId = 0;        // MSG: the request's binary encoding id
  uint32_t requestHandle = 0;
  uint32_t timeoutHint = 0;
};

// Uses memcpy so that unaligned positions inside a received buffer can be read; the value comes
// back in host byte order.
inline uint32_t LoadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

class FakePeer final : public ITcpClient, public IMxObject {
 public:
  // These match the channel and token that the OPN answer hands out, so a Response built with the
  // default arguments is addressed to the channel the session just opened.
  static constexpr uint32_t kChannelId = 0x55;
  static constexpr uint32_t kTokenId = 0x77;

  // Answer Read requests with one Int32 value per node (false: the test answers).
  bool answerReads = true;
  // Answer CloseSession and close the connection on CLO.
  bool answerClose = true;
  // GetEndpoints answered with an empty endpoint list.
  bool noEndpoints = false;
  // Answer nothing at all (the test feeds every byte).
  bool mute = false;
  // Bytes handed over per Poll at most.
  uint32_t piece = 1u << 20;
  // Copied into the security token of every OpenSecureChannelResponse; setting it before the OPN
  // arrives changes what the session is told.
  uint32_t revisedLifetime = 600000;
  // Every Send is appended in order, including HEL and CLO, which carry encodingId zero.
  std::vector<SentMessage> sent;
  int connects = 0;
  int disconnects = 0;
  // The object face as the session and the runtime set it.
  std::string name;
  uint32_t parent = 0;
  std::vector<uint32_t> states;

  // ---- the test's side ----------------------------------------------------------
  void Inject(const std::vector<uint8_t>& bytes) { m_pending.insert(m_pending.end(), bytes.begin(), bytes.end()); }
  // Takes effect on the next Poll, which reports OnDisconnected ahead of any pending data and
  // discards that data.
  void DropConnection() { m_dropPending = true; }
  bool Connected() const { return m_connected; }
  // Counts by encoding id only, so asking for zero also counts HEL, CLO and unparsed messages.
  uint32_t CountType(uint32_t encodingId) const {
    uint32_t n = 0;
    for (const auto& m : sent) n += m.encodingId == encodingId;
    return n;
  }
  // Searches from the back to find the newest match; the pointer points into sent and is
  // invalidated once sent grows.
  const SentMessage* LastOf(uint32_t encodingId) const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
      if (it->encodingId == encodingId) return &*it;
    return nullptr;
  }

  // A MSG with the given response, answering request (sequence number and request id).
  static std::vector<uint8_t> Response(OpcUaExtensionObject* body, uint32_t requestId, uint32_t sequenceNumber,
                                       uint32_t channel = kChannelId, uint32_t token = kTokenId) {
    // The result only makes sense to the session if requestId and sequenceNumber echo the request.
    UaTcpChannelMessage msg;
    msg.SecureChannelId = channel;
    msg.TokenId = token;
    msg.SequenceNumber = sequenceNumber;
    msg.RequestId = requestId;
    msg.Body.SetBody(body, false);
    // Encodes into a 128 KiB scratch buffer; if encoding fails the result is an empty vector
    // rather than a partial frame.
    std::vector<uint8_t> out(1 << 17);
    uint32_t off = 0;
    MxResult r = UaTcp_EncodeMsg(msg, out.data(), &off, uint32_t(out.size()));
    // Clears the body pointer so msg no longer refers to the caller's object once msg is
    // destroyed.
    msg.Body.SetBody(nullptr);
    out.resize(MxSucceeded(r) ? off : 0);
    return out;
  }
  // A ReadResponse with one Int32 per value.
  static std::vector<uint8_t> ReadAnswer(const SentMessage& request, const std::vector<int32_t>& values,
                                         uint32_t channel = kChannelId) {
    ReadResponse response;
    // Copies the request's handle so the session can pair this response with its request.
    response.ResponseHeader.RequestHandle = request.requestHandle;
    DZ_MUST(response.Results.Resize(int32_t(values.size())));
    for (size_t i = 0; i < values.size(); ++i) {
      // Only the value field is flagged, so the result carries no status or timestamps.
      response.Results.At(uint32_t(i))->mask = OpcUaDataValue::kValue;
      dztest::SetInt32(response.Results.At(uint32_t(i))->value, values[i]);
    }
    return Response(&response, request.requestId, request.sequenceNumber, channel);
  }

  // ---- ITcpClient ----------------------------------------------------------------
  uint32_t AddRef() override { return ++m_refs; }
  // Never deletes the object, even at zero; Refs lets a test check that AddRef and Release calls
  // balance.
  uint32_t Release() override { return --m_refs; }  // owned by the test
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    // Base and TcpClient yield the ITcpClient face, while Object and Object2 yield IMxObject; only
    // a successful lookup calls AddRef.
    if (iid == MxIids::Base || iid == MxIids::TcpClient) *out = static_cast<ITcpClient*>(this);
    else if (iid == MxIids::Object || iid == MxIids::Object2) *out = static_cast<IMxObject*>(this);
    else return MX_E_NOINTERFACE;
    AddRef();
    return MX_OK;
  }
  MxResult SetRemoteAddress(const char*, uint16_t) override { return MX_OK; }
  // Only arms the connection; the first Poll after this reports OnConnected. Clearing m_pending
  // stops bytes from an earlier connection from reaching the new one.
  MxResult Connect(uint32_t) override {
    if (m_connected || m_connecting) return MX_E_INVALID_STATE;
    ++connects;
    m_connecting = true;
    m_pending.clear();
    m_serverSequence = 0;
    return MX_OK;
  }
  // Counts only a real teardown. Clearing m_dropPending stops a drop that was already requested
  // from firing OnDisconnected after this explicit disconnect.
  MxResult Disconnect() override {
    if (m_connected || m_connecting) ++disconnects;
    m_connected = m_connecting = false;
    m_pending.clear();
    m_dropPending = false;
    return MX_OK;
  }
  // Any reply is queued in m_pending right away, but it reaches the session only through later
  // Polls.
  MxResult Send(const uint8_t* data, uint32_t length, uint32_t) override {
    if (!m_connected) return MX_E_NOT_READY;
    Answer(data, length);
    return MX_OK;
  }
  // Each call delivers at most one event, checked in this order: connect completion, a requested
  // drop, then one piece of data.
  MxResult Poll(ITcpClientCallback* callback, TcpReceiveRecord* record) override {
    if (m_connecting) {
      m_connecting = false;
      m_connected = true;
      callback->OnConnected();
      return MX_OK;
    }
    if (m_dropPending) {
      m_dropPending = false;
      m_connected = false;
      m_pending.clear();
      callback->OnDisconnected();
      return MX_OK;
    }
    if (!m_connected || m_pending.empty() || record->held >= record->capacity) return MX_OK;
    // For example, with piece 10, 25 bytes pending, capacity 16 and 10 bytes held, n = min(25, 10,
    // 6) = 6 and OnReceive gets 16 bytes.
    uint32_t n = uint32_t(std::min<size_t>({m_pending.size(), piece, size_t(record->capacity - record->held)}));
    std::copy(m_pending.begin(), m_pending.begin() + n, record->data + record->held);
    m_pending.erase(m_pending.begin(), m_pending.begin() + n);
    // Passes the whole buffer from its start, the bytes already held plus the new piece.
    callback->OnReceive(record->data, record->held + n);
    return MX_OK;
  }

  // ---- IMxObject (recorded nothing) -----------------------------------------------
  MxResult GetClassId(MxGuid*) override { return MX_E_NOTIMPL; }
  MxResult GetObjectId(uint32_t*) override { return MX_E_NOTIMPL; }
  MxResult GetObjectName(char*, uint32_t) override { return MX_E_NOTIMPL; }
  MxResult SetObjectId(uint32_t) override { return MX_OK; }
  // A null name is stored as an empty string.
  MxResult SetObjectName(const char* n) override {
    name = n != nullptr ? n : "";
    return MX_OK;
  }
  // Keeps every state in arrival order so tests can check the sequence of transitions.
  MxResult SetObjState(uint32_t state, IMxObjectServer*, const uint8_t*, uint32_t) override {
    states.push_back(state);
    return MX_OK;
  }
  MxResult GetObjState(uint32_t*) override { return MX_E_NOTIMPL; }
  MxResult GetObjPara(uint32_t, uint32_t*, void**, uint32_t) override { return MX_E_NOTIMPL; }
  MxResult SetObjPara(uint32_t, uint32_t, const void*, uint32_t) override { return MX_E_NOTIMPL; }
  MxResult GetParentId(uint32_t*) override { return MX_E_NOTIMPL; }
  MxResult SetParentId(uint32_t id) override {
    parent = id;
    return MX_OK;
  }

  // Makes the object server hand out this peer for the TCP client class.
  void Install(mxrt::CObjectServer& server) {
    // The factory captures this peer, so the peer must outlive any use of the registration.
    server.RegisterRuntimeClass(MxClsids::TcpClient, [this](const MxGuid& iid, void** out) {
      return QueryInterface(iid, out);
    });
  }

 private:
  void Answer(const uint8_t* data, uint32_t length) {
    SentMessage m;
    // The first three bytes name the message type; the code assumes every send is at least that
    // long.
    m.type.assign(reinterpret_cast<const char*>(data), 3);
    m.bytes.assign(data, data + length);
    // In mute mode a message is recorded but not parsed and nothing is answered, so the test must
    // supply every reply.
    if (mute) {
      sent.push_back(m);
      return;
    }
    if (m.type == "HEL") {
      sent.push_back(m);
      std::vector<uint8_t> ack(28);
      std::memcpy(ack.data(), "ACKF", 4);
      // A fixed acknowledgement; it reaches the session on a later Poll.
      uint32_t values[6] = {28, 0, 65536, 65536, 0, 0};
      std::memcpy(ack.data() + 4, values, sizeof values);
      Inject(ack);
      return;
    }
    if (m.type == "OPN") {
      OpenSecureChannelRequest request;
      UaTcpOpenSecureChannel opn;
      opn.Body = &request;
      uint32_t off = 0;
      if (MxFailed(UaTcp_DecodeOpenSecureChannel(&opn, data, &off, length))) {
        // The all-ones marker lets a test tell a malformed OPN apart from a message that was never
        // parsed.
        m.encodingId = 0xFFFFFFFF;
        sent.push_back(m);
        return;
      }
      m.sequenceNumber = opn.SequenceNumber;
      m.requestId = opn.RequestId;
      m.encodingId = OpenSecureChannelRequest::kBinaryEncodingId;
      m.requestHandle = request.RequestHeader.RequestHandle;
      m.timeoutHint = request.RequestHeader.TimeoutHint;
      sent.push_back(m);
      OpenSecureChannelResponse response;
      response.SecurityToken.ChannelId = kChannelId;
      // An Issue request (type 0) gets kTokenId; any other type, such as a renewal, gets kTokenId
      // + 1, so tests can see that the token changed.
      response.SecurityToken.TokenId = request.RequestType == 0 ? kTokenId : kTokenId + 1;
      response.SecurityToken.RevisedLifetime = revisedLifetime;
      UaTcpOpenSecureChannel answer;
      answer.SecureChannelId = kChannelId;
      answer.SecurityPolicyUri.AssignBorrowed("http://opcfoundation.org/UA/SecurityPolicy#None");
      answer.SequenceNumber = opn.SequenceNumber;
      answer.RequestId = opn.RequestId;
      answer.Body = &response;
      std::vector<uint8_t> out(4096);
      off = 0;
      DZ_MUST(UaTcp_EncodeOpenSecureChannel(answer, out.data(), &off, uint32_t(out.size())));
      out.resize(off);
      Inject(out);
      return;
    }
    if (m.type == "CLO") {
      sent.push_back(m);
      // The CLO is answered only by dropping the connection on the next Poll.
      if (answerClose) m_dropPending = true;
      return;
    }
    // Too short to hold the sequence number and request id, so it is recorded with zero fields.
    if (length < 24) {
      sent.push_back(m);
      return;
    }
    // In the MSG layout, channel id and token id come before these fields, which puts the sequence
    // number at offset 16 and the request id at 20.
    m.sequenceNumber = LoadU32(data + 16);
    m.requestId = LoadU32(data + 20);
    uint32_t at = 24;
    OpcUaNodeId encoding;
    if (MxSucceeded(encoding.Decode(data, &at, length))) m.encodingId = encoding.Numeric();
    // RequestHeader: token, time stamp, handle, diagnostics, audit id, hint.
    if (MxSucceeded(OpcUaNodeId::Skip(data, &at, length)) && at + 16 <= length) {
      // After the authentication token comes an 8-byte time stamp, so the handle sits at +8; the
      // 16 bytes skipped cover the time stamp, the handle and the diagnostics mask.
      m.requestHandle = LoadU32(data + at + 8);
      at += 16;
      int32_t audit = int32_t(LoadU32(data + at));
      // A null or empty audit id (length -1 or 0) takes only its 4-byte length, while length 5
      // takes 9 bytes.
      at += 4 + (audit > 0 ? uint32_t(audit) : 0);
      if (at + 4 <= length) m.timeoutHint = LoadU32(data + at);
    }
    sent.push_back(m);
    switch (m.encodingId) {
      case GetEndpointsRequest::kBinaryEncodingId: {
        GetEndpointsResponse response;
        response.ResponseHeader.RequestHandle = m.requestHandle;
        if (!noEndpoints) {
          DZ_MUST(response.Endpoints.Resize(1));
          FillEndpoint(response.Endpoints.At(0));
        }
        Inject(Response(&response, m.requestId, m.sequenceNumber));
        break;
      }
      case CreateSessionRequest::kBinaryEncodingId: {
        CreateSessionResponse response;
        response.ResponseHeader.RequestHandle = m.requestHandle;
        // The last byte of the token and the session id both follow the connect count, so each
        // reconnect yields a distinct session.
        const uint8_t token[4] = {1, 2, 3, uint8_t(connects)};
        DZ_MUST(response.AuthenticationToken.SetByteString(0, token, 4));
        response.SessionId.SetNumeric(1, 1000u + uint32_t(connects));
        response.RevisedSessionTimeout = 20000.4;
        DZ_MUST(response.ServerEndpoints.Resize(1));
        FillEndpoint(response.ServerEndpoints.At(0));
        Inject(Response(&response, m.requestId, m.sequenceNumber));
        break;
      }
      case ActivateSessionRequest::kBinaryEncodingId: {
        ActivateSessionResponse response;
        response.ResponseHeader.RequestHandle = m.requestHandle;
        Inject(Response(&response, m.requestId, m.sequenceNumber));
        break;
      }
      case CloseSessionRequest::kBinaryEncodingId:
        if (answerClose) {
          CloseSessionResponse response;
          response.ResponseHeader.RequestHandle = m.requestHandle;
          Inject(Response(&response, m.requestId, m.sequenceNumber));
        }
        break;
      case ReadRequest::kBinaryEncodingId:
        // Always answers with a single Int32 of 42, however many nodes the request names.
        if (answerReads) Inject(ReadAnswer(m, {42}));
        break;
      default:
        break;
    }
  }
  // Used for both GetEndpoints and CreateSession, so the session sees the same endpoint in each,
  // with two identity policies.
  static void FillEndpoint(EndpointDescription* e) {
    DZ_MUST(e->EndpointUrl.AssignCString("opc.tcp://fake:4840"));
    e->SecurityMode = 1;
    DZ_MUST(e->SecurityPolicyUri.AssignCString("http://opcfoundation.org/UA/SecurityPolicy#None"));
    DZ_MUST(e->TransportProfileUri.AssignCString("http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary"));
    DZ_MUST(e->UserIdentityTokens.Resize(2));
    DZ_MUST(e->UserIdentityTokens.At(0)->PolicyId.AssignCString("anon-policy"));
    e->UserIdentityTokens.At(0)->TokenType = 0;
    DZ_MUST(e->UserIdentityTokens.At(1)->PolicyId.AssignCString("user-plain"));
    e->UserIdentityTokens.At(1)->TokenType = 1;
  }

  // Starts at zero because the test owns the object and no factory hands it out with a reference
  // already taken.
  int m_refs = 0;

 public:
  int Refs() const { return m_refs; }

 private:
  // Set by Connect and cleared by the first Poll that follows it.
  bool m_connecting = false;
  bool m_connected = false;
  // Set by DropConnection and by an answered CLO; consumed by the next Poll.
  bool m_dropPending = false;
  uint32_t m_serverSequence = 0;
  // Bytes that have been injected but not yet handed over. A deque lets pieces be removed from the
  // front cheaply.
  std::deque<uint8_t> m_pending;
};

}  // namespace rtsession
