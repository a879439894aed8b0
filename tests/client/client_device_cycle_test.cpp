// The client device's connection state machine against the outside service stand-in:
// connect, namespace resolution, node handles, polled reading, reading on request,
// subscriptions, write lists and the reset through the control word.
#include "lnk_table_builder.h"
#include "tests/client/client_device_fixture.h"
#include "tests/messaging/messaging_fixture.h"
#include "tests/support/client_device_probe.h"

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
    // The children name the same nodes with namespace position 1, so the device has to map
    // position 1 to the server's index before it asks for handles.
    a = std::make_unique<FakeItem>(0x3130201, "A", NumericNodeId(1, 1001), 4);
    b = std::make_unique<FakeItem>(0x3130202, "B", StringNodeId(1, "Line.Speed"), 8);
  }
  uint32_t h1 = 0, h2 = 0;
  std::unique_ptr<FakeItem> a, b;
};

TEST_F(ClientCycleTest, ConnectsResolvesGetsHandlesAndPollsValues) {
  SetUpNodes();
  // One read list with both items, and one write list whose pair is a maximum item count of 4 and
  // a 64-byte data buffer, the same pair layout the write-refusal test works through.
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::RequestListConfig, ListConfig({{a.get(), b.get()}}, {{4, 64}})}})), MX_OK);
  Register(a.get());
  Register(b.get());
  ASSERT_TRUE(RunTo(OpcUaConn::Polled));
  // The connect request carries the parameters in their words.
  auto c = svc->LastConnect();
  // The connect request uses the plain form, not the extended one.
  EXPECT_FALSE(c.extended);
  EXPECT_EQ(c.securityMode, 1u);
  // Two 16-bit halves in one word: 80 in the upper half and 1 in the lower.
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
  // The length 8 is the character count of "urn:test"; the lookup returns the index the namespace
  // request found on the server.
  EXPECT_EQ(static_cast<IOpcUaClientDevice*>(dev)->LookupNamespaceIndex("urn:test", 8, &idx), MX_OK);
  EXPECT_EQ(idx, nsIndex);
  EXPECT_EQ(a->handle, h1);
  EXPECT_EQ(b->handle, h2);
  EXPECT_TRUE(Logged("Aquired all node handles."));
  // Two cycles after reaching Polled are enough for the first read list answer to reach the
  // children.
  Cycle(2);
  EXPECT_EQ(a->value, U32(0x11111111));
  EXPECT_EQ(b->value, Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  // The status word: connected, state 4 in the high byte.
  EXPECT_EQ(Status() & 1, 1);
  EXPECT_EQ(ConnState(), OpcUaConn::Polled);
  // The probe reads the device's counters; each step of one clean connection counts exactly once.
  const uint32_t* n = ClientDeviceProbe::Counters(dev);
  EXPECT_EQ(n[OpcUaCnt::Connects], 1u);
  EXPECT_EQ(n[OpcUaCnt::NamespacesResolved], 1u);
  EXPECT_EQ(n[OpcUaCnt::ListHandlesOk], 1u);
  EXPECT_EQ(n[OpcUaCnt::ReadListOk], 1u);
  // The next read waits for ReadInterval; a new value arrives with it.
  svc->SetValue(h1, U32(0x22222222));
  // 999 ms after the first read the interval has not yet run out, so the read count stays at 1;
  // the 2 ms advanced next pass it and the new value is read.
  Cycle(1, 999);
  EXPECT_EQ(svc->RequestCount(Svc::ReadList), 1u);
  Advance(2);
  Cycle(2);
  EXPECT_EQ(svc->RequestCount(Svc::ReadList), 2u);
  EXPECT_EQ(a->value, U32(0x22222222));
  // Reads count answers delivered to the child; cycles are counted separately and can run without
  // a read.
  EXPECT_EQ(a->reads, 2);
  EXPECT_GE(a->cycles, 2);
}

