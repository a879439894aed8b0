// The session against a scripted UA TCP peer: what it announces and sends, how it
// takes answers that come together, in pieces, too large, foreign or of the wrong type.
#include "module/base/mx_result_text.h"
#include "os/mx_os_control.h"
#include "rt_session_fake_peer.h"
#include "rt_session_fixture.h"
#include "rt_session_probe.h"
#include "tests/support/variant_builders.h"

namespace rtsession {
namespace {

constexpr char kUrl[] = "opc.tcp://fake:4840/UA/Test";

class RtSessionPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    peer.Install(h.runtime.Server());
    ASSERT_TRUE(h.Create());
  }
  void TearDown() override { TestClock::Release(); }
  void Connect() {
    ASSERT_EQ(h.session->Connect(kUrl, sizeof kUrl), MX_OK);
    ASSERT_TRUE(h.CycleUntil([&] { return h.session->IsConnected(); }, 50));
    // The first keep-alive goes out with the next cycle; it is answered at once.
    EXPECT_EQ(h.session->Cycle(), MX_OK);
    ASSERT_TRUE(h.CycleUntil([&] { return RtSessionProbe::OutstandingCount(h.session) == 0; }, 50));
    h.client.answers.clear();
  }
  // An ERR of the server: 0x807F0000 with the reason "No way".
  static std::vector<uint8_t> ServerError() {
    std::vector<uint8_t> err(16 + 6);
    std::memcpy(err.data(), "ERRF", 4);
    const uint32_t fields[3] = {uint32_t(err.size()), 0x807F0000u, 6};
    std::memcpy(err.data() + 4, fields, sizeof fields);
    std::memcpy(err.data() + 16, "No way", 6);
    return err;
  }
  MxResult Read(uint32_t handle, int nodes = 1) {
    OpcUaArray<ReadValueId> list;
    for (int i = 0; i < nodes; ++i) AddRead(&list, 0, 2256);
    return h.session->Read(handle, 0, 3, &list);
  }
  // The requests of one type that the test made (the session's keep-alives left out).
  std::vector<const SentMessage*> Sent(uint32_t encodingId) {
    std::vector<const SentMessage*> out;
    for (const auto& m : peer.sent)
      if (m.encodingId == encodingId && m.requestHandle != OpcUaRtHandle::KeepAlive) out.push_back(&m);
    return out;
  }

  FakePeer peer;
  SessionHarness h;
};

// The TCP client object is made by the session under its name and follows the
// session's states; the session serves its interfaces and no parameter.
TEST_F(RtSessionPeer, OwnsItsTcpClientObjectThroughItsStates) {
  EXPECT_EQ(peer.name, "TcpClient Client");
  EXPECT_EQ(peer.parent, 0x7200001u);
  EXPECT_EQ(peer.states, (std::vector<uint32_t>{kMxStatePreop, kMxStateSafeop, kMxStateOp}));
  void* out = nullptr;
  EXPECT_EQ(h.object->QueryInterface(OpcUaIids::RtSession, &out), MX_OK);
  static_cast<IMxBase*>(out)->Release();
  EXPECT_EQ(h.object->QueryInterface(MxIids::TcpClientCallback, &out), MX_OK);
  static_cast<IMxBase*>(out)->Release();
  EXPECT_EQ(h.object->QueryInterface(OpcUaIids::RtSessionCallback, &out), MX_E_IF_NOT_SUPPORTED);
  uint32_t value = 0, length = 4;
  void* data = &value;
  EXPECT_EQ(h.object->GetObjPara(0x313000E, &length, &data, 0), MX_E_PARAM_NOT_SERVED);
  EXPECT_EQ(h.object->SetObjPara(0x313000E, 4, &value, 0), MX_E_PARAM_NOT_SERVED);
  EXPECT_EQ(h.object->SetObjPara(0x3138000, 4, &value, 0), MX_S_NOTHING_DONE);
  // The client's settings were read at Initialize.
  EXPECT_EQ(RtSessionProbe::SessionTimeoutMs(h.session), 30000u);
  EXPECT_EQ(h.session->SetCallback(&h.client, 0), MX_OK);
  FakeClient other;
  EXPECT_EQ(h.session->SetCallback(&other, 0), MxModuleError(LnkErr::NotFound));
  h.Destroy();
  EXPECT_EQ(peer.states.back(), kMxStateInit);
  EXPECT_EQ(peer.Refs(), 0);  // released
  EXPECT_EQ(h.runtime.Server().RegisteredObjectCount(), 2u);  // router and system services only
}

TEST_F(RtSessionPeer, HelloAnnouncesWhatTheClientCanTake) {
  Connect();
  ASSERT_FALSE(peer.sent.empty());
  const SentMessage& hel = peer.sent[0];
  ASSERT_EQ(hel.type, "HEL");
  ASSERT_EQ(hel.bytes.size(), 32u + sizeof kUrl - 1);
  EXPECT_EQ(LoadU32(&hel.bytes[4]), hel.bytes.size());
  EXPECT_EQ(LoadU32(&hel.bytes[12]), kOpcUaRtReceiveBufferSize);  // ReceiveBufferSize
  EXPECT_EQ(LoadU32(&hel.bytes[16]), kOpcUaRtSendBufferSize);     // SendBufferSize
  EXPECT_EQ(LoadU32(&hel.bytes[20]), kOpcUaRtReceiveBufferSize);  // MaxMessageSize: no more than one buffer
  EXPECT_EQ(LoadU32(&hel.bytes[24]), 1u);                         // MaxChunkCount: one chunk per message
  EXPECT_EQ(std::string(hel.bytes.begin() + 32, hel.bytes.end()), kUrl);
  // CreateSession asks for no answer larger than the receive buffer either.
  const SentMessage* create = peer.LastOf(CreateSessionRequest::kBinaryEncodingId);
  ASSERT_NE(create, nullptr);
  uint32_t off = 0;
  UaTcpChannelMessage msg;
  ASSERT_EQ(UaTcp_DecodeMsgHeader(&msg, create->bytes.data(), &off, uint32_t(create->bytes.size())), MX_OK);
  EXPECT_EQ(static_cast<CreateSessionRequest*>(msg.Body.Body())->MaxResponseMessageSize, kOpcUaRtReceiveBufferSize);
  EXPECT_EQ(RtSessionProbe::SessionTimeoutMs(h.session), 20000u);  // the revised timeout, rounded
}

