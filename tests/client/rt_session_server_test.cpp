// The session against the real node-opcua test server and our open62541 server peer,
// cycle by cycle.
#include <signal.h>

#include <algorithm>
#include <set>

#include "os/mx_os_control.h"
#include "rt_session_fixture.h"
#include "tests/support/variant_builders.h"
#include "ua_test_server.h"
#include "rt_session_probe.h"

namespace rtsession {
namespace {

using ServerKind = dztest::UaTestServer::Kind;

class RtSessionServer : public ::testing::TestWithParam<ServerKind> {
 protected:
  // Runs once after every test of the suite has finished and deletes both shared servers; a slot
  // that was never filled stays nullptr, and deleting nullptr does nothing.
  static void TearDownTestSuite() {
    for (auto*& s : s_servers) {
      delete s;
      s = nullptr;
    }
  }
  void SetUp() override {
    // Slot 0 holds the NodeOpcua server and slot 1 the other kind. The reference lets the lazy
    // creation below store straight into the static array, so later tests of the same kind reuse
    // that process.
    auto*& slot = s_servers[GetParam() == ServerKind::NodeOpcua ? 0 : 1];
    if (slot == nullptr) {
      slot = new dztest::UaTestServer(GetParam());
      // A fatal assertion here ends SetUp, and the test body then does not run.
      ASSERT_TRUE(slot->Start()) << slot->Name() << " test server did not start";
    }
    s_server = slot;
    // A server that an earlier test stopped is started again on its old port, so the URL built
    // below stays the same across tests.
    if (!s_server->Running()) {
      ASSERT_TRUE(s_server->Start(s_server->Port()));
    }
    // Taken before the harness exists, so the restart test can check that destroying the harness
    // brings the live block count back exactly to this value.
    m_liveBefore = MxOsControl::LiveBlocks();
    ASSERT_TRUE(h.Create());
    m_url = s_server->Url();
  }
  void TearDown() override {
    // Resume comes first so that a test which paused the server and then failed halfway does not
    // leave it paused for the next test. Release undoes any TestClock::Hold of the test.
    if (s_server != nullptr) s_server->Resume();
    TestClock::Release();
    h.Destroy();
  }
  void ConnectAnonymously() {
    // Connect is given a length that counts the terminating NUL (size() + 1).
    ASSERT_EQ(h.session->Connect(m_url.c_str(), uint32_t(m_url.size() + 1)), MX_OK);
    // On failure the message shows the state that was reached and the last error word in hex.
    ASSERT_TRUE(h.WaitConnected()) << "state " << h.session->GetConnectionState() << " error 0x" << std::hex
                                   << RtSessionProbe::LastError(h.session).Word();
  }
  // The index of the test namespace in the server's namespace array.
  uint16_t TestNamespace() {
    // Namespaces() is parsed as space-separated URIs, and the index is the position of kNamespace
    // among them. For "u0 u1 test" with kNamespace "test", the loop skips "u0" (index 0) and "u1"
    // (index 1) and returns 2. If no entry matches, 0xFFFF is returned, and the tests assert
    // against that value.
    std::string ns = s_server->Namespaces();
    uint16_t index = 0;
    size_t at = 0;
    while (at < ns.size()) {
      // The last URI has no trailing space, so npos is mapped to the end of the string.
      size_t end = ns.find(' ', at);
      if (end == std::string::npos) end = ns.size();
      if (ns.substr(at, end - at) == dztest::UaTestServer::kNamespace) return index;
      ++index;
      at = end + 1;
    }
    return 0xFFFF;
  }
  // Cycles until the keep-alive read that follows the activation is answered, so that
  // the outstanding count is the test's own.
  void SettleKeepAlive() {
    // The first cycle is checked on its own for MX_OK. CycleUntil then runs until nothing is
    // outstanding, so later OutstandingCount checks count only requests the test sent itself.
    EXPECT_EQ(h.session->Cycle(), MX_OK);
    ASSERT_TRUE(h.CycleUntil([&] { return RtSessionProbe::OutstandingCount(h.session) == 0; }));
  }