TEST_F(ClientCycleTest, ServerNamespaceIndexDifferentFromPositionIsMappedIntoRequests) {
  // The service knows "urn:other" first, so "urn:test" gets index 2 while the
  // configuration calls it position 1.
  mxrt::COutsideClientService other(rt->Router(), nullptr, 10236);
  // Replace the service with a fresh one so namespaces can be added in a chosen order before any
  // node exists.
  svc.reset(new mxrt::COutsideClientService(rt->Router()));
  ASSERT_EQ(svc->Open(), MX_OK);
  svc->AddNamespace("urn:other");
  nsIndex = svc->AddNamespace("urn:test");
  // "urn:other" took index 1, so "urn:test" lands on 2 and no longer equals its configured
  // position 1.
  ASSERT_EQ(nsIndex, 2);
  SetUpNodes();
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::RequestListConfig, ListConfig({{a.get(), b.get()}}, {})}})), MX_OK);
  Register(a.get());
  Register(b.get());
  ASSERT_TRUE(RunTo(OpcUaConn::Polled));
  EXPECT_EQ(a->handle, h1);
  EXPECT_EQ(b->handle, h2);
  // The first byte of the child's node id holds its namespace index, rewritten from 1 to the
  // server's 2.
  EXPECT_EQ(a->nodeId[0], 2);  // the child was given the server's index
}

TEST_F(ClientCycleTest, ThreeListsStartTheirReadsStaggeredOverTheInterval) {
  for (uint32_t i = 0; i < 3; ++i) {
    svc->AddNode(NumericNodeId(nsIndex, 2000 + i), U32(i));
    // Each of the three items goes into its own read list, so the device has three lists to spread
    // over one interval.
    NewItem(0x3130300 + i, "N" + std::to_string(i), NumericNodeId(1, 2000 + i), 4);
  }
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::RequestListConfig,
                            ListConfig({{items[0].get()}, {items[1].get()}, {items[2].get()}}, {})}})), MX_OK);
  for (auto& i : items) Register(i.get());
  ASSERT_TRUE(RunTo(OpcUaConn::Polled));
  // Handles are complete: list 0 at once, list 1 after 333 ms, list 2 after 666 ms.
  const struct {
    int64_t at;
    uint32_t reads;
  } steps[] = {{0, 1}, {333, 1}, {334, 2}, {666, 2}, {667, 3}};
  int64_t t = 0;
  for (const auto& s : steps) {
    // Advance by the gap to the next step, so each step's time counts from the start of the loop.
    Advance(s.at - t);
    t = s.at;
    Cycle();
    EXPECT_EQ(svc->RequestCount(Svc::ReadList), s.reads) << "at " << s.at << " ms";
  }
}

TEST_F(ClientCycleTest, ReadOnRequestReadsOnlyWhileTheRequestBitIsSet) {
  SetUpNodes();
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::RequestListConfig, ListConfig({{a.get(), b.get()}}, {})},
                           {0, OpcUaClientPid::UpdateMode, {1, 0, 0, 0}}})), MX_OK);
  Register(a.get());
  Register(b.get());
  ASSERT_TRUE(RunTo(OpcUaConn::OnRequest));
  // Three cycles 2000 ms apart, well past any read interval, still issue no read while the request
  // bit is clear.
  Cycle(3, 2000);
  EXPECT_EQ(svc->RequestCount(Svc::ReadList), 0u);
  EXPECT_EQ(a->cycles, 0);  // no child cycles either
  // Control word value 2 sets the read-request bit.
  SetControl(2);
  Cycle();
  EXPECT_EQ(Status() & 2, 2);  // read busy
  EXPECT_EQ(svc->RequestCount(Svc::ReadList), 1u);
  EXPECT_EQ(a->value, U32(0x11111111));
  SetControl(0);
  // With the bit cleared and over a second gone, the busy flag drops and no further read goes out.
  Advance(1001);
  Cycle();
  EXPECT_EQ(Status() & 2, 0);
  EXPECT_EQ(svc->RequestCount(Svc::ReadList), 1u);
}

