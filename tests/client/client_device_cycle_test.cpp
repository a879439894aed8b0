// The client device's connection state machine against the outside service stand-in:
// connect, namespace resolution, node handles, polled reading, reading on request,
// subscriptions, write lists and the reset through the control word.
#include "tests/client/client_device_fixture.h"

namespace clitest {
namespace {

using mxrt::ocs::NumericNodeId;
using mxrt::ocs::StringNodeId;
namespace Svc = mxrt::ocs::Svc;

class ClientCycleTest : public ClientDeviceTest {
 protected:
  // Two variables in the service; children configured with namespace position 1.
  void SetUpNodes() {
    h1 = svc->AddNode(NumericNodeId(nsIndex, 1001), U32(0x11111111));
    h2 = svc->AddNode(StringNodeId(nsIndex, "Line.Speed"), {1, 2, 3, 4, 5, 6, 7, 8});
    a = std::make_unique<FakeItem>(0x3130201, "A", NumericNodeId(1, 1001), 4);
    b = std::make_unique<FakeItem>(0x3130202, "B", StringNodeId(1, "Line.Speed"), 8);
  }
  uint32_t h1 = 0, h2 = 0;
  std::unique_ptr<FakeItem> a, b;
};

TEST_F(ClientCycleTest, ConnectsResolvesGetsHandlesAndPollsValues) {
  SetUpNodes();
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::RequestListConfig, ListConfig({{a.get(), b.get()}}, {{4, 64}})}})), 0);
  Register(a.get());
  Register(b.get());
  ASSERT_TRUE(RunTo(OpcUaConn::Polled));
  // The connect request carries the parameters in their words.
  auto c = svc->LastConnect();
  EXPECT_FALSE(c.extended);
  EXPECT_EQ(c.securityMode, 1u);
  EXPECT_EQ(c.policyWord, (80u << 16) | 1u);
  EXPECT_EQ(c.word2, (256u << 16) | 1u);
  EXPECT_EQ(c.timeout, 5000u);
  EXPECT_EQ(c.fixedText, "604");
  EXPECT_EQ(c.clientName, "MX3 OpcUa Client");
  EXPECT_EQ(c.url, kUrl);
  EXPECT_TRUE(Logged(std::string("Successfully connected to ") + kUrl + ". "));
  // One namespace request for the one non-empty URI.
  EXPECT_EQ(svc->RequestCount(Svc::GetNamespaces), 1u);
  uint16_t idx = 0;
  EXPECT_EQ(static_cast<IOpcUaClientDevice*>(dev)->LookupNamespaceIndex("urn:test", 8, &idx), 0);
  EXPECT_EQ(idx, nsIndex);
  EXPECT_EQ(a->handle, h1);
  EXPECT_EQ(b->handle, h2);
  EXPECT_TRUE(Logged("Aquired all node handles."));
  Cycle(2);
  EXPECT_EQ(a->value, U32(0x11111111));
  EXPECT_EQ(b->value, Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  // The status word: connected, state 4 in the high byte.
  EXPECT_EQ(Status() & 1, 1);
  EXPECT_EQ(ConnState(), OpcUaConn::Polled);
  const uint32_t* n = dev->Counters();
  EXPECT_EQ(n[OpcUaCnt::Connects], 1u);
  EXPECT_EQ(n[OpcUaCnt::NamespacesResolved], 1u);
  EXPECT_EQ(n[OpcUaCnt::ListHandlesOk], 1u);
  EXPECT_EQ(n[OpcUaCnt::ReadListOk], 1u);
  // The next read waits for ReadInterval; a new value arrives with it.
  svc->SetValue(h1, U32(0x22222222));
  Cycle(1, 999);
  EXPECT_EQ(svc->RequestCount(Svc::ReadList), 1u);
  Advance(2);
  Cycle(2);
  EXPECT_EQ(svc->RequestCount(Svc::ReadList), 2u);
  EXPECT_EQ(a->value, U32(0x22222222));
  EXPECT_EQ(a->reads, 2);
  EXPECT_GE(a->cycles, 2);
}

TEST_F(ClientCycleTest, ServerNamespaceIndexDifferentFromPositionIsMappedIntoRequests) {
  // The service knows "urn:other" first, so "urn:test" gets index 2 while the
  // configuration calls it position 1.
  mxrt::COutsideClientService other(rt->Router(), nullptr, 10236);
  svc.reset(new mxrt::COutsideClientService(rt->Router()));
  ASSERT_EQ(svc->Open(), 0);
  svc->AddNamespace("urn:other");
  nsIndex = svc->AddNamespace("urn:test");
  ASSERT_EQ(nsIndex, 2);
  SetUpNodes();
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::RequestListConfig, ListConfig({{a.get(), b.get()}}, {})}})), 0);
  Register(a.get());
  Register(b.get());
  ASSERT_TRUE(RunTo(OpcUaConn::Polled));
  EXPECT_EQ(a->handle, h1);
  EXPECT_EQ(b->handle, h2);
  EXPECT_EQ(a->nodeId[0], 2);  // the child was given the server's index
}