  // One slot per server kind, kept across all tests of the suite; s_server only points into this
  // array.
  static inline dztest::UaTestServer* s_servers[2] = {nullptr, nullptr};
  dztest::UaTestServer* s_server = nullptr;
  SessionHarness h;
  std::string m_url;
  int64_t m_liveBefore = 0;
};

TEST_P(RtSessionServer, ConnectsAnonymouslyThroughEveryStep) {
  ASSERT_EQ(h.initResult, MX_OK);
  ASSERT_EQ(h.session->Connect(m_url.c_str(), uint32_t(m_url.size() + 1)), MX_OK);
  std::vector<int32_t> states;
  // The predicate records a state only when it differs from the last one recorded, so states holds
  // the path that was taken rather than one entry per cycle.
  ASSERT_TRUE(h.CycleUntil([&] {
    int32_t s = h.session->GetConnectionState();
    if (states.empty() || states.back() != s) states.push_back(s);
    return h.session->IsConnected();
  }));
  // Every connection step in order (TCP, HEL/ACK, OPN, GetEndpoints, CreateSession,
  // ActivateSession), never a failure on the way.
  EXPECT_TRUE(std::is_sorted(states.begin(), states.end())) << ::testing::PrintToString(states);
  // The path must start at state 0 and end at 11. State 12 must never appear, and at least five
  // distinct states must be seen, so the steps cannot be skipped all at once.
  EXPECT_EQ(states.front(), 0);
  EXPECT_EQ(states.back(), 11);
  EXPECT_EQ(std::count(states.begin(), states.end(), 12), 0);
  EXPECT_GE(states.size(), 5u);
  // After connecting, the channel id, the token id, the authentication token and the revised
  // lifetime must all have been filled in from the server's answers.
  EXPECT_NE(RtSessionProbe::SecureChannelId(h.session), 0u);
  EXPECT_NE(RtSessionProbe::TokenId(h.session), 0u);
  EXPECT_FALSE(RtSessionProbe::AuthenticationToken(h.session).IsNull());
  EXPECT_GT(RtSessionProbe::RevisedLifetime(h.session), 0u);
  // No drop may be reported to the client while the connection is set up.
  EXPECT_EQ(h.client.connectionClosed, 0);
}

TEST_P(RtSessionServer, ReadsNamespacesAndScalars) {
  ConnectAnonymously();
  SettleKeepAlive();
  OpcUaArray<ReadValueId> nodes;
  AddRead(&nodes, 0, 2255);  // Server_NamespaceArray
  // Read takes the array over, whatever its outcome.
  ASSERT_EQ(h.session->Read(0xA000, 0, 3, &nodes), MX_OK);
  EXPECT_EQ(nodes.Count(), 0);  // taken over
  // Right after Read the request counts as outstanding; its answer brings the count back to 0.
  EXPECT_EQ(RtSessionProbe::OutstandingCount(h.session), 1u);
  ASSERT_TRUE(h.WaitAnswers(1));
  EXPECT_EQ(RtSessionProbe::OutstandingCount(h.session), 0u);
  // The index is taken from the server's namespace list instead of being fixed; 0xFFFF means the
  // test namespace is missing.
  const uint16_t ns = TestNamespace();
  ASSERT_NE(ns, 0xFFFF);

  OpcUaArray<ReadValueId> scalars;
  AddRead(&scalars, ns, "Scalar.Int32");
  AddRead(&scalars, ns, "Scalar.Double");
  AddRead(&scalars, ns, "Scalar.String");
  // A node that does not exist still gets its own result slot: the service as a whole succeeds,
  // and only that slot's status is bad.
  AddRead(&scalars, ns, "Scalar.NotThere");
  ASSERT_EQ(h.session->Read(0x1000, 0, 0, &scalars), MX_OK);
  ASSERT_TRUE(h.WaitAnswers(2));
  // Index 1, because answers[0] holds the earlier namespace-array read.
  const Answer& a = h.client.answers[1];
  EXPECT_EQ(a.what, "read");
  EXPECT_EQ(a.handle, 0x1000u);
  EXPECT_EQ(a.serviceResult, 0u);
  ASSERT_EQ(a.results, 4);
  EXPECT_EQ(a.values[0].value.Scalar<int32_t>(), -123456789);
  EXPECT_EQ(a.values[1].value.Scalar<double>(), 3.25);
  // Scalar.String is the only string among the four reads, so exactly one text is collected.
  ASSERT_EQ(a.texts.size(), 1u);
  EXPECT_EQ(a.texts[0], "Hello Morlane");
  EXPECT_EQ(a.statuses[3], 0x80340000u);  // BadNodeIdUnknown
}


TEST_P(RtSessionServer, WritesAndReadsBack) {
  ConnectAnonymously();
  SettleKeepAlive();
  const uint16_t ns = TestNamespace();
  OpcUaArray<WriteValue> writes;
  // Both writes go to the same Int16 node, one with a matching value and one with a Double. This
  // way the per-item statuses in a single request can be checked independently.
  WriteValue w;
  EXPECT_EQ(dztest::SetString(w.NodeId, ns, "Scalar.Int16"), MX_OK);
  w.AttributeId = 13;
  w.Value.mask = OpcUaDataValue::kValue;
  dztest::SetInt16(w.Value.value, 777);
  EXPECT_EQ(writes.Append(w), MX_OK);
  WriteValue wrongType;
  EXPECT_EQ(dztest::SetString(wrongType.NodeId, ns, "Scalar.Int16"), MX_OK);
  wrongType.AttributeId = 13;
  wrongType.Value.mask = OpcUaDataValue::kValue;
  dztest::SetDouble(wrongType.Value.value, 1.5);
  EXPECT_EQ(writes.Append(wrongType), MX_OK);
  ASSERT_EQ(h.session->Write(0x2000, &writes), MX_OK);
  // Write takes the array over in the same way as Read, leaving it empty.
  EXPECT_EQ(writes.Count(), 0);
  ASSERT_TRUE(h.WaitAnswers(1));
  const Answer& a = h.client.answers[0];
  EXPECT_EQ(a.what, "write");
  EXPECT_EQ(a.handle, 0x2000u);
  ASSERT_EQ(a.statuses.size(), 2u);
  EXPECT_EQ(a.statuses[0], 0u);
  EXPECT_EQ(a.statuses[1], 0x80740000u);  // BadTypeMismatch

  OpcUaArray<ReadValueId> nodes;
  AddRead(&nodes, ns, "Scalar.Int16");
  // The value read back must be 777, which shows that only the write with the matching type took
  // effect.
  ASSERT_EQ(h.session->Read(0x1001, 0, 3, &nodes), MX_OK);
  ASSERT_TRUE(h.WaitAnswers(2));
  EXPECT_EQ(h.client.answers[1].values[0].value.Scalar<int16_t>(), 777);
}

TEST_P(RtSessionServer, CallsAMethodWithInputsAndOutputs) {
  ConnectAnonymously();
  SettleKeepAlive();
  const uint16_t ns = TestNamespace();
  OpcUaArray<CallMethodRequest> calls;
  CallMethodRequest call;
  EXPECT_EQ(dztest::SetString(call.ObjectId, ns, "Methods"), MX_OK);
  EXPECT_EQ(dztest::SetString(call.MethodId, ns, "Methods.Add"), MX_OK);
  // Inputs of mixed types, Int32 2 and Double 0.5. The expected Double output 2.5 and the text
  // "sum=2.5" show that both arguments arrived.
  OpcUaVariant a, b;
  dztest::SetInt32(a, 2);
  dztest::SetDouble(b, 0.5);
  EXPECT_EQ(call.InputArguments.Append(a), MX_OK);
  EXPECT_EQ(call.InputArguments.Append(b), MX_OK);
  EXPECT_EQ(calls.Append(call), MX_OK);
  ASSERT_EQ(h.session->Call(0x5000, &calls), MX_OK);
  ASSERT_TRUE(h.WaitAnswers(1));
  const Answer& r = h.client.answers[0];
  EXPECT_EQ(r.what, "call");
  EXPECT_EQ(r.serviceResult, 0u);
  ASSERT_EQ(r.statuses.size(), 1u);
  EXPECT_EQ(r.statuses[0], 0u);
  ASSERT_EQ(r.doubles.size(), 1u);
  EXPECT_EQ(r.doubles[0], 2.5);
  ASSERT_EQ(r.texts.size(), 1u);
  EXPECT_EQ(r.texts[0], "sum=2.5");
}

TEST_P(RtSessionServer, BrowsesTheTestFolder) {
  ConnectAnonymously();
  SettleKeepAlive();
  OpcUaArray<BrowseDescription> nodes;
  BrowseDescription d;
  EXPECT_EQ(dztest::SetString(d.NodeId, TestNamespace(), "Test"), MX_OK);
  d.BrowseDirection = 0;
  d.ReferenceTypeId.SetNumeric(0, 33);  // HierarchicalReferences
  d.IncludeSubtypes = 1;
  d.ResultMask = 63;
  EXPECT_EQ(nodes.Append(d), MX_OK);
  ViewDescription view;
  ASSERT_EQ(h.session->Browse(0x6000, view, 0, &nodes), MX_OK);
  ASSERT_TRUE(h.WaitAnswers(1));
  const Answer& r = h.client.answers[0];
  EXPECT_EQ(r.what, "browse");
  EXPECT_EQ(r.serviceResult, 0u);
  // Browse results are compared as a set of names, so neither their order nor extra references
  // affects the test.
  std::set<std::string> names(r.texts.begin(), r.texts.end());
  EXPECT_TRUE(names.count("Scalar.Int32"));
  EXPECT_TRUE(names.count("Methods"));
  if (GetParam() == ServerKind::NodeOpcua) {
    EXPECT_TRUE(names.count("Struct.Point"));  // no structures in open62541's
  }
}

TEST_P(RtSessionServer, SubscribesAndReceivesDataChanges) {
  ConnectAnonymously();
  SettleKeepAlive();
  CreateSubscriptionRequest sub;
  // The subscription publishes every 50 ms, and the monitored item below samples at the same rate,
  // so changes of the counter show up within a few rounds.
  sub.RequestedPublishingInterval = 50;
  sub.RequestedLifetimeCount = 100;
  sub.RequestedMaxKeepAliveCount = 10;
  sub.PublishingEnabled = 1;
  ASSERT_EQ(h.session->SendRequest(0xB000, &sub), MX_OK);
  ASSERT_TRUE(h.WaitAnswers(1));
  ASSERT_EQ(h.client.answers[0].what, "subscription");
  ASSERT_EQ(h.client.answers[0].serviceResult, 0u);
  // The id comes from the server and is needed both for creating items and for every
  // acknowledgement below.
  const uint32_t id = h.client.answers[0].subscriptionId;
  ASSERT_NE(id, 0u);

  CreateMonitoredItemsRequest items;
  items.SubscriptionId = id;
  items.TimestampsToReturn = 0;
  MonitoredItemCreateRequest item;
  EXPECT_EQ(dztest::SetString(item.ItemToMonitor.NodeId, TestNamespace(), "Dynamic.Counter"), MX_OK);
  item.ItemToMonitor.AttributeId = 13;
  item.MonitoringMode = 2;
  item.RequestedParameters.ClientHandle = 7;
  item.RequestedParameters.SamplingInterval = 50;
  item.RequestedParameters.QueueSize = 1;
  item.RequestedParameters.DiscardOldest = 1;
  EXPECT_EQ(items.ItemsToCreate.Append(item), MX_OK);
  ASSERT_EQ(h.session->SendRequest(0xB010, &items), MX_OK);
  ASSERT_TRUE(h.WaitAnswers(2));
  ASSERT_EQ(h.client.answers[1].what, "items");
  ASSERT_EQ(h.client.answers[1].statuses.size(), 1u);
  EXPECT_EQ(h.client.answers[1].statuses[0], 0u);

  // Publish with the acknowledgements of the last answer until two data changes came.
  uint32_t changes = 0;
  std::vector<SubscriptionAcknowledgement> acks;
  // There are at most 50 publish rounds. A publish answer without notifications adds nothing, so
  // the rounds go on until two answers have carried data.
  for (int round = 0; round < 50 && changes < 2; ++round) {
    PublishRequest publish;
    for (const auto& ack : acks) EXPECT_EQ(publish.SubscriptionAcknowledgements.Append(ack), MX_OK);
    // The number of answers before the publish lets WaitAnswers wait for exactly this one answer.
    const size_t before = h.client.answers.size();
    ASSERT_EQ(h.session->SendRequest(0xB00B, &publish), MX_OK);
    ASSERT_TRUE(h.WaitAnswers(before + 1));
    const Answer& p = h.client.answers.back();
    ASSERT_EQ(p.what, "publish");
    ASSERT_EQ(p.serviceResult, 0u);
    EXPECT_EQ(p.subscriptionId, id);
    changes += p.notifications > 0 ? 1 : 0;
    // Acknowledgements are rebuilt from the sequence numbers the last answer listed as available,
    // so each publish acknowledges only what the previous answer reported.
    acks.clear();
    for (uint32_t n : p.available) {
      SubscriptionAcknowledgement ack;
      ack.SubscriptionId = id;
      ack.SequenceNumber = n;
      acks.push_back(ack);
    }
  }
  EXPECT_GE(changes, 2u);
  // Each publish was answered before the next one was sent, so none is left outstanding.
  EXPECT_EQ(RtSessionProbe::OutstandingCount(h.session), 0u);
}

// A ServiceFault reaches its waiter as a bad ServiceResult and counts the request down.
TEST_P(RtSessionServer, ServiceFaultsReachTheirWaiters) {
  ConnectAnonymously();
  SettleKeepAlive();
  // Three requests that are expected to fail: an empty read, a QueryFirst that the servers answer
  // as unsupported, and an empty write. All three are sent before any cycle, hence the count of 3.
  OpcUaArray<ReadValueId> none;
  ASSERT_EQ(h.session->Read(0x1005, 0, 0, &none), MX_OK);
  QueryFirstRequest query;
  ASSERT_EQ(h.session->SendRequest(0x3001, &query), MX_OK);
  OpcUaArray<WriteValue> noWrites;
  ASSERT_EQ(h.session->Write(0x2001, &noWrites), MX_OK);
  EXPECT_EQ(RtSessionProbe::OutstandingCount(h.session), 3u);
  ASSERT_TRUE(h.WaitAnswers(3));
  EXPECT_EQ(RtSessionProbe::OutstandingCount(h.session), 0u);
  // Answers are looked up by kind rather than by position, so the test does not depend on the
  // order in which they arrive.
  const Answer* read = h.client.Last("read");
  const Answer* pass = h.client.Last("pass");
  const Answer* write = h.client.Last("write");
  ASSERT_TRUE(read && pass && write);
  EXPECT_EQ(read->handle, 0x1005u);
  EXPECT_EQ(read->serviceResult, 0x800F0000u);  // BadNothingToDo
  EXPECT_EQ(read->results, 0);
  EXPECT_EQ(write->serviceResult, 0x800F0000u);
  EXPECT_EQ(pass->handle, 0x3001u);
  EXPECT_EQ(pass->serviceResult, 0x800B0000u);  // BadServiceUnsupported
  // The QueryFirst answer reaches the client as a pass-through answer whose type is ServiceFault
  // itself.
  EXPECT_EQ(pass->typeId, ServiceFault::kTypeId);
}

TEST_P(RtSessionServer, LogsInWithUserNameAndPassword) {
  // Unlike Connect above, ConnectEx is given string lengths without the NUL.
  ASSERT_EQ(h.session->ConnectEx(m_url.c_str(), uint32_t(m_url.size()), dztest::UaTestServer::kUser,
                                 uint32_t(std::strlen(dztest::UaTestServer::kUser)),
                                 dztest::UaTestServer::kPassword,
                                 uint32_t(std::strlen(dztest::UaTestServer::kPassword)), 1, 1, 1),
            MX_OK);
  ASSERT_TRUE(h.WaitConnected()) << "error 0x" << std::hex << RtSessionProbe::LastError(h.session).Word();
  OpcUaArray<ReadValueId> nodes;
  AddRead(&nodes, 0, 2256);
  ASSERT_EQ(h.session->Read(0x1000, 0, 3, &nodes), MX_OK);
  // The read after the user login must succeed, which shows that the activated session is usable.
  ASSERT_TRUE(h.CycleUntil([&] { return h.client.Count("read") >= 1; }));
  EXPECT_EQ(h.client.Last("read")->serviceResult, 0u);
  // The password must not appear anywhere in the harness log.
  EXPECT_EQ(h.Log().find(dztest::UaTestServer::kPassword), std::string::npos);
}

TEST_P(RtSessionServer, AWrongPasswordEndsTheAttemptWithoutLoggingIt) {
  const char* wrong = "not-the-password";
  ASSERT_EQ(h.session->ConnectEx(m_url.c_str(), uint32_t(m_url.size()), dztest::UaTestServer::kUser,
                                 uint32_t(std::strlen(dztest::UaTestServer::kUser)), wrong,
                                 uint32_t(std::strlen(wrong)), 1, 1, 1),
            MX_OK);
  // The attempt has to end in the Failed state, not hang in a step of the connection.
  ASSERT_TRUE(h.CycleUntil([&] { return h.session->GetConnectionState() == OpcUaRtState::Failed; }));
  EXPECT_FALSE(h.session->IsConnected());
  const uint32_t error = RtSessionProbe::LastError(h.session).Word();
  EXPECT_TRUE(error == 0x801F0000u || error == 0x80210000u) << std::hex << error;  // access denied / rejected
  EXPECT_EQ(h.Log().find(wrong), std::string::npos);
  // A refused login is reported as a failed attempt, not as a closed connection.
  EXPECT_EQ(h.client.connectionClosed, 0);
}

TEST_P(RtSessionServer, DisconnectClosesSessionAndChannel) {
  ConnectAnonymously();
  // Disconnect finishes without any cycling: directly after it, the state is NoConnection and
  // nothing is outstanding.
  h.session->Disconnect();
  EXPECT_EQ(h.session->GetConnectionState(), OpcUaRtState::NoConnection);
  EXPECT_FALSE(h.session->IsConnected());
  EXPECT_EQ(RtSessionProbe::OutstandingCount(h.session), 0u);
  OpcUaArray<ReadValueId> nodes;
  AddRead(&nodes, 0, 2256);
  // A read while disconnected is refused with MX_E_NOT_READY.
  EXPECT_EQ(h.session->Read(0x1000, 0, 3, &nodes), MX_E_NOT_READY);
  EXPECT_EQ(nodes.Count(), 0);  // taken over also when refused
  // And it connects again afterwards.
  ConnectAnonymously();
}

// A server that stops answering (and never closes) cannot hold Disconnect.
TEST_P(RtSessionServer, DisconnectEndsWhenTheServerHangs) {
  ConnectAnonymously();
  SettleKeepAlive();
  // The server stays silent but keeps its connection open, and the clock is frozen, so no time-out
  // can end the read. Disconnect must return by itself and end the read with BadConnectionClosed.
  s_server->Pause();
  TestClock::Hold();
  OpcUaArray<ReadValueId> nodes;
  AddRead(&nodes, 0, 2256);
  ASSERT_EQ(h.session->Read(0x1000, 0, 3, &nodes), MX_OK);
  h.session->Disconnect();
  // The server is resumed only after Disconnect has returned, so its answer cannot have helped
  // Disconnect finish.
  s_server->Resume();
  EXPECT_EQ(h.session->GetConnectionState(), OpcUaRtState::NoConnection);
  EXPECT_EQ(RtSessionProbe::OutstandingCount(h.session), 0u);
  ASSERT_EQ(h.client.Count("read"), 1u);
  EXPECT_EQ(h.client.Last("read")->serviceResult, kOpcUaBadConnectionClosed);
}

// An unanswered request ends with BadTimeout after its TimeoutHint and the margin.
// The server said nothing since it went out: the channel is taken for dead and
// dropped, the client told, and the late answer never reaches the client.
TEST_P(RtSessionServer, UnansweredRequestsTimeOutAndLateAnswersAreIgnored) {
  ConnectAnonymously();
  SettleKeepAlive();
  // The clock is held before the read goes out, so its start time is exact and time moves only
  // through AdvanceMs.
  TestClock::Hold();
  s_server->Pause();
  OpcUaArray<ReadValueId> nodes;
  AddRead(&nodes, 0, 2256);
  ASSERT_EQ(h.session->Read(0x1000, 0, 3, &nodes), MX_OK);
  // Five cycles without advancing the clock: nothing may time out.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(h.session->Cycle(), MX_OK);
  EXPECT_EQ(h.client.Count("read"), 0u);
  // The read's TimeoutHint (the read interval, 1 s) is how often to read, not how long
  // the server may take: that is the service time-out (10 s), plus the margin.
  TestClock::AdvanceMs(1000 + kOpcUaRtSupervisionMarginMs + 1);
  EXPECT_EQ(h.session->Cycle(), MX_OK);
  EXPECT_EQ(h.client.Count("read"), 0u);
  // The total advance is now 1000 + margin + 1 + 9000 = 10000 + margin + 1 ms, just past the
  // service time-out plus the margin, so this cycle ends the read with BadTimeout.
  TestClock::AdvanceMs(10000 - 1000);
  EXPECT_EQ(h.session->Cycle(), MX_OK);
  ASSERT_EQ(h.client.Count("read"), 1u);
  EXPECT_EQ(h.client.Last("read")->serviceResult, kOpcUaBadTimeout);
  EXPECT_EQ(h.client.Last("read")->handle, 0x1000u);
  EXPECT_EQ(RtSessionProbe::OutstandingCount(h.session), 0u);

  // Nothing was heard since the read went out, so the channel is dropped and the drop is reported
  // exactly once.
  EXPECT_FALSE(h.session->IsConnected());
  EXPECT_EQ(h.client.connectionClosed, 1);

  s_server->Resume();
  // Twenty cycles after resuming: a late answer from the server must not produce a second read
  // answer.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(h.session->Cycle(), MX_OK);
  EXPECT_EQ(h.client.Count("read"), 1u);
  EXPECT_EQ(RtSessionProbe::OutstandingCount(h.session), 0u);
}

// A keep-alive without answer means the server is gone: the channel is dropped and
// the client told, though TCP reports nothing.
TEST_P(RtSessionServer, AnUnansweredKeepAliveDropsTheConnection) {
  ConnectAnonymously();
  SettleKeepAlive();
  TestClock::Hold();
  s_server->Pause();
  // The clock is moved by the whole session timeout, beyond the point at which a keep-alive
  // becomes due.
  TestClock::AdvanceMs(RtSessionProbe::SessionTimeoutMs(h.session));  // past 0.8 x the session timeout
  EXPECT_EQ(h.session->Cycle(), MX_OK);
  EXPECT_EQ(RtSessionProbe::OutstandingCount(h.session), 1u);  // the keep-alive
  // Then the keep-alive's own service time-out plus the margin passes without an answer, so this
  // cycle drops the connection.
  TestClock::AdvanceMs(10000 + kOpcUaRtSupervisionMarginMs + 1);  // the service time-out
  EXPECT_EQ(h.session->Cycle(), MX_OK);
  // Resuming after the deciding cycle cannot save the connection: the checks that follow do not
  // cycle again.
  s_server->Resume();
  EXPECT_FALSE(h.session->IsConnected());
  EXPECT_EQ(h.client.connectionClosed, 1);
  EXPECT_EQ(RtSessionProbe::OutstandingCount(h.session), 0u);
}

// The channel token is renewed at three quarters of its lifetime, and the channel
// goes on with the new token.
TEST_P(RtSessionServer, RenewsTheChannelTokenBeforeItRunsOut) {
  TestClock::Hold();  // from before the channel opens: the token's age is known exactly
  ConnectAnonymously();
  SettleKeepAlive();
  const uint32_t lifetime = RtSessionProbe::RevisedLifetime(h.session);
  const uint32_t token = RtSessionProbe::TokenId(h.session);
  const uint32_t channel = RtSessionProbe::SecureChannelId(h.session);
  ASSERT_GT(lifetime, 0u);
  // This is exactly three quarters of the lifetime in integer arithmetic; for example, 600000 ms
  // gives 450000 ms. At this point no renewal may have started yet.
  TestClock::AdvanceMs(lifetime * 3 / 4);
  // These cycles let the session see the new time and also answer a keep-alive that may have
  // become due.
  SettleKeepAlive();
  EXPECT_EQ(RtSessionProbe::TokenRenewals(h.session), 0u);
  // One more millisecond crosses the threshold, and the renewal starts.
  TestClock::AdvanceMs(1);
  ASSERT_TRUE(h.CycleUntil([&] { return RtSessionProbe::TokenRenewals(h.session) == 1; }));
  // A new token on the same channel id shows that the channel was renewed in place, not opened
  // again.
  EXPECT_NE(RtSessionProbe::TokenId(h.session), token);
  EXPECT_EQ(RtSessionProbe::SecureChannelId(h.session), channel);
  EXPECT_EQ(RtSessionProbe::OutstandingCount(h.session), 0u);
  OpcUaArray<ReadValueId> nodes;
  AddRead(&nodes, 0, 2256);
  // A read after the renewal must succeed with the new token.
  ASSERT_EQ(h.session->Read(0x1000, 0, 3, &nodes), MX_OK);
  ASSERT_TRUE(h.CycleUntil([&] { return h.client.Count("read") == 1; }));
  EXPECT_EQ(h.client.Last("read")->serviceResult, 0u);
  EXPECT_TRUE(h.session->IsConnected());
}

// Kill the server and start it again: the session reports the loss, ends what was
// pending, reconnects on a fresh channel and reads again; nothing is left behind.
TEST_P(RtSessionServer, ReconnectsAfterAServerRestartWithFreshIdentifiers) {
  ConnectAnonymously();
  SettleKeepAlive();
  const uint16_t ns = TestNamespace();
  OpcUaArray<ReadValueId> nodes;
  AddRead(&nodes, ns, "Scalar.Int32");
  ASSERT_EQ(h.session->Read(0x1000, 0, 3, &nodes), MX_OK);
  ASSERT_TRUE(h.CycleUntil([&] { return h.client.Count("read") == 1; }));
  // This is the block count while connected with one read done. After the loss, the reconnect and
  // another read the count must be the same, so neither the dead connection nor the new one leaves
  // blocks behind.
  const int64_t liveConnected = MxOsControl::LiveBlocks();
  // Any kind of token (node-opcua hands out a ByteString, open62541 a Guid), kept as
  // its encoding (no runtime block that the leak checks below would count).
  auto encoded = [](const OpcUaNodeId& id) {
    // Encode advances at past the bytes it wrote, and the vector is trimmed to that length.
    std::vector<uint8_t> b(512);
    uint32_t at = 0;
    EXPECT_EQ(id.Encode(b.data(), &at, uint32_t(b.size())), MX_OK);
    b.resize(at);
    return b;
  };
  const std::vector<uint8_t> oldToken = encoded(RtSessionProbe::AuthenticationToken(h.session));
  // After the reconnect the next sequence number must be lower, which shows that the counters
  // start over on the fresh channel.
  const uint32_t sequenceBefore = RtSessionProbe::NextSequenceNumber(h.session);

  // The pause keeps the second read unanswered until the kill, so it is the close that ends this
  // read with BadConnectionClosed.
  s_server->Pause();
  // The previous Read emptied nodes, so AddRead fills it again with a single entry.
  AddRead(&nodes, ns, "Scalar.Int32");
  ASSERT_EQ(h.session->Read(0x1001, 0, 3, &nodes), MX_OK);
  s_server->Kill();
  ASSERT_TRUE(h.CycleUntil([&] { return h.client.connectionClosed == 1; }));
  EXPECT_FALSE(h.session->IsConnected());
  ASSERT_EQ(h.client.Count("read"), 2u);
  EXPECT_EQ(h.client.Last("read")->serviceResult, kOpcUaBadConnectionClosed);
  EXPECT_EQ(RtSessionProbe::OutstandingCount(h.session), 0u);

  ASSERT_TRUE(s_server->Restart());
  ConnectAnonymously();
  EXPECT_LT(RtSessionProbe::NextSequenceNumber(h.session), sequenceBefore);
  // The request ids also start over from a small value with the new channel.
  EXPECT_LE(RtSessionProbe::NextRequestId(h.session), 6u);
  EXPECT_NE(encoded(RtSessionProbe::AuthenticationToken(h.session)), oldToken);
  EXPECT_FALSE(RtSessionProbe::AuthenticationToken(h.session).IsNull());
  SettleKeepAlive();
  AddRead(&nodes, ns, "Scalar.Int32");
  ASSERT_EQ(h.session->Read(0x1002, 0, 3, &nodes), MX_OK);
  ASSERT_TRUE(h.CycleUntil([&] { return h.client.Count("read") == 3; }));
  EXPECT_EQ(h.client.Last("read")->values[0].value.Scalar<int32_t>(), -123456789);
  // Once the harness is destroyed, the block count must be back at the value taken before the
  // harness was created in SetUp.
  EXPECT_EQ(MxOsControl::LiveBlocks(), liveConnected);
  h.Destroy();
  EXPECT_EQ(MxOsControl::LiveBlocks(), m_liveBefore);
}
// Each test runs once against each server kind. The name generator gives readable NodeOpcua and
// Open62541 suffixes instead of index numbers.
INSTANTIATE_TEST_SUITE_P(Servers, RtSessionServer, ::testing::Values(ServerKind::NodeOpcua, ServerKind::Open62541),
                         [](const ::testing::TestParamInfo<ServerKind>& info) {
                           return info.param == ServerKind::NodeOpcua ? "NodeOpcua" : "Open62541";
                         });

}  // namespace
}  // namespace rtsession