TEST_F(ClientCycleTest, WriteListsCarryQueuedValuesAndHandStatusesBack) {
  SetUpNodes();
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::RequestListConfig,
                            ListConfig({{a.get(), b.get()}}, {{1, 16}, {1, 16}})}})), MX_OK);
  Register(a.get());
  Register(b.get());
  ASSERT_TRUE(RunTo(OpcUaConn::Polled));
  // Node b refuses writes with two status words.
  svc->SetWriteResult(h2, 0x803B0000u, 7);
  // The fake child is told to expect the refusal as its status result.
  b->writeStatusResult = MxResult::FromWord(0x803B0000u);
  a->toWrite = U32(0xCAFE);
  b->toWrite = {9, 9, 9, 9, 9, 9, 9, 9};
  Cycle();
  // One item per list: two WriteList requests in one pass.
  EXPECT_EQ(svc->RequestCount(Svc::WriteList), 2u);
  EXPECT_EQ(svc->Value(h1), U32(0xCAFE));
  // Node b keeps its old bytes because the service refused the write.
  EXPECT_EQ(svc->Value(h2), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_GE(a->writeStatuses.size(), 1u);
  EXPECT_EQ(a->writeStatuses[0], 0u);
  ASSERT_GE(b->writeStatuses.size(), 1u);
  // The child gets one 64-bit status: the first status word in the low half and the second, 7,
  // shifted into the upper 32 bits.
  EXPECT_EQ(b->writeStatuses[0], 0x803B0000ull | (7ull << 32));
  EXPECT_TRUE(
      Logged("WriteList failed on Node: \"B\" (errCode 0x803B0000 | 0x00000007) ! "
             "(The access level does not allow writing to the Node.)"));
  // WriteListOk counts both requests as answered; the refused item counts separately as a failure.
  EXPECT_EQ(ClientDeviceProbe::Counters(dev)[OpcUaCnt::WriteListOk], 2u);
  EXPECT_EQ(ClientDeviceProbe::Counters(dev)[OpcUaCnt::WriteListFailures], 1u);
  // Every queued write left with the pass, so the queue is empty again.
  EXPECT_EQ(ClientDeviceProbe::QueuedWrites(dev), 0u);
  // A second write inside the write interval waits for it.
  a->toWrite = U32(0xBEEF);
  // 500 ms after the last pass the write interval has not run out, so the new value stays queued.
  Cycle(1, 500);
  Cycle();
  EXPECT_EQ(svc->RequestCount(Svc::WriteList), 2u);
  // 500 + 501 ms passes the interval and the held value goes out in a third request.
  Advance(501);
  Cycle();
  EXPECT_EQ(svc->RequestCount(Svc::WriteList), 3u);
  EXPECT_EQ(svc->Value(h1), U32(0xBEEF));
  // While a pass awaits its answers, a further write is refused as busy.
  svc->Hold(Svc::WriteList);
  a->toWrite = U32(1);
  // Pass the write interval so the pass actually starts and its request is held.
  Advance(1001);
  Cycle();
  ASSERT_EQ(svc->RequestCount(Svc::WriteList), 4u);
  uint8_t v[4] = {};
  EXPECT_EQ((static_cast<IOpcUaClientDevice*>(dev)->QueueNodeWrite(h1, 13, v, 4, nullptr, 0,
                                                                                         a->key)).Word(),
            0x98110708u);
  svc->Release(Svc::WriteList);
  // Deliver the released answers so the pass ends and queueing is accepted again.
  rt->Router().PumpAll();
  EXPECT_EQ(static_cast<IOpcUaClientDevice*>(dev)->QueueNodeWrite(h1, 13, v, 4, nullptr, 0, a->key), MX_OK);
}