TEST_F(ClientCycleTest, ThreeListsStartTheirReadsStaggeredOverTheInterval) {
  std::vector<std::unique_ptr<FakeItem>> items;
  for (uint32_t i = 0; i < 3; ++i) {
    svc->AddNode(NumericNodeId(nsIndex, 2000 + i), U32(i));
    items.push_back(std::make_unique<FakeItem>(0x3130300 + i, "N" + std::to_string(i), NumericNodeId(1, 2000 + i), 4));
  }
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::RequestListConfig,
                            ListConfig({{items[0].get()}, {items[1].get()}, {items[2].get()}}, {})}})),
            0);
  for (auto& i : items) Register(i.get());
  ASSERT_TRUE(RunTo(OpcUaConn::Polled));
  // Handles are complete: list 0 at once, list 1 after 333 ms, list 2 after 666 ms.
  const struct {
    int64_t at;
    uint32_t reads;
  } steps[] = {{0, 1}, {333, 1}, {334, 2}, {666, 2}, {667, 3}};
  int64_t t = 0;
  for (const auto& s : steps) {
    Advance(s.at - t);
    t = s.at;
    Cycle();
    EXPECT_EQ(svc->RequestCount(Svc::ReadList), s.reads) << "at " << s.at << " ms";
  }
}

TEST_F(ClientCycleTest, ReadOnRequestReadsOnlyWhileTheRequestBitIsSet) {
  SetUpNodes();
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::RequestListConfig, ListConfig({{a.get(), b.get()}}, {})},
                           {0, OpcUaClientPid::UpdateMode, {1, 0, 0, 0}}})),
            0);
  Register(a.get());
  Register(b.get());
  ASSERT_TRUE(RunTo(OpcUaConn::OnRequest));
  Cycle(3, 2000);
  EXPECT_EQ(svc->RequestCount(Svc::ReadList), 0u);
  EXPECT_EQ(a->cycles, 0);  // no child cycles either
  SetControl(2);
  Cycle();
  EXPECT_EQ(Status() & 2, 2);  // read busy
  EXPECT_EQ(svc->RequestCount(Svc::ReadList), 1u);
  EXPECT_EQ(a->value, U32(0x11111111));
  SetControl(0);
  Advance(1001);
  Cycle();
  EXPECT_EQ(Status() & 2, 0);
  EXPECT_EQ(svc->RequestCount(Svc::ReadList), 1u);
}

TEST_F(ClientCycleTest, WriteListsCarryQueuedValuesAndHandStatusesBack) {
  SetUpNodes();
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::RequestListConfig,
                            ListConfig({{a.get(), b.get()}}, {{1, 16}, {1, 16}})}})),
            0);
  Register(a.get());
  Register(b.get());
  ASSERT_TRUE(RunTo(OpcUaConn::Polled));
  // Node b refuses writes with two status words.
  svc->SetWriteResult(h2, 0x803B0000u, 7);
  b->writeStatusResult = static_cast<MxResult>(0x803B0000u);
  a->toWrite = U32(0xCAFE);
  b->toWrite = {9, 9, 9, 9, 9, 9, 9, 9};
  Cycle();
  // One item per list: two WriteList requests in one pass.
  EXPECT_EQ(svc->RequestCount(Svc::WriteList), 2u);
  EXPECT_EQ(svc->Value(h1), U32(0xCAFE));
  EXPECT_EQ(svc->Value(h2), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_GE(a->writeStatuses.size(), 1u);
  EXPECT_EQ(a->writeStatuses[0], 0u);
  ASSERT_GE(b->writeStatuses.size(), 1u);
  EXPECT_EQ(b->writeStatuses[0], 0x803B0000ull | (7ull << 32));
  EXPECT_TRUE(Logged("WriteList failed on Node: \"B\" (errCode 0x803B0000 | 0x00000007) !"));
  EXPECT_EQ(dev->Counters()[OpcUaCnt::WriteListOk], 2u);
  EXPECT_EQ(dev->Counters()[OpcUaCnt::WriteListFailures], 1u);
  EXPECT_EQ(dev->QueuedWrites(), 0u);
  // A second write inside the write interval waits for it.
  a->toWrite = U32(0xBEEF);
  Cycle(1, 500);
  Cycle();
  EXPECT_EQ(svc->RequestCount(Svc::WriteList), 2u);
  Advance(501);
  Cycle();
  EXPECT_EQ(svc->RequestCount(Svc::WriteList), 3u);
  EXPECT_EQ(svc->Value(h1), U32(0xBEEF));
}