TEST_F(RtSessionPeer, EveryRequestCarriesATimeoutHint) {
  Connect();
  ASSERT_EQ(Read(0x1000), MX_OK);
  OpcUaArray<WriteValue> writes;
  EXPECT_EQ(writes.Append(WriteValue()), MX_OK);
  ASSERT_EQ(h.session->Write(0x2000, &writes), MX_OK);
  OpcUaArray<CallMethodRequest> calls;
  EXPECT_EQ(calls.Append(CallMethodRequest()), MX_OK);
  ASSERT_EQ(h.session->Call(0x5000, &calls), MX_OK);
  OpcUaArray<BrowseDescription> browse;
  EXPECT_EQ(browse.Append(BrowseDescription()), MX_OK);
  ASSERT_EQ(h.session->Browse(0x6000, ViewDescription(), 0, &browse), MX_OK);
  PublishRequest publish;
  ASSERT_EQ(h.session->SendRequest(0xB00B, &publish), MX_OK);
  h.session->Disconnect();
  struct Expect {
    uint32_t encodingId;
    uint32_t hint;
  };
  const Expect table[] = {{OpenSecureChannelRequest::kBinaryEncodingId, 5000},
                          {GetEndpointsRequest::kBinaryEncodingId, 10000},
                          {CreateSessionRequest::kBinaryEncodingId, 10000},
                          {ActivateSessionRequest::kBinaryEncodingId, 10000},
                          {ReadRequest::kBinaryEncodingId, 1000},
                          {WriteRequest::kBinaryEncodingId, 1000},
                          {CallRequest::kBinaryEncodingId, 10000},
                          {BrowseRequest::kBinaryEncodingId, 10000},
                          {PublishRequest::kBinaryEncodingId, 10000},
                          {CloseSessionRequest::kBinaryEncodingId, 10000}};
  for (const auto& e : table) {
    SCOPED_TRACE(e.encodingId);
    auto sent = Sent(e.encodingId);
    ASSERT_FALSE(sent.empty());
    for (const auto* m : sent) EXPECT_EQ(m->timeoutHint, e.hint);
  }
  // The requests without answer ended when the session closed.
  EXPECT_EQ(RtSessionProbe::OutstandingCount(h.session), 0u);
  EXPECT_EQ(h.client.Count("write"), 1u);
  EXPECT_EQ(h.client.Last("write")->serviceResult, kOpcUaBadConnectionClosed);
}

// A list given encoded goes out as the very ReadRequest that Read sends for it: the
// same size, header fields and bytes after the RequestHeader; only the time stamp, the
// handle and the sequence numbers differ.
TEST_F(RtSessionPeer, AnEncodedListGoesOutAsTheSameReadRequest) {
  Connect();
  OpcUaArray<ReadValueId> list;
  AddRead(&list, 3, "Scalar.Int32");
  AddRead(&list, 0, 2256);
  AddRead(&list, 2, "Scalar.Double", 14);
  std::vector<uint8_t> encoded(512);
  uint32_t length = 0;
  ASSERT_EQ(list.Encode(encoded.data(), &length, uint32_t(encoded.size())), MX_OK);
  ASSERT_EQ(h.session->ReadEncoded(0x1001, 0, 1, encoded.data(), length), MX_OK);
  ASSERT_EQ(h.session->Read(0x1000, 0, 1, &list), MX_OK);
  auto sent = Sent(ReadRequest::kBinaryEncodingId);
  ASSERT_EQ(sent.size(), 2u);
  UaTcpChannelMessage messages[2];
  const ReadRequest* requests[2] = {};
  for (int i = 0; i < 2; ++i) {
    uint32_t off = 0;
    ASSERT_EQ(UaTcp_DecodeMsgHeader(&messages[i], sent[i]->bytes.data(), &off, uint32_t(sent[i]->bytes.size())), MX_OK);
    ASSERT_NE(messages[i].Body.Body(), nullptr);
    ASSERT_EQ(messages[i].Body.Body()->GetTypeId(), ReadRequest::kTypeId);
    requests[i] = static_cast<const ReadRequest*>(messages[i].Body.Body());
  }
  EXPECT_EQ(sent[0]->bytes.size(), sent[1]->bytes.size());
  EXPECT_EQ(sent[0]->requestHandle, 0x1001u);
  EXPECT_EQ(sent[1]->requestHandle, 0x1000u);
  EXPECT_EQ(sent[0]->timeoutHint, sent[1]->timeoutHint);
  EXPECT_TRUE(requests[0]->RequestHeader.AuthenticationToken.Equals(requests[1]->RequestHeader.AuthenticationToken));
  // The bytes behind the RequestHeader: MaxAge, TimestampsToReturn, NodesToRead.
  uint32_t header = 0;
  ASSERT_EQ(requests[0]->RequestHeader.Encode(nullptr, &header, kOpcUaMeasureUnbounded), MX_OK);
  const size_t body = 24 + 4 + header;  // MSG headers, the four-byte encoding NodeId, the RequestHeader
  ASSERT_LT(body, sent[0]->bytes.size());
  EXPECT_TRUE(
      std::equal(sent[0]->bytes.begin() + long(body), sent[0]->bytes.end(), sent[1]->bytes.begin() + long(body)));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(requests[i]->TimestampsToReturn, 1);
    ASSERT_EQ(requests[i]->NodesToRead.Count(), 3);
  }
  EXPECT_EQ(requests[0]->NodesToRead.At(2)->AttributeId, 14u);
  // An encoded list that does not fit is refused before anything is counted.
  std::vector<uint8_t> big(70000, 0);
  const uint32_t sequence = RtSessionProbe::NextSequenceNumber(h.session);
  EXPECT_EQ(h.session->ReadEncoded(0x1002, 0, 3, big.data(), uint32_t(big.size())), kOpcUaBadData);
  EXPECT_EQ(RtSessionProbe::NextSequenceNumber(h.session), sequence);
}