TEST_F(ClientCycleTest, WritesWhilePassPendingOrWithoutListsOrBeyondTheListAreRefused) {
  SetUpNodes();
  // One write list taking at most 2 items in a 6-byte data buffer.
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::RequestListConfig, ListConfig({{a.get()}}, {{2, 6}})}})), MX_OK);
  auto* d = static_cast<IOpcUaClientDevice*>(dev);
  Register(a.get());
  uint8_t v[8] = {};
  // 4 bytes fit into the empty 6-byte buffer.
  EXPECT_EQ(d->QueueNodeWrite(1, 13, v, 4, nullptr, 0, a->key), MX_OK);
  // 4 + 4 bytes exceed the 6-byte data buffer and there is no next list.
  EXPECT_EQ(d->QueueNodeWrite(1, 13, v, 4, nullptr, 0, a->key).Word(), 0x98110706u);
  // 4 + 2 bytes fill the buffer exactly, so this write is still accepted.
  EXPECT_EQ(d->QueueNodeWrite(1, 13, v, 2, nullptr, 0, a->key), MX_OK);
  // Two items fill the list.
  EXPECT_EQ(d->QueueNodeWrite(1, 13, v, 0, nullptr, 0, a->key).Word(), 0x98110706u);
  EXPECT_EQ(ClientDeviceProbe::QueuedWrites(dev), 2u);
  // Destroy the device so it can be created again with no lists at all.
  Destroy();

  // Without write lists the write is refused with the configuration message.
  ASSERT_EQ(Create(Params()), MX_OK);
  d = static_cast<IOpcUaClientDevice*>(dev);
  // The same refusal comes back on every attempt.
  EXPECT_EQ(d->QueueNodeWrite(1, 13, v, 4, nullptr, 0, a->key).Word(), 0x9811070Au);
  EXPECT_EQ(d->QueueNodeWrite(1, 13, v, 4, nullptr, 0, a->key).Word(), 0x9811070Au);
  const auto lines = Log();
  // The configuration message is logged once, however often the write is refused.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Configuration Failed ! - Activate Configuration again"), 1);
}

TEST_F(ClientCycleTest, ResetBitDisconnectsHoldsAndReconnects) {
  SetUpNodes();
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::RequestListConfig, ListConfig({{a.get(), b.get()}}, {})}})), MX_OK);
  Register(a.get());
  Register(b.get());
  ASSERT_TRUE(RunTo(OpcUaConn::Polled));
  SetControl(1);
  // While the reset bit stays set the device holds in Reset and sends no disconnect.
  Cycle(3);
  EXPECT_EQ(ConnState(), OpcUaConn::Reset);
  EXPECT_EQ(svc->RequestCount(Svc::Disconnect), 0u);
  SetControl(0);
  Cycle(2);  // 8 -> 7, then the disconnect goes out
  EXPECT_EQ(svc->RequestCount(Svc::Disconnect), 1u);
  EXPECT_TRUE(Logged(std::string("Disconnected from ") + kUrl + "."));
  EXPECT_EQ(ClientDeviceProbe::Counters(dev)[OpcUaCnt::Disconnects], 1u);
  // Clearing the bit lets the normal path run again: connect, handles and polling.
  ASSERT_TRUE(RunTo(OpcUaConn::Polled));
  EXPECT_EQ(svc->RequestCount(Svc::Connect), 2u);
  // Handles are requested anew after the reconnect, not kept from the first connection.
  EXPECT_EQ(svc->RequestCount(Svc::GetNodeHandles), 2u);
  Cycle();
  EXPECT_EQ(a->value, U32(0x11111111));
}

