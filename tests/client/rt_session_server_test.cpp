// The session against the real node-opcua test server, cycle by cycle.
#include <signal.h>

#include <algorithm>
#include <set>

#include "rt_session_fixture.h"
#include "ua_test_server.h"

namespace rtsession {
namespace {

class RtSessionServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_server = new dztest::UaTestServer();
    ASSERT_TRUE(s_server->Start()) << "node-opcua test server did not start";
  }
  static void TearDownTestSuite() {
    delete s_server;
    s_server = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(s_server, nullptr);
    if (!s_server->Running()) {
      ASSERT_TRUE(s_server->Start(s_server->Port()));
    }
    m_liveBefore = MxOsControl::LiveBlocks();
    ASSERT_TRUE(h.Create());
    m_url = s_server->Url();
  }
  void TearDown() override {
    TestClock::Release();
    h.Destroy();
  }
  void ConnectAnonymously() {
    ASSERT_EQ(h.session->Connect(m_url.c_str(), uint32_t(m_url.size() + 1)), MX_OK);
    ASSERT_TRUE(h.WaitConnected()) << "state " << h.session->GetConnectionState() << " error 0x" << std::hex
                                   << uint32_t(h.session->LastError());
  }
  // The index of the test namespace in the server's namespace array.
  uint16_t TestNamespace() {
    std::string ns = s_server->Namespaces();
    uint16_t index = 0;
    size_t at = 0;
    while (at < ns.size()) {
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
    ASSERT_TRUE(h.CycleUntil([&] { return h.session->OutstandingCount() == 0; }));
  }

  static inline dztest::UaTestServer* s_server = nullptr;
  SessionHarness h;
  std::string m_url;
  int64_t m_liveBefore = 0;
};

TEST_F(RtSessionServer, ConnectsAnonymouslyThroughEveryStep) {
  ASSERT_EQ(h.initResult, MX_OK);
  ASSERT_EQ(h.session->Connect(m_url.c_str(), uint32_t(m_url.size() + 1)), MX_OK);
  std::vector<int32_t> states;
  ASSERT_TRUE(h.CycleUntil([&] {
    int32_t s = h.session->GetConnectionState();
    if (states.empty() || states.back() != s) states.push_back(s);
    return h.session->IsConnected() == 0;
  }));
  // Every connection step in order (TCP, HEL/ACK, OPN, GetEndpoints, CreateSession,
  // ActivateSession), never a failure on the way.
  EXPECT_TRUE(std::is_sorted(states.begin(), states.end())) << ::testing::PrintToString(states);
  EXPECT_EQ(states.front(), 0);
  EXPECT_EQ(states.back(), 11);
  EXPECT_EQ(std::count(states.begin(), states.end(), 12), 0);
  EXPECT_GE(states.size(), 5u);
  EXPECT_NE(h.session->SecureChannelId(), 0u);
  EXPECT_NE(h.session->TokenId(), 0u);
  EXPECT_FALSE(h.session->AuthenticationToken().IsNull());
  EXPECT_GT(h.session->RevisedLifetime(), 0u);
  EXPECT_EQ(h.client.connectionClosed, 0);
}

TEST_F(RtSessionServer, ReadsNamespacesAndScalars) {
  ConnectAnonymously();
  SettleKeepAlive();
  OpcUaArray<ReadValueId> nodes;
  AddRead(&nodes, 0, 2255);  // Server_NamespaceArray
  ASSERT_EQ(h.session->Read(0xA000, 0, 3, &nodes), MX_OK);
  EXPECT_EQ(nodes.Count(), 0);  // taken over
  EXPECT_EQ(h.session->OutstandingCount(), 1u);
  ASSERT_TRUE(h.WaitAnswers(1));
  EXPECT_EQ(h.session->OutstandingCount(), 0u);
  const uint16_t ns = TestNamespace();
  ASSERT_NE(ns, 0xFFFF);

  OpcUaArray<ReadValueId> scalars;
  AddRead(&scalars, ns, "Scalar.Int32");
  AddRead(&scalars, ns, "Scalar.Double");
  AddRead(&scalars, ns, "Scalar.String");
  AddRead(&scalars, ns, "Scalar.NotThere");
  ASSERT_EQ(h.session->Read(0x1000, 0, 0, &scalars), MX_OK);
  ASSERT_TRUE(h.WaitAnswers(2));
  const Answer& a = h.client.answers[1];
  EXPECT_EQ(a.what, "read");
  EXPECT_EQ(a.handle, 0x1000u);
  EXPECT_EQ(a.serviceResult, 0u);
  ASSERT_EQ(a.results, 4);
  EXPECT_EQ(a.values[0].value.Scalar<int32_t>(), -123456789);
  EXPECT_EQ(a.values[1].value.Scalar<double>(), 3.25);
  ASSERT_EQ(a.texts.size(), 1u);
  EXPECT_EQ(a.texts[0], "Hello Morlane");
  EXPECT_EQ(a.statuses[3], 0x80340000u);  // BadNodeIdUnknown
}

}  // namespace
}  // namespace rtsession