TEST_F(RtSessionPeer, AnswersTogetherInOneReadAndAnswersInPieces) {
  Connect();
  peer.answerReads = false;
  ASSERT_EQ(Read(0x1000), MX_OK);
  ASSERT_EQ(Read(0x1001), MX_OK);
  auto reads = Sent(ReadRequest::kBinaryEncodingId);
  ASSERT_EQ(reads.size(), 2u);
  std::vector<uint8_t> both = FakePeer::ReadAnswer(*reads[0], {1});
  std::vector<uint8_t> second = FakePeer::ReadAnswer(*reads[1], {2});
  both.insert(both.end(), second.begin(), second.end());
  peer.Inject(both);
  EXPECT_EQ(h.session->Cycle(), MX_OK);
  ASSERT_EQ(h.client.answers.size(), 2u);
  EXPECT_EQ(h.client.answers[0].handle, 0x1000u);
  EXPECT_EQ(h.client.answers[1].handle, 0x1001u);
  EXPECT_EQ(h.client.answers[1].values[0].value.Scalar<int32_t>(), 2);
  EXPECT_EQ(RtSessionProbe::OutstandingCount(h.session), 0u);

  // One answer split over many reads, and the start of the next behind its end.
  peer.piece = 7;
  ASSERT_EQ(Read(0x1002), MX_OK);
  ASSERT_EQ(Read(0x1003), MX_OK);
  reads = Sent(ReadRequest::kBinaryEncodingId);
  std::vector<uint8_t> third = FakePeer::ReadAnswer(*reads[2], {3, 4, 5});
  std::vector<uint8_t> fourth = FakePeer::ReadAnswer(*reads[3], {6});
  third.insert(third.end(), fourth.begin(), fourth.end());
  peer.Inject(third);
  EXPECT_EQ(h.session->Cycle(), MX_OK);
  EXPECT_EQ(h.client.answers.size(), 2u);  // not complete yet
  ASSERT_TRUE(h.CycleUntil([&] { return h.client.answers.size() == 4; }, 200));
  EXPECT_EQ(h.client.answers[2].results, 3);
  EXPECT_EQ(h.client.answers[2].values[2].value.Scalar<int32_t>(), 5);
  EXPECT_EQ(h.client.answers[3].values[0].value.Scalar<int32_t>(), 6);
  EXPECT_EQ(RtSessionProbe::OutstandingCount(h.session), 0u);
}

TEST_F(RtSessionPeer, WorkPerCycleIsBounded) {
  Connect();
  peer.answerReads = false;
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(Read(0x1000 + i), MX_OK);
  std::vector<uint8_t> all;
  for (const auto* m : Sent(ReadRequest::kBinaryEncodingId)) {
    auto one = FakePeer::ReadAnswer(*m, {int32_t(m->requestHandle)});
    all.insert(all.end(), one.begin(), one.end());
  }
  peer.Inject(all);
  EXPECT_EQ(h.session->Cycle(), MX_OK);
  EXPECT_EQ(h.client.answers.size(), kOpcUaRtMaxMessagesPerCycle);
  EXPECT_EQ(h.session->Cycle(), MX_OK);  // no new bytes: the rest waits in the buffer and comes now
  ASSERT_EQ(h.client.answers.size(), 100u);
  for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(h.client.answers[i].handle, 0x1000 + i);
  EXPECT_EQ(RtSessionProbe::OutstandingCount(h.session), 0u);
}

// A message larger than the receive buffer ends the connection. The request it
// answers learns that its answer is too large; the other waiters only lose their
// connection.
TEST_F(RtSessionPeer, AMessageLargerThanTheReceiveBufferIsRefused) {
  Connect();
  peer.answerReads = false;
  ASSERT_EQ(Read(0x1000), MX_OK);
  ASSERT_EQ(Read(0x1001), MX_OK);
  const auto reads = Sent(ReadRequest::kBinaryEncodingId);
  std::vector<uint8_t> huge(64);
  std::memcpy(huge.data(), "MSGF", 4);
  const uint32_t fields[5] = {kOpcUaRtReceiveBufferSize + 1, FakePeer::kChannelId, FakePeer::kTokenId,
                              reads[1]->sequenceNumber, reads[1]->requestId};
  std::memcpy(huge.data() + 4, fields, sizeof fields);
  peer.Inject(huge);
  EXPECT_EQ(h.session->Cycle(), MX_OK);
  EXPECT_FALSE(h.session->IsConnected());
  EXPECT_EQ(RtSessionProbe::LastError(h.session).Word(), kOpcUaBadTcpMessageTooLarge);
  EXPECT_EQ(h.client.connectionClosed, 1);
  ASSERT_EQ(h.client.Count("read"), 2u);
  EXPECT_EQ(h.client.answers[0].handle, 0x1001u);
  EXPECT_EQ(h.client.answers[0].serviceResult, kOpcUaBadResponseTooLarge);
  EXPECT_EQ(h.client.answers[1].handle, 0x1000u);
  EXPECT_EQ(h.client.answers[1].serviceResult, kOpcUaBadConnectionClosed);
  EXPECT_EQ(peer.disconnects, 1);
  EXPECT_NE(h.Log().find("refused"), std::string::npos);
}