TEST_F(ClientCycleTest, SubscriptionDeliversDataAndIsSupervisedByKeepAlives) {
  SetUpNodes();
  // Publishing 100 ms, lifetime 9, max keep-alive 3: supervision period 900 ms.
  Bytes mode = {2};
  // First byte 2 selects a subscription; then publishing interval, lifetime count and max
  // keep-alive count as 32-bit values, followed by four further bytes.
  for (uint32_t v : {100u, 9u, 3u}) Put32(mode, v);
  mode.insert(mode.end(), {10, 1, 0, 0});
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::RequestListConfig, ListConfig({{a.get(), b.get()}}, {}, true)},
                           {0, OpcUaClientPid::UpdateMode, mode}})), MX_OK);
  Register(a.get());
  Register(b.get());
  // A subscription list (the third ListConfig argument) takes the device to Subscribed instead of
  // Polled.
  ASSERT_TRUE(RunTo(OpcUaConn::Subscribed));
  Cycle();
  EXPECT_EQ(svc->RequestCount(Svc::Subscription), 1u);
  EXPECT_EQ(ClientDeviceProbe::SubscriptionId(dev), svc->SubscriptionId());
  // The id is logged in upper-case hex without leading zeros.
  EXPECT_TRUE(Logged("Subscription created, Id: 0x" + [&] {
    char t[16];
    std::snprintf(t, sizeof t, "%X", svc->SubscriptionId());
    return std::string(t);
  }() + "."));
  // Data goes to the children by node handle.
  svc->SetValue(h1, U32(0x33));
  ASSERT_EQ(svc->SendSubscriptionData(), MX_OK);
  // Subscription data arrives as a message, so the router must pump before the child sees it.
  rt->Router().PumpAll();
  EXPECT_EQ(a->value, U32(0x33));
  // Each supervision period without a keep-alive counts one miss.
  Cycle(1, 901);
  Cycle();
  EXPECT_EQ(ClientDeviceProbe::MissedKeepAlives(dev), 1u);
  // Bits 4 to 7 of the status word mirror the missed keep-alive count.
  EXPECT_EQ((Status() >> 4) & 0xF, 1);
  ASSERT_EQ(svc->SendKeepAlive(), MX_OK);
  rt->Router().PumpAll();
  // A keep-alive clears the miss count.
  EXPECT_EQ(ClientDeviceProbe::MissedKeepAlives(dev), 0u);
  // Three more periods with no keep-alive raise the count to the maximum of 3.
  for (int i = 0; i < 3; ++i) Cycle(1, 901);
  Cycle();
  EXPECT_EQ(ClientDeviceProbe::MissedKeepAlives(dev), 3u);
  // Reaching the maximum does not reset at once; the next cycle does.
  EXPECT_NE(dev->GetConnectionState(), OpcUaConn::Reset);
  Cycle();
  EXPECT_EQ(dev->GetConnectionState(), OpcUaConn::Reset);
  EXPECT_TRUE(Logged("Subscription Keepalives reached maximum, reset Connection!"));
}

TEST_F(ClientCycleTest, RevisedSubscriptionHeaderIsLoggedFieldByField) {
  SetUpNodes();
  Bytes mode = {2};
  // Requested publishing interval 100 ms, lifetime 30, max keep-alive 10.
  for (uint32_t v : {100u, 30u, 10u}) Put32(mode, v);
  mode.insert(mode.end(), {10, 1, 0, 0});
  std::array<uint8_t, 16> revised{};
  Bytes r;
  // The server revises the interval to 250 and the keep-alive count to 5 but keeps lifetime 30.
  for (uint32_t v : {250u, 30u, 5u}) Put32(r, v);
  r.insert(r.end(), {10, 1, 0, 0});
  // Place the 16 revised header bytes, three 32-bit words and four bytes, into the array the
  // service answers with.
  std::copy(r.begin(), r.end(), revised.begin());
  svc->SetRevisedSubscription(revised);
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::RequestListConfig, ListConfig({{a.get()}}, {}, true)},
                           {0, OpcUaClientPid::UpdateMode, mode}})), MX_OK);
  Register(a.get());
  ASSERT_TRUE(RunTo(OpcUaConn::Subscribed));
  Cycle();
  const auto lines = Log(kLnkLogDetail);
  const std::vector<std::string> want = {"changed the following internally:", "\t\t- MaxKeepAliveCount: 10 -> 5",
                                         "\t\t- PublishIntervall: 100 -> 250"};
  for (const auto& w : want) EXPECT_NE(std::find(lines.begin(), lines.end(), w), lines.end()) << w;
  // Unchanged fields such as the lifetime are not listed.
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "\t\t- LifetimeCount: 30 -> 30"), lines.end());
  // The device keeps the revised header, so its first word is now 250.
  EXPECT_EQ(Get32(dev->GetSubscriptionHeader()), 250u);
}