TEST_F(ClientCycleTest, WritesWhilePassPendingOrWithoutListsOrBeyondTheListAreRefused) {
  SetUpNodes();
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::RequestListConfig, ListConfig({{a.get()}}, {{2, 6}})}})), 0);
  auto* d = static_cast<IOpcUaClientDevice*>(dev);
  Register(a.get());
  uint8_t v[8] = {};
  EXPECT_EQ(d->QueueNodeWrite(1, 13, v, 4, nullptr, 0, a->key), 0);
  // 4 + 4 bytes exceed the 6-byte data buffer and there is no next list.
  EXPECT_EQ(static_cast<uint32_t>(d->QueueNodeWrite(1, 13, v, 4, nullptr, 0, a->key)), 0x98110706u);
  EXPECT_EQ(d->QueueNodeWrite(1, 13, v, 2, nullptr, 0, a->key), 0);
  // Two items fill the list.
  EXPECT_EQ(static_cast<uint32_t>(d->QueueNodeWrite(1, 13, v, 0, nullptr, 0, a->key)), 0x98110706u);
  EXPECT_EQ(dev->QueuedWrites(), 2u);
  Destroy();

  // Without write lists the write is refused with the configuration message.
  ASSERT_EQ(Create(Params()), 0);
  d = static_cast<IOpcUaClientDevice*>(dev);
  EXPECT_EQ(static_cast<uint32_t>(d->QueueNodeWrite(1, 13, v, 4, nullptr, 0, a->key)), 0x9811070Au);
  EXPECT_TRUE(Logged("Configuration Failed ! - Activate Configuration again"));
}

TEST_F(ClientCycleTest, ResetBitDisconnectsHoldsAndReconnects) {
  SetUpNodes();
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::RequestListConfig, ListConfig({{a.get(), b.get()}}, {})}})), 0);
  Register(a.get());
  Register(b.get());
  ASSERT_TRUE(RunTo(OpcUaConn::Polled));
  SetControl(1);
  Cycle(3);
  EXPECT_EQ(ConnState(), OpcUaConn::Reset);
  EXPECT_EQ(svc->RequestCount(Svc::Disconnect), 0u);
  SetControl(0);
  Cycle();
  EXPECT_EQ(svc->RequestCount(Svc::Disconnect), 1u);
  EXPECT_TRUE(Logged(std::string("Disconnected from ") + kUrl + "."));
  EXPECT_EQ(dev->Counters()[OpcUaCnt::Disconnects], 1u);
  // The disconnect starts the reconnect pause (ConnectTimeout).
  Cycle(3);
  EXPECT_EQ(svc->RequestCount(Svc::Connect), 1u);
  Advance(5001);
  ASSERT_TRUE(RunTo(OpcUaConn::Polled));
  EXPECT_EQ(svc->RequestCount(Svc::Connect), 2u);
  EXPECT_EQ(svc->RequestCount(Svc::GetNodeHandles), 2u);
  Cycle();
  EXPECT_EQ(a->value, U32(0x11111111));
}