// A refusal that repeats is logged once with the device name and the URL; the same
// refusal again is counted and logged with its count at most once a minute.
TEST_F(RtSessionPeer, RepeatedRefusalsAreCountedAndLoggedOncePerMinute) {
  TestClock::Hold();
  const std::vector<uint8_t> err = ServerError();
  auto attempt = [&] {
    ASSERT_EQ(h.session->Connect(kUrl, sizeof kUrl), MX_OK);
    EXPECT_EQ(h.session->Cycle(), MX_OK);  // TCP up
    peer.Inject(err);
    ASSERT_TRUE(h.CycleUntil([&] { return h.session->GetConnectionState() == OpcUaRtState::Failed; }, 20));
  };
  auto lines = [&](const std::string& part) {
    size_t n = 0;
    for (const auto& e : h.runtime.Server().LogEntries()) n += e.text.find(part) != std::string::npos ? 1 : 0;
    return n;
  };
  for (int i = 0; i < 5; ++i) attempt();
  const std::string failed = std::string("connecting to ") + kUrl + " failed: 0x807F0000";
  EXPECT_EQ(lines(failed), 1u) << h.Log();
  EXPECT_EQ(lines("No way"), 1u);
  TestClock::AdvanceMs(59000);
  attempt();
  EXPECT_EQ(lines(failed), 1u);
  TestClock::AdvanceMs(2000);
  attempt();
  EXPECT_EQ(lines(failed), 2u);
  EXPECT_EQ(lines("(6 times since the last report)"), 1u) << h.Log();
  // Another outcome is a change: logged at once.
  Connect();
  EXPECT_EQ(lines(std::string("connected to ") + kUrl), 1u);
}

// A connection made and lost again and again: its first lines are logged ("connected",
// "lost", and "connected" again, which may be a recovery); from the second loss on the
// pair is counted, and each of its lines is logged again with its count at most once a
// minute. A loss for another reason is a change: logged at once.
TEST_F(RtSessionPeer, AConnectionMadeAndLostAgainAndAgainIsCounted) {
  TestClock::Hold();
  auto lines = [&](const std::string& part) {
    size_t n = 0;
    for (const auto& e : h.runtime.Server().LogEntries()) n += e.text.find(part) != std::string::npos ? 1 : 0;
    return n;
  };
  auto madeAndLost = [&] {
    Connect();
    peer.DropConnection();
    EXPECT_EQ(h.session->Cycle(), MX_OK);
    EXPECT_FALSE(h.session->IsConnected());
  };
  const std::string connected = std::string("connected to ") + kUrl;
  const std::string lost = std::string("connection to ") + kUrl + " lost";
  for (int i = 0; i < 5; ++i) madeAndLost();
  EXPECT_EQ(lines(connected), 2u) << h.Log();
  EXPECT_EQ(lines(lost), 1u);
  TestClock::AdvanceMs(61000);
  madeAndLost();
  EXPECT_EQ(lines(connected), 3u) << h.Log();
  EXPECT_EQ(lines(lost), 2u);
  EXPECT_EQ(lines(connected + " (4 times since the last report)"), 1u);
  EXPECT_EQ(lines(lost + ": 0x80AE0000 - The network connection has been closed. (5 times since the last report)"), 1u);
  // Lost by a server error instead: a line at once.
  Connect();
  const std::vector<uint8_t> err = ServerError();
  peer.Inject(err);
  ASSERT_TRUE(h.CycleUntil([&] { return !h.session->IsConnected(); }, 20));
  EXPECT_EQ(lines(lost + ": 0x807F0000"), 1u) << h.Log();
}

TEST_F(RtSessionPeer, AServerErrorEndsTheConnection) {
  // Refused during the connection: the attempt fails instead of waiting for an ACK.
  ASSERT_EQ(h.session->Connect(kUrl, sizeof kUrl), MX_OK);
  EXPECT_EQ(h.session->Cycle(), MX_OK);  // TCP up
  const std::vector<uint8_t> err = ServerError();
  peer.Inject(err);
  ASSERT_TRUE(h.CycleUntil([&] { return h.session->GetConnectionState() == OpcUaRtState::Failed; }, 20));
  EXPECT_EQ(RtSessionProbe::LastError(h.session).Word(), 0x807F0000u);
  EXPECT_NE(h.Log().find("No way"), std::string::npos);
  EXPECT_EQ(h.client.connectionClosed, 0);

  // Connected: the client hears of it.
  Connect();
  peer.Inject(err);
  EXPECT_EQ(h.session->Cycle(), MX_OK);
  EXPECT_FALSE(h.session->IsConnected());
  EXPECT_EQ(h.client.connectionClosed, 1);
}

// An ERR whose body does not decode carries no code of the server: its first word
// (here a counter, as a channel id would be) does not make each attempt a new line.
// It is one report, said with what came, and counted when it comes again.
TEST_F(RtSessionPeer, AnErrThatDoesNotDecodeIsOneReportWhateverItsFirstWord) {
  TestClock::Hold();
  struct Case {
    const char* form;
    std::vector<uint32_t> words;  // after the header; the first one counts up per attempt
    const char* why;
  };
  const Case cases[] = {
      {"a word before the code", {0, 0x80740000u, 2, 0x6B6F}, "refused"},
      {"bytes after the reason", {0, 0, 0, 0xFFFFFFFFu}, "size wrong"},
  };
  auto lines = [&](const std::string& part) {
    size_t n = 0;
    for (const auto& e : h.runtime.Server().LogEntries()) n += e.text.find(part) != std::string::npos ? 1 : 0;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    for (uint32_t attempt = 1; attempt <= 5; ++attempt) {
      std::vector<uint32_t> words = c.words;
      words[0] = attempt;
      std::vector<uint8_t> err(8 + 4 * words.size());
      std::memcpy(err.data(), "ERRF", 4);
      const uint32_t size = uint32_t(err.size());
      std::memcpy(err.data() + 4, &size, 4);
      std::memcpy(err.data() + 8, words.data(), 4 * words.size());
      ASSERT_EQ(h.session->Connect(kUrl, sizeof kUrl), MX_OK);
      EXPECT_EQ(h.session->Cycle(), MX_OK);  // TCP up
      peer.Inject(err);
      ASSERT_TRUE(h.CycleUntil([&] { return h.session->GetConnectionState() == OpcUaRtState::Failed; }, 20));
      EXPECT_EQ(RtSessionProbe::LastError(h.session).Word(), 0x80070000u);
    }
    TestClock::AdvanceMs(61000);
  }
  const std::string failed = std::string("connecting to ") + kUrl + " failed: 0x80070000";
  EXPECT_EQ(lines(failed), 2u) << h.Log();
  EXPECT_EQ(lines("does not decode"), 2u);
  EXPECT_EQ(lines("its first words 0x00000001"), 2u);
  EXPECT_EQ(lines("(5 times since the last report)"), 1u) << h.Log();
  EXPECT_EQ(lines("0x80000002"), 0u);
}