TEST_F(ClientCycleTest, RecalculateBuildsListsFromChildrenAndReconnects) {
  for (uint32_t i = 0; i < 5; ++i) {
    svc->AddNode(NumericNodeId(nsIndex, 3000 + i), U32(0x100 + i));
    NewItem(0x3130400 + i, "R" + std::to_string(i), NumericNodeId(1, 3000 + i), 4);
  }
  // A folder and a method take no part in the lists.
  FakeItem& folder = *NewItem(0x3130410, "F", NumericNodeId(1, 1), 0, kOpcUaItemFolder);
  FakeItem& method = *NewItem(0x3130411, "M", NumericNodeId(1, 2), 0, kOpcUaItemMethod);
  // Two nodes per request, so the lists are built from the children instead of from a list
  // configuration.
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::NodesPerRequest, U32(2)}})), MX_OK);
  for (int i = 0; i < 5; ++i) Register(items[i].get());
  Register(&folder);
  Register(&method);
  ASSERT_EQ(static_cast<IOpcUaClientDevice*>(dev)->RecalculateRequests(-1), MX_OK);
  // Five variables at two per request give ceil(5 / 2) = 3 read lists.
  EXPECT_EQ(ClientDeviceProbe::ReadListCount(dev), 3u);  // 2 + 2 + 1
  // Rebuilding the lists sends the device back through a disconnect and a fresh connect.
  EXPECT_EQ(dev->GetConnectionState(), OpcUaConn::Disconnecting);
  ASSERT_TRUE(RunTo(OpcUaConn::Polled, 30));
  // The method child is restarted once during the rebuild, though it joins no list.
  EXPECT_EQ(method.restarts, 1);
  // Three cycles 400 ms apart give each staggered list time to read once.
  for (int i = 0; i < 3; ++i) Cycle(1, 400);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(items[i]->value, U32(0x100 + i)) << i;

  // NodesPerRequest 0 with nodes to place is refused and keeps the lists.
  uint32_t zero = 0;
  // Set NodesPerRequest to zero through a 4-byte parameter.
  ASSERT_EQ(obj->SetObjPara(OpcUaClientPid::NodesPerRequest, 4, &zero, 0), MX_OK);
  // With nodes to place and zero per request no list can be built, so the call fails and the three
  // lists stay.
  EXPECT_TRUE(MxFailed(static_cast<IOpcUaClientDevice*>(dev)->RecalculateRequests(-1)));
  EXPECT_EQ(ClientDeviceProbe::ReadListCount(dev), 3u);
}