TEST_F(ClientCycleTest, SubscriptionDeliversDataAndIsSupervisedByKeepAlives) {
  SetUpNodes();
  // Publishing 100 ms, lifetime 3, max keep-alive 3.
  Bytes mode = {2};
  for (uint32_t v : {100u, 3u, 3u}) Put32(mode, v);
  mode.insert(mode.end(), {10, 1, 0, 0});
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::RequestListConfig, ListConfig({{a.get(), b.get()}}, {}, true)},
                           {0, OpcUaClientPid::UpdateMode, mode}})),
            0);
  Register(a.get());
  Register(b.get());
  ASSERT_TRUE(RunTo(OpcUaConn::Subscribed));
  Cycle();
  EXPECT_EQ(svc->RequestCount(Svc::Subscription), 1u);
  EXPECT_EQ(dev->SubscriptionId(), svc->SubscriptionId());
  EXPECT_TRUE(Logged("Subscription created, Id: 0x" + [&] {
    char t[16];
    std::snprintf(t, sizeof t, "%X", svc->SubscriptionId());
    return std::string(t);
  }() + "."));
  // Data goes to the children by node handle.
  svc->SetValue(h1, U32(0x33));
  ASSERT_EQ(svc->SendSubscriptionData(), 0);
  rt->Router().PumpAll();
  EXPECT_EQ(a->value, U32(0x33));
  // Each supervision period (100 x 3 ms) without a keep-alive counts one miss.
  Cycle(1, 301);
  Cycle();
  EXPECT_EQ(dev->MissedKeepAlives(), 1u);
  EXPECT_EQ((Status() >> 4) & 0xF, 1);
  ASSERT_EQ(svc->SendKeepAlive(), 0);
  rt->Router().PumpAll();
  EXPECT_EQ(dev->MissedKeepAlives(), 0u);
  for (int i = 0; i < 3; ++i) Cycle(1, 301);
  Cycle();
  EXPECT_EQ(dev->MissedKeepAlives(), 3u);
  EXPECT_NE(dev->GetConnectionState(), OpcUaConn::Reset);
  Cycle();
  EXPECT_EQ(dev->GetConnectionState(), OpcUaConn::Reset);
  EXPECT_TRUE(Logged("Subscription Keepalives reached maximum, reset Connection!"));
}

TEST_F(ClientCycleTest, RevisedSubscriptionHeaderIsLoggedFieldByField) {
  SetUpNodes();
  Bytes mode = {2};
  for (uint32_t v : {100u, 30u, 10u}) Put32(mode, v);
  mode.insert(mode.end(), {10, 1, 0, 0});
  std::array<uint8_t, 16> revised{};
  Bytes r;
  for (uint32_t v : {250u, 30u, 5u}) Put32(r, v);
  r.insert(r.end(), {10, 1, 0, 0});
  std::copy(r.begin(), r.end(), revised.begin());
  svc->SetRevisedSubscription(revised);
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::RequestListConfig, ListConfig({{a.get()}}, {}, true)},
                           {0, OpcUaClientPid::UpdateMode, mode}})),
            0);
  Register(a.get());
  ASSERT_TRUE(RunTo(OpcUaConn::Subscribed));
  Cycle();
  const auto lines = Log(kLnkLogDetail);
  const std::vector<std::string> want = {"changed the following internally:", "\t\t- MaxKeepAliveCount: 10 -> 5",
                                         "\t\t- PublishIntervall: 100 -> 250"};
  for (const auto& w : want) EXPECT_NE(std::find(lines.begin(), lines.end(), w), lines.end()) << w;
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "\t\t- LifetimeCount: 30 -> 30"), lines.end());
  EXPECT_EQ(Get32(dev->GetSubscriptionHeader()), 250u);
}

TEST_F(ClientCycleTest, RecalculateBuildsListsFromChildrenAndReconnects) {
  std::vector<std::unique_ptr<FakeItem>> items;
  for (uint32_t i = 0; i < 5; ++i) {
    svc->AddNode(NumericNodeId(nsIndex, 3000 + i), U32(0x100 + i));
    items.push_back(std::make_unique<FakeItem>(0x3130400 + i, "R" + std::to_string(i), NumericNodeId(1, 3000 + i), 4));
  }
  // A folder and a method take no part in the lists.
  FakeItem folder(0x3130410, "F", NumericNodeId(1, 1), 0, kOpcUaItemFolder);
  FakeItem method(0x3130411, "M", NumericNodeId(1, 2), 0, kOpcUaItemMethod);
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::NodesPerRequest, U32(2)}})), 0);
  for (auto& i : items) Register(i.get());
  Register(&folder);
  Register(&method);
  ASSERT_EQ(static_cast<IOpcUaClientDevice*>(dev)->RecalculateRequests(-1), 0);
  EXPECT_EQ(dev->ReadListCount(), 3u);  // 2 + 2 + 1
  EXPECT_EQ(dev->GetConnectionState(), OpcUaConn::Disconnecting);
  ASSERT_TRUE(RunTo(OpcUaConn::Polled, 30));
  EXPECT_EQ(method.restarts, 1);
  for (int i = 0; i < 3; ++i) Cycle(1, 400);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(items[i]->value, U32(0x100 + i)) << i;

  // NodesPerRequest 0 with nodes to place is refused and keeps the lists.
  uint32_t zero = 0;
  ASSERT_EQ(obj->SetObjPara(OpcUaClientPid::NodesPerRequest, 4, &zero, 0), 0);
  EXPECT_LT(static_cast<IOpcUaClientDevice*>(dev)->RecalculateRequests(-1), 0);
  EXPECT_EQ(dev->ReadListCount(), 3u);
}

}  // namespace
}  // namespace clitest