// Every line of the connection shows the URL as the refusal line does: control bytes
// replaced (a path cannot write a line of its own, nor an ESC sequence), a long URL cut
// with a mark and the status after it kept. An '@' in the path is no user name: the
// URL connects and its lines show it whole.
TEST_F(RtSessionPeer, ConnectionLinesShowTheUrlAsTheRefusalLineDoes) {
  TestClock::Hold();
  const std::string base = "opc.tcp://127.0.0.1:4840/";
  struct Case {
    std::string url;
    std::string shown;
  };
  const Case cases[] = {
      {base + "UA/a@b", base + "UA/a@b"},
      {base + "x\n[error] OPCUA: RtPolled: forged line", base + "x?[error] OPCUA: RtPolled: forged line"},
      {base + "\x1b[31mred", base + "?[31mred"},
      {base + std::string(4096, 'p'), base + std::string(159 - 5 - base.size(), 'p') + "[cut]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    ASSERT_EQ(h.session->Connect(c.url.c_str(), uint32_t(c.url.size())), MX_OK);
    ASSERT_TRUE(h.CycleUntil([&] { return h.session->IsConnected(); }, 50));
    peer.DropConnection();
    ASSERT_TRUE(h.CycleUntil([&] { return !h.session->IsConnected(); }, 20));
    const std::string connected = "OPCUA: OpcUaRtClient: connected to " + c.shown;
    const std::string lost = "OPCUA: OpcUaRtClient: connection to " + c.shown +
                             " lost: 0x80AE0000 - The network connection has been closed.";
    bool sawConnected = false, sawLost = false;
    for (const auto& e : h.runtime.Server().LogEntries()) {
      sawConnected = sawConnected || e.text.find(connected) != std::string::npos;
      sawLost = sawLost || e.text.find(lost) != std::string::npos;
      EXPECT_EQ(e.text.find_first_of("\n\x1b"), std::string::npos) << e.text;
    }
    EXPECT_TRUE(sawConnected) << h.Log();
    EXPECT_TRUE(sawLost) << h.Log();
    TestClock::AdvanceMs(61000);  // the next pair is a line again, not a count
  }
}

// Policy None signs nothing: a mode that signs (2) or encrypts too (3) is refused at
// once with one line, whatever the login; nothing is connected.
TEST_F(RtSessionPeer, ConnectExRefusesASigningModeUnderPolicyNone) {
  for (uint32_t token : {0u, 1u}) {
    for (uint32_t mode : {2u, 3u}) {
      SCOPED_TRACE(mode);
      EXPECT_EQ(h.session->ConnectEx(kUrl, sizeof kUrl, "user", 4, "secret", 6, token, mode, 1), MX_E_INVALID_PARAM);
      for (int i = 0; i < 5; ++i) EXPECT_EQ(h.session->Cycle(), MX_OK);
      EXPECT_FALSE(peer.Connected());
    }
  }
  EXPECT_EQ(peer.connects, 0);
  size_t refused = 0;
  for (const auto& e : h.runtime.Server().LogEntries())
    refused += e.text.find("security policy 1 refused: security mode 2 (Sign) needs a policy that signs") !=
               std::string::npos;
  EXPECT_EQ(refused, 1u) << h.Log();
  // Under None itself the same login connects.
  ASSERT_EQ(h.session->ConnectEx(kUrl, sizeof kUrl, nullptr, 0, nullptr, 0, 0, 1, 1), MX_OK);
  EXPECT_TRUE(h.CycleUntil([&] { return h.session->IsConnected(); }, 50));
}

TEST_F(RtSessionPeer, AnswersOnAForeignChannelAreNotHandedOn) {
  Connect();
  peer.answerReads = false;
  ASSERT_EQ(Read(0x1000), MX_OK);
  const SentMessage& read = *Sent(ReadRequest::kBinaryEncodingId).back();
  peer.Inject(FakePeer::ReadAnswer(read, {1}, FakePeer::kChannelId + 1));
  EXPECT_EQ(h.session->Cycle(), MX_OK);
  EXPECT_TRUE(h.client.answers.empty());
  EXPECT_EQ(RtSessionProbe::LastError(h.session).Word(), kOpcUaBadSecureChannelIdInvalid);
  EXPECT_EQ(RtSessionProbe::OutstandingCount(h.session), 1u);
  peer.Inject(FakePeer::ReadAnswer(read, {2}));
  EXPECT_EQ(h.session->Cycle(), MX_OK);
  ASSERT_EQ(h.client.answers.size(), 1u);
  EXPECT_EQ(h.client.answers[0].values[0].value.Scalar<int32_t>(), 2);
}

TEST_F(RtSessionPeer, AnswersOfAnotherOrAnUnknownTypeGiveABadResult) {
  Connect();
  peer.answerReads = false;
  ASSERT_EQ(Read(0x1000), MX_OK);
  ASSERT_EQ(Read(0x1001), MX_OK);
  auto reads = Sent(ReadRequest::kBinaryEncodingId);
  WriteResponse wrong;
  peer.Inject(FakePeer::Response(&wrong, reads[0]->requestId, reads[0]->sequenceNumber));
  // A body whose encoding id no class serves.
  std::vector<uint8_t> unknown = FakePeer::Response(&wrong, reads[1]->requestId, reads[1]->sequenceNumber);
  unknown[24] = 0x01;  // four-byte NodeId: namespace 0, id below
  unknown[25] = 0x00;
  unknown[26] = 0x39;
  unknown[27] = 0x30;  // 12345
  peer.Inject(unknown);
  EXPECT_EQ(h.session->Cycle(), MX_OK);
  ASSERT_EQ(h.client.answers.size(), 2u);
  EXPECT_EQ(h.client.answers[0].serviceResult, 0x80090000u);  // BadUnknownResponse
  EXPECT_EQ(h.client.answers[1].serviceResult, 0x80090000u);
  EXPECT_EQ(RtSessionProbe::OutstandingCount(h.session), 0u);
}

// An answer aborted by the server ends its request with the error it carries and the
// channel goes on; so does an answer in more chunks than HEL allowed: its chunks are
// dropped (each is framed by its own size) and its request ends, while the answer
// behind it in the same block is taken. A small answer is not too large: it ended for
// its chunks, which a line says.
TEST_F(RtSessionPeer, AbortedAndChunkedAnswersEndTheirRequestOnly) {
  Connect();
  peer.answerReads = false;
  ASSERT_EQ(Read(0x1000), MX_OK);
  ASSERT_EQ(Read(0x1001), MX_OK);
  auto reads = Sent(ReadRequest::kBinaryEncodingId);
  std::vector<uint8_t> abort(24 + 8);
  std::memcpy(abort.data(), "MSGA", 4);
  const uint32_t fields[7] = {uint32_t(abort.size()), FakePeer::kChannelId, FakePeer::kTokenId,
                              reads[1]->sequenceNumber, reads[1]->requestId, 0x80AB0000u, 0xFFFFFFFFu};
  std::memcpy(abort.data() + 4, fields, sizeof fields);
  peer.Inject(abort);
  EXPECT_EQ(h.session->Cycle(), MX_OK);
  ASSERT_EQ(h.client.answers.size(), 1u);
  EXPECT_EQ(h.client.answers[0].handle, 0x1001u);
  EXPECT_EQ(h.client.answers[0].serviceResult, 0x80AB0000u);
  EXPECT_TRUE(h.session->IsConnected());

  ASSERT_EQ(Read(0x1002), MX_OK);
  reads = Sent(ReadRequest::kBinaryEncodingId);
  std::vector<uint8_t> first = FakePeer::ReadAnswer(*reads[0], {1});
  std::vector<uint8_t> chunk = first;
  chunk[3] = 'C';
  peer.Inject(chunk);
  peer.Inject(chunk);
  peer.Inject(first);  // the final chunk of the first answer
  peer.Inject(FakePeer::ReadAnswer(*reads[2], {7}));
  EXPECT_EQ(h.session->Cycle(), MX_OK);
  ASSERT_EQ(h.client.answers.size(), 3u);
  EXPECT_EQ(h.client.answers[1].handle, 0x1000u);
  EXPECT_EQ(h.client.answers[1].serviceResult, kOpcUaBadCommunicationError);
  EXPECT_NE(h.Log().find("came in 3 chunks, this client takes 1"), std::string::npos) << h.Log();
  EXPECT_EQ(h.client.answers[2].handle, 0x1002u);
  EXPECT_EQ(h.client.answers[2].serviceResult, 0u);
  EXPECT_EQ(RtSessionProbe::OutstandingCount(h.session), 0u);
  EXPECT_TRUE(h.session->IsConnected());
  EXPECT_EQ(h.client.connectionClosed, 0);
}

// An answer in chunks is too large only when it would be as one message: 65,536 bytes
// are what the client takes, 65,537 are too large; below that it is a fault of the
// chunks, said in one line (the same again counted).
TEST_F(RtSessionPeer, AnAnswerInChunksIsTooLargeOnlyWhenItsSizeIs) {
  struct Case {
    uint32_t firstChunk;
    uint32_t finalChunk;  // the answer as one message: first + final - 24
    uint32_t expected;
  };
  const Case cases[] = {
      {40000, 25560, kOpcUaBadCommunicationError},
      {40000, 25561, kOpcUaBadResponseTooLarge},
      {60000, 60000, kOpcUaBadResponseTooLarge},
      {64, 64, kOpcUaBadCommunicationError},
  };
  auto chunk = [](char type, uint32_t size, const SentMessage& request) {
    std::vector<uint8_t> c(size, 0xEE);
    std::memcpy(c.data(), "MSG", 3);
    c[3] = uint8_t(type);
    const uint32_t fields[5] = {size, FakePeer::kChannelId, FakePeer::kTokenId, request.sequenceNumber,
                                request.requestId};
    std::memcpy(c.data() + 4, fields, sizeof fields);
    return c;
  };
  Connect();
  peer.answerReads = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.finalChunk);
    h.client.answers.clear();
    ASSERT_EQ(Read(0x1000), MX_OK);
    const SentMessage request = *Sent(ReadRequest::kBinaryEncodingId).back();
    peer.Inject(chunk('C', c.firstChunk, request));
    peer.Inject(chunk('F', c.finalChunk, request));
    ASSERT_TRUE(h.CycleUntil([&] { return !h.client.answers.empty(); }, 50));
    EXPECT_EQ(h.client.answers[0].serviceResult, c.expected);
    EXPECT_TRUE(h.session->IsConnected());
  }
  // The one line of the small answers, the second counted.
  EXPECT_NE(h.Log().find("a message from " + std::string(kUrl) + " dropped: 0x80050000"), std::string::npos) << h.Log();
  EXPECT_NE(h.Log().find("an answer of 65536 bytes came in 2 chunks, this client takes 1"), std::string::npos);
  EXPECT_EQ(h.Log().find("came in 2 chunks", h.Log().find("came in 2 chunks") + 1), std::string::npos) << h.Log();
}