TEST_F(ClientCycleTest, NewEndpointBrowsesFoldersAndRebuildsTheListsFromWhatWasFound) {
  // Server: folder "Plant" with a variable "Temp" and a method "Start" below it.
  const Bytes plantId = StringNodeId(nsIndex, "Plant");
  const Bytes tempId = StringNodeId(nsIndex, "Plant.Temperature");
  const Bytes startId = StringNodeId(nsIndex, "Plant.Start");
  const uint32_t hTemp = svc->AddNode(tempId, U32(451));
  svc->AddBrowseChild(plantId, "Temp", tempId, 2);
  svc->AddBrowseChild(plantId, "Start", startId, 4);
  // Device side: the folder and, in its registry, two children configured without
  // their real node ids.
  FakeItem* folder = NewItem(0x3130500, "Plant", plantId, 0, kOpcUaItemFolder);
  ASSERT_EQ(folder->Create(100), MX_OK);
  // Both children start with a placeholder id that the browse must replace.
  FakeItem* temp = NewItem(0x3130501, "Temp", StringNodeId(1, "unknown"), 4);
  FakeItem* start = NewItem(0x3130502, "Start", StringNodeId(1, "unknown"), 0, kOpcUaItemMethod);
  ASSERT_EQ(folder->names.Register("Temp", temp), MX_OK);
  ASSERT_EQ(folder->names.Register("Start", start), MX_OK);
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::NodesPerRequest, U32(10)}})), MX_OK);
  // The folder is registered by name in the device's registry.
  ASSERT_EQ(static_cast<INamedItemRegistry*>(dev)->Register("Plant", folder), MX_OK);
  Register(folder);
  Register(temp);
  Register(start);
  ASSERT_TRUE(RunTo(OpcUaConn::Polled));
  // The first connection does not browse.
  EXPECT_EQ(svc->RequestCount(Svc::BrowseNode), 0u);
  // A new endpoint in OP: reconnect, browse, rebuild, read.
  ASSERT_EQ(obj->SetObjPara(OpcUaClientPid::EndpointUrl, uint32_t(std::strlen(kUrl)), kUrl, 0), MX_OK);
  ASSERT_TRUE(RunTo(OpcUaConn::Browsing, 30));
  ASSERT_TRUE(RunTo(OpcUaConn::Polled, 10));
  EXPECT_EQ(svc->RequestCount(Svc::BrowseNode), 1u);
  EXPECT_EQ(temp->nodeId, tempId);
  ASSERT_FALSE(start->setNodeIds.empty());
  EXPECT_EQ(start->setNodeIds.back().first, startId);
  // A method child gets two ids: its own and that of the object it is called on, here its folder.
  EXPECT_EQ(start->setNodeIds.back().second, plantId);  // the object the method is called on
  // Only Temp is read; the folder and the method take no part in the lists.
  EXPECT_EQ(ClientDeviceProbe::ReadListCount(dev), 1u);
  Cycle();
  EXPECT_EQ(temp->handle, hTemp);
  EXPECT_EQ(temp->value, U32(451));
  // Destroy the folder's name registry before the test ends.
  folder->names.Destroy();
}

TEST_F(ClientCycleTest, HandleErrorsAreReportedOnceAndResetTheConnection) {
  SetUpNodes();
  FakeItem* missing = NewItem(0x3130203, "Missing", NumericNodeId(1, 999), 4);
  // The unknown node sits between two good ones, so it is the single failure in one handle
  // request.
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::RequestListConfig, ListConfig({{a.get(), missing, b.get()}}, {})}})), MX_OK);
  Register(a.get());
  Register(missing);
  Register(b.get());
  // One failed handle sends the device to Reset instead of Polled.
  ASSERT_TRUE(RunTo(OpcUaConn::Reset));
  EXPECT_EQ(missing->handleError, mxrt::ocs::kBadNodeIdUnknown);
  // The good nodes still receive their handles from the same request.
  EXPECT_EQ(a->handle, h1);
  EXPECT_TRUE(
      Logged("Error getting node handle(s) (list request 1 of 1) ! (eg. for Missing (errCode 0x80340000)) ! "
             "(The node id refers to a node that does not exist in the server address space.)"));
  EXPECT_TRUE(Logged("Aquired 2 node handle(s) of 3 requested (list request 1 of 1) !"));
  EXPECT_TRUE(Logged("Error while getting node handle(s) ! Reset Connection !"));
  EXPECT_EQ(ClientDeviceProbe::Counters(dev)[OpcUaCnt::ListHandleErrors], 1u);
  // No read goes out on an incomplete set of handles.
  EXPECT_EQ(svc->RequestCount(Svc::ReadList), 0u);
}