// A request that is not sent leaves no gap in the sequence numbers and is not counted.
TEST_F(RtSessionPeer, UnsentRequestsAdvanceNothing) {
  Connect();
  const uint32_t sequence = RtSessionProbe::NextSequenceNumber(h.session);
  const uint32_t requestId = RtSessionProbe::NextRequestId(h.session);
  OpcUaArray<ReadValueId> big;
  std::string id(200, 'x');
  for (int i = 0; i < 400; ++i) {
    ReadValueId node;
    EXPECT_EQ(dztest::SetString(node.NodeId, 1, id.c_str()), MX_OK);
    node.AttributeId = 13;
    EXPECT_EQ(big.Append(node), MX_OK);
  }
  EXPECT_EQ(h.session->Read(0x1000, 0, 3, &big), kOpcUaBadData);
  EXPECT_EQ(RtSessionProbe::NextSequenceNumber(h.session), sequence);
  EXPECT_EQ(RtSessionProbe::NextRequestId(h.session), requestId);
  EXPECT_EQ(RtSessionProbe::OutstandingCount(h.session), 0u);
  ASSERT_EQ(Read(0x1001), MX_OK);
  ASSERT_TRUE(h.CycleUntil([&] { return h.client.answers.size() == 1; }, 20));
  // The sequence numbers on the wire have no gap.
  uint32_t last = 0;
  for (const auto& m : peer.sent) {
    if (m.type != "MSG" && m.type != "OPN") continue;
    if (last != 0) {
      EXPECT_EQ(m.sequenceNumber, last + 1);
    }
    last = m.sequenceNumber;
  }
}

TEST_F(RtSessionPeer, AFullSupervisionTableRefusesWithoutCounting) {
  Connect();
  peer.answerReads = false;
  for (uint32_t i = 0; i < kOpcUaRtMaxPending; ++i) ASSERT_EQ(Read(0x1000 + (i & 0x7FF)), MX_OK);
  EXPECT_EQ(RtSessionProbe::OutstandingCount(h.session), kOpcUaRtMaxPending);
  EXPECT_EQ(Read(0x1999), MxModuleError(LnkErr::NoMoreHandles));
  EXPECT_EQ(RtSessionProbe::OutstandingCount(h.session), kOpcUaRtMaxPending);
  h.session->Disconnect();
  EXPECT_EQ(RtSessionProbe::OutstandingCount(h.session), 0u);
  EXPECT_EQ(h.client.Count("read"), kOpcUaRtMaxPending);
}

TEST_F(RtSessionPeer, AServerThatIsNotRunningIsClosedByTheKeepAlive) {
  Connect();
  peer.answerReads = false;
  TestClock::Hold();
  TestClock::AdvanceMs(RtSessionProbe::SessionTimeoutMs(h.session));
  EXPECT_EQ(h.session->Cycle(), MX_OK);
  const SentMessage* keepAlive = peer.LastOf(ReadRequest::kBinaryEncodingId);
  ASSERT_NE(keepAlive, nullptr);
  ASSERT_EQ(keepAlive->requestHandle, OpcUaRtHandle::KeepAlive);

  auto answer = [&](bool explicitStatus) {
    ServerStatusDataType status;
    status.State = 1;  // Failed
    ReadResponse response;
    response.ResponseHeader.RequestHandle = OpcUaRtHandle::KeepAlive;
    EXPECT_EQ(response.Results.Resize(1), MX_OK);
    OpcUaDataValue& dv = *response.Results.At(0);
    dv.mask = OpcUaDataValue::kValue | (explicitStatus ? OpcUaDataValue::kStatusCode : 0);
    OpcUaExtensionObject* value = new OpcUaExtensionObject();
    EXPECT_EQ(value->SetBody(&status, false), MX_OK);
    dztest::SetExtensionObject(dv.value, value, false);
    auto bytes = FakePeer::Response(&response, keepAlive->requestId, keepAlive->sequenceNumber);
    dv.value = OpcUaVariant();
    delete value;
    return bytes;
  };
  // Without an explicit status code the state is not looked at.
  peer.Inject(answer(false));
  EXPECT_EQ(h.session->Cycle(), MX_OK);
  EXPECT_EQ(h.session->GetConnectionState(), OpcUaRtState::Connected);
  EXPECT_TRUE(h.client.answers.empty());

  TestClock::AdvanceMs(RtSessionProbe::SessionTimeoutMs(h.session));
  EXPECT_EQ(h.session->Cycle(), MX_OK);
  keepAlive = peer.LastOf(ReadRequest::kBinaryEncodingId);
  peer.Inject(answer(true));
  EXPECT_EQ(h.session->Cycle(), MX_OK);
  EXPECT_EQ(h.session->Cycle(), MX_OK);
  EXPECT_NE(peer.LastOf(CloseSessionRequest::kBinaryEncodingId), nullptr);
  EXPECT_TRUE(h.client.answers.empty());  // a good keep-alive answer stays in the session
}

TEST_F(RtSessionPeer, ReconnectingStartsAFreshChannel) {
  Connect();
  ASSERT_EQ(Read(0x1000), MX_OK);
  ASSERT_TRUE(h.CycleUntil([&] { return h.client.answers.size() == 1; }, 20));
  peer.DropConnection();
  EXPECT_EQ(h.session->Cycle(), MX_OK);
  EXPECT_EQ(h.client.connectionClosed, 1);
  EXPECT_FALSE(h.session->IsConnected());
  const size_t before = peer.sent.size();
  Connect();
  // The new channel's OPN starts the counters again and has no token of the old session.
  const SentMessage* opn = nullptr;
  for (size_t i = before; i < peer.sent.size() && opn == nullptr; ++i)
    if (peer.sent[i].type == "OPN") opn = &peer.sent[i];
  ASSERT_NE(opn, nullptr);
  EXPECT_EQ(opn->sequenceNumber, 1u);
  EXPECT_EQ(opn->requestId, 1u);
  EXPECT_EQ(LoadU32(&opn->bytes[8]), 0u);  // no SecureChannelId yet
  const SentMessage* create = peer.LastOf(CreateSessionRequest::kBinaryEncodingId);
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create->bytes[24 + 4], 0x00);  // AuthenticationToken: the null NodeId (two-byte form, 0)
  EXPECT_EQ(create->bytes[24 + 5], 0x00);
  EXPECT_EQ(RtSessionProbe::AuthenticationToken(h.session).ByteStringId().Data()[3], 2);  // the second session's token
}