TEST_F(ClientCycleTest, ResponseTimesGoToTheLatencyBlockAndLeavingOpDisconnects) {
  SetUpNodes();
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::RequestListConfig, ListConfig({{a.get(), b.get()}}, {})}})), MX_OK);
  Register(a.get());
  Register(b.get());
  // Hold the first read answer so its response time can be set by advancing the clock.
  svc->Hold(Svc::ReadList);
  ASSERT_TRUE(RunTo(OpcUaConn::Polled));
  Cycle();
  ASSERT_EQ(svc->RequestCount(Svc::ReadList), 1u);
  // 5 ms pass, which is 50000 ticks and shows as 50 in the latency words.
  Advance(5);  // 50000 ticks
  svc->Release(Svc::ReadList);
  rt->Router().PumpAll();
  const uint32_t* lat = ClientDeviceProbe::Latency(dev);
  // After a single sample, words 2, 3 and 4 all show the same 50.
  EXPECT_EQ(lat[2], 50u);
  EXPECT_EQ(lat[3], 50u);
  EXPECT_EQ(lat[4], 50u);
  // All ones marks a latency word with no sample yet.
  EXPECT_EQ(lat[6], 0xFFFFFFFFu);  // no WriteList yet
  // Leaving OP disconnects and frees the device's boxes and areas.
  ASSERT_EQ(obj->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0), MX_OK);
  rt->Router().PumpAll();
  EXPECT_EQ(svc->RequestCount(Svc::Disconnect), 1u);
  EXPECT_EQ(parent->BoxCount(), 0u);
  EXPECT_EQ(parent->AreasInUse(), 0u);
  // After that, a cycle update is refused.
  EXPECT_EQ((static_cast<IOpcUaDeviceBox*>(dev)->CycleUpdate(nullptr)).Word(), 0x98110712u);
}

// The device's symbol service counts a failing path's repeats; its cycle reports the
// count once the line's minute is over, though no request comes after it.
TEST_F(ClientCycleTest, TheCycleReportsAFailedPathsCountOnceItsMinuteIsOver) {
  ASSERT_EQ(Create(Params()), MX_OK);
  msgtest::RecordingDevice client;
  ASSERT_EQ(client.MessagingOpen(&rt->Server()), MX_OK);
  dztest::LnkTableBuilder t;
  // An INT array with bounds 1 to 10, taking 20 bytes.
  t.Array("ARR_INT", "INT", 20, {{1, 10}});
  t.Symbol("Values", "ARR_INT", 0x4020, 0, 20);
  const std::vector<uint8_t> block = t.Download2();
  ASSERT_EQ(client.LnkWriteReq(dev->OwnRoutingAddress(), 1, LnkGroup::SymbolDownload2, 0, uint32_t(block.size()), block.data()),
            MX_OK);
  // Index 11 lies past the upper bound 10, so every lookup of this path fails.
  const char path[] = "Values[11]";
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(client.LnkReadWriteReq(dev->OwnRoutingAddress(), 2, LnkGroup::HandleByName, 0, 4, sizeof(path),
                                     reinterpret_cast<const uint8_t*>(path)),
              MX_OK);
  rt->Router().PumpAll();
  // One event for the download and one for each of the three lookups; the download's result is 0
  // and the lookups fail.
  ASSERT_EQ(client.events.size(), 4u);
  EXPECT_EQ(client.events[0].result, 0u);
  EXPECT_EQ(client.events[3].result, 0x721u);
  const std::string line = "CLnkWatchServerR0::LnkParseSymbol('Values[11]') invalid array index!";
  auto pathLines = [&] {  // (the cycle also connects the device, with lines of its own)
    std::vector<std::string> out;
    for (const std::string& l : Log())
      if (l.rfind("CLnkWatchServerR0::LnkParseSymbol", 0) == 0) out.push_back(l);
    // Clear the log so each call sees only lines written since the last one.
    rt->Router().Logger().Clear();
    return out;
  };
  // Only the first failure is logged at once; the two repeats are counted.
  EXPECT_EQ(pathLines(), std::vector<std::string>{line});
  // 59 s into the minute the count is not yet due.
  Advance(59000);
  Cycle();
  EXPECT_EQ(pathLines(), std::vector<std::string>{});
  // At 60.5 s the minute is over and the cycle reports the two repeats.
  Advance(1500);
  Cycle();
  EXPECT_EQ(pathLines(), std::vector<std::string>{line + " (2 more since the last report)"});
  // The count was reset with the report, so no further line appears.
  Cycle();
  EXPECT_EQ(pathLines(), std::vector<std::string>{});
  client.MessagingClose();
}

}  // namespace
}  // namespace clitest