TEST_F(RtSessionPeer, TheIdentityTokenNamesTheServersPolicy) {
  Connect();
  auto decodeToken = [&](std::string* policy, std::string* password, bool* encrypted) {
    const SentMessage* act = peer.LastOf(ActivateSessionRequest::kBinaryEncodingId);
    ASSERT_NE(act, nullptr);
    UaTcpChannelMessage msg;
    uint32_t off = 0;
    ASSERT_EQ(UaTcp_DecodeMsgHeader(&msg, act->bytes.data(), &off, uint32_t(act->bytes.size())), MX_OK);
    auto* request = static_cast<ActivateSessionRequest*>(msg.Body.Body());
    const OpcUaExtensionObject* token = request->UserIdentityToken.Get();
    ASSERT_NE(token, nullptr);
    if (token->GetTypeId() == AnonymousIdentityToken::kTypeId) {
      *policy = static_cast<const AnonymousIdentityToken*>(token)->PolicyId.Data();
    } else {
      ASSERT_EQ(token->GetTypeId(), UserNameIdentityToken::kTypeId);
      const auto* user = static_cast<const UserNameIdentityToken*>(token);
      *policy = user->PolicyId.Data();
      password->assign(reinterpret_cast<const char*>(user->Password.Data()), size_t(user->Password.Length()));
      *encrypted = user->EncryptionAlgorithm.Data() != nullptr;
    }
  };
  std::string policy, password;
  bool encrypted = true;
  decodeToken(&policy, &password, &encrypted);
  EXPECT_EQ(policy, "anon-policy");

  ASSERT_EQ(h.session->ConnectEx(kUrl, sizeof kUrl, "user", 4, "secret", 6, 1, 1, 1), MX_OK);
  ASSERT_TRUE(h.CycleUntil([&] { return h.session->IsConnected(); }, 50));
  decodeToken(&policy, &password, &encrypted);
  EXPECT_EQ(policy, "user-plain");
  // The token policy has no security policy and the endpoint is None: sent as it is.
  EXPECT_EQ(password, "secret");
  EXPECT_FALSE(encrypted);
  EXPECT_EQ(h.Log().find("secret"), std::string::npos);

  // Token type 2 cannot be built: the session stays at ActivateSession.
  ASSERT_EQ(h.session->ConnectEx(kUrl, sizeof kUrl, nullptr, 0, nullptr, 0, 2, 1, 1), MX_OK);
  for (int i = 0; i < 10; ++i) {
    const MxResult r = h.session->Cycle();
    EXPECT_TRUE(r == MX_OK || r == MX_E_CRYPTO) << MxResultText(r).text;  // the token that cannot be built
  }
  EXPECT_EQ(h.session->GetConnectionState(), OpcUaRtState::SendActivateSession);
}

// A security policy number the provider does not know is refused before anything is
// sent: the channel would otherwise be asked for under the policy of an earlier connection.
TEST_F(RtSessionPeer, ConnectExRefusesAnUnknownSecurityPolicy) {
  for (uint32_t policy : {0u, 7u}) {
    SCOPED_TRACE(policy);
    EXPECT_EQ(h.session->ConnectEx(kUrl, sizeof kUrl, "user", 4, "secret", 6, 1, 1, policy), MX_E_NOT_FOUND);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(h.session->Cycle(), MX_OK);
    EXPECT_EQ(h.session->GetConnectionState(), OpcUaRtState::NoConnection);
    EXPECT_FALSE(peer.Connected());
  }
  // A known one connects.
  ASSERT_EQ(h.session->ConnectEx(kUrl, sizeof kUrl, nullptr, 0, nullptr, 0, 0, 1, 1), MX_OK);
  EXPECT_TRUE(h.CycleUntil([&] { return h.session->IsConnected(); }, 50));
}

TEST_F(RtSessionPeer, DisconnectEndsWithAPeerThatNeverAnswers) {
  Connect();
  peer.answerClose = false;
  TestClock::Hold();  // no time passes: only the bound on steps ends the wait
  h.session->Disconnect();
  EXPECT_EQ(h.session->GetConnectionState(), OpcUaRtState::NoConnection);
  EXPECT_FALSE(peer.Connected());
  EXPECT_NE(peer.LastOf(CloseSessionRequest::kBinaryEncodingId), nullptr);
}

TEST_F(RtSessionPeer, AServerWithoutEndpointsEndsTheAttempt) {
  peer.noEndpoints = true;
  ASSERT_EQ(h.session->Connect(kUrl, sizeof kUrl), MX_OK);
  ASSERT_TRUE(h.CycleUntil([&] { return h.session->GetConnectionState() == OpcUaRtState::Failed; }, 50));
  EXPECT_EQ(RtSessionProbe::LastError(h.session).Word(), 0x806F0000u);  // BadNoMatch
  EXPECT_EQ(peer.CountType(CreateSessionRequest::kBinaryEncodingId), 0u);
  EXPECT_FALSE(peer.Connected());
}

// An established session that has nothing to do costs no allocation per cycle.
TEST_F(RtSessionPeer, IdleCyclesAllocateNothing) {
  Connect();
  const uint64_t before = MxOsControl::AllocationCount();
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(h.session->Cycle(), MX_OK);
  EXPECT_EQ(MxOsControl::AllocationCount(), before);
  EXPECT_TRUE(h.session->IsConnected());
}

TEST_F(RtSessionPeer, RefusesUrlsWithoutHostOrPort) {
  for (const char* url : {"opc.tcp://host", "opc.tcp://:4840", "host:4840", ""}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(h.session->Connect(url, uint32_t(std::strlen(url))), MX_E_INVALID_PARAM);
  }
  EXPECT_EQ(peer.connects, 0);
}

}  // namespace
}  // namespace rtsession
