// Failures of the outside service as the client device sees them: the error codes of
// each service with their log texts and connection resets, the indications, the
// request queue, the parameters, and answers that do not hold what they claim.
#include <array>

#include "module/base/mx_result_text.h"
#include "os/mx_os_control.h"
#include "tests/client/client_device_fixture.h"
#include "tests/support/table.h"
#include "tests/support/client_device_probe.h"

namespace clitest {
namespace {

using mxrt::ocs::NumericNodeId;
using mxrt::ocs::StringNodeId;
namespace Svc = mxrt::ocs::Svc;

class ClientErrorTest : public ClientDeviceTest {
 protected:
  // A connected device with two polled nodes, one write list.
  void Connected(std::vector<mxrt::ParamSpec> extra = {}, bool subscription = false) {
    h1 = svc->AddNode(NumericNodeId(nsIndex, 1), U32(1));
    h2 = svc->AddNode(NumericNodeId(nsIndex, 2), U32(2));
    a = NewItem(0x3130201, "A", NumericNodeId(1, 1), 4);
    b = NewItem(0x3130202, "B", NumericNodeId(1, 2), 4);
    std::vector<mxrt::ParamSpec> p = {
        {0, OpcUaClientPid::RequestListConfig, ListConfig({{a, b}}, {{4, 64}}, subscription)}};
    p.insert(p.end(), extra.begin(), extra.end());
    ASSERT_EQ(Create(Params(p)), MX_OK);
    Register(a);
    Register(b);
    ASSERT_TRUE(RunTo(subscription ? OpcUaConn::Subscribed : OpcUaConn::Polled));
  }
  // A confirmation as if it came from the service.
  void Confirm(uint32_t invokeId, uint32_t result, const Bytes& data) {
    dev->LnkReadWriteCon(ClientDeviceProbe::ServiceAddress(dev), invokeId, result, uint32_t(data.size()), data.data());
  }
  uint32_t h1 = 0, h2 = 0;
  FakeItem* a = nullptr;
  FakeItem* b = nullptr;
};

TEST_F(ClientErrorTest, EachServiceFailureIsLoggedAndResetsWhereItMust) {
  for (const auto& row : dztest::LoadTable("client_device_errors.txt")) {
    SCOPED_TRACE("line " + std::to_string(row.line) + ": " + row[0] + " " + row[1]);
    const std::string kind = row[0];
    const uint32_t code = uint32_t(dztest::Int(row[1]));
    std::string text = row[2];
    if (auto at = text.find("{url}"); at != std::string::npos) text.replace(at, 5, kUrl);
    const bool reset = row[3] == "1";
    TearDown();
    SetUp();
    if (kind == "connect") {
      svc->SetConnectFails(code, 1);
      ASSERT_EQ(Create(Params()), MX_OK);
      Cycle(3);
      EXPECT_EQ(ClientDeviceProbe::Counters(dev)[OpcUaCnt::ConnectFailures], 1u);
      EXPECT_EQ(ClientDeviceProbe::Counters(dev)[OpcUaCnt::Connects], 0u);
    } else if (kind == "namespace" || kind == "handles") {
      svc->OverrideResult(kind == "namespace" ? Svc::GetNamespaces : Svc::GetNodeHandles, code);
      a = NewItem(0x3130201, "A", NumericNodeId(1, 1), 4);
      ASSERT_EQ(Create(Params({{0, OpcUaClientPid::RequestListConfig, ListConfig({{a}}, {})}})), MX_OK);
      Register(a);
      EXPECT_TRUE(RunTo(OpcUaConn::Reset));
    } else if (kind == "subscribe" || kind == "substatus") {
      if (kind == "subscribe") svc->OverrideResult(Svc::Subscription, code);
      Bytes mode = {2};
      for (uint32_t v : {100u, 9u, 3u}) Put32(mode, v);
      mode.insert(mode.end(), {1, 0, 0, 0});
      Connected({{0, OpcUaClientPid::UpdateMode, mode}}, true);
      Cycle();
      if (kind == "substatus") {
        ASSERT_NE(ClientDeviceProbe::SubscriptionId(dev), 0u);
        char id[16];
        std::snprintf(id, sizeof id, "%X", ClientDeviceProbe::SubscriptionId(dev));
        text.replace(text.find("{id}"), 4, id);
        ASSERT_EQ(svc->SendSubscriptionStatus(code), MX_OK);
        rt->Router().PumpAll();
      }
    } else {
      Connected();
      if (kind == "readlist") {
        svc->OverrideResult(Svc::ReadList, code);
        Cycle();
      } else if (kind == "writelist") {
        svc->OverrideResult(Svc::WriteList, code);
        SetControl(4);
        a->toWrite = U32(7);
        Cycle();
        EXPECT_EQ(svc->RequestCount(Svc::WriteList), 1u);
        // The discarded write is released to its node.
        ASSERT_FALSE(a->writeStatuses.empty());
        EXPECT_EQ(a->writeStatuses.back(), kOpcUaWriteStatusReset);
      } else if (kind == "status") {
        ASSERT_EQ(svc->SendConnectionStatus(code, 0x80004005u), MX_OK);
        rt->Router().PumpAll();
      }
    }
    if (!text.empty()) {
      EXPECT_TRUE(Logged(text)) << text;
    }
    if (kind != "connect") {
      EXPECT_EQ(dev->GetConnectionState() == OpcUaConn::Reset, reset);
    }
  }
}

TEST_F(ClientErrorTest, OneConnectFailureMessageUntilTheMachinePassesIdleAgain) {
  svc->SetConnectFails(0xE4DD0110u, -1);
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::ConnectTimeout, U32(100)}})), MX_OK);
  for (int i = 0; i < 5; ++i) Cycle(1, 101);
  const std::string msg = std::string("Could not connect to ") + kUrl + " (errCode 0xE4DD0110) !";
  const auto lines = Log();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), msg), 1);
  EXPECT_GE(ClientDeviceProbe::Counters(dev)[OpcUaCnt::ConnectFailures], 3u);
  // Reset: the machine passes state 0 and arms the message again.
  SetControl(1);
  Cycle(2);
  SetControl(0);
  for (int i = 0; i < 4; ++i) Cycle(1, 101);
  const auto again = Log();
  EXPECT_EQ(std::count(again.begin(), again.end(), msg), 2);
}

// Without an endpoint URL the device asks the service for nothing and says so in one
// line, however long it waits; the URL set in OP connects it.
TEST_F(ClientErrorTest, WithoutAnEndpointUrlTheDeviceSaysSoOnceAndDoesNotConnect) {
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::EndpointUrl, {}}, {0, OpcUaClientPid::ConnectTimeout, U32(100)}})), MX_OK);
  for (int i = 0; i < 10; ++i) Cycle(1, 101);
  EXPECT_EQ(svc->RequestCount(Svc::Connect), 0u);
  const std::string line = "'Client' (0x03130100) does not connect: no endpoint URL is set (parameter 0x3130002 is empty)";
  const auto lines = Log();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);
  ASSERT_EQ(obj->SetObjPara(OpcUaClientPid::EndpointUrl, uint32_t(std::strlen(kUrl)), kUrl, 0), MX_OK);
  EXPECT_TRUE(RunTo(OpcUaConn::Polled));
  EXPECT_EQ(svc->RequestCount(Svc::Connect), 1u);
}

// The user name and password of a URL are sent to the service as given, but no line of
// the device shows them: connected, refused and disconnected alike.
TEST_F(ClientErrorTest, LinesShowNoUserNameOrPasswordOfTheEndpointUrl) {
  const std::string url = "opc.tcp://operator:op-secret@server:4840";
  const std::string shown = "opc.tcp://***@server:4840";
  svc->SetConnectFails(0xE4DD0110u, 1);
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::EndpointUrl, Text(url)}, {0, OpcUaClientPid::ConnectTimeout, U32(100)}})), MX_OK);
  for (int i = 0; i < 10 && dev->GetConnectionState() != OpcUaConn::Polled; ++i) Cycle(1, 101);
  ASSERT_EQ(dev->GetConnectionState(), OpcUaConn::Polled);
  EXPECT_EQ(svc->LastConnect().url, url);
  SetControl(1);  // reset: the device disconnects
  Cycle(3);
  SetControl(0);
  Cycle(2);
  EXPECT_TRUE(Logged("Could not connect to " + shown + " (errCode 0xE4DD0110) !"));
  EXPECT_TRUE(Logged("Successfully connected to " + shown + ". "));
  EXPECT_TRUE(Logged("Disconnected from " + shown + "."));
  for (const auto& l : Log()) EXPECT_EQ(l.find("op-secret"), std::string::npos) << l;
}

// Only the user part of a URL is masked: an '@' in the path is shown, and a URL is
// shown whole however long, until the line's block cuts it at a whole character and
// marks the cut.
TEST_F(ClientErrorTest, LinesShowTheWholeUrlButItsUserPart) {
  const std::string e = "\xC3\xA9";  // U+00E9, two bytes
  std::string utf8 = "opc.tcp://server:4840/";
  for (int i = 0; i < 64; ++i) utf8 += e;  // 150 bytes
  std::string longer = "opc.tcp://server:4840/x";
  for (int i = 0; i < 200; ++i) longer += e;
  struct Case {
    std::string url;
    std::string shown;  // empty: cut
  };
  const Case cases[] = {
      {"opc.tcp://server:4840/UA/a@b", "opc.tcp://server:4840/UA/a@b"},
      {"opc.tcp://op:pw@server:4840/UA/a@b", "opc.tcp://***@server:4840/UA/a@b"},
      {utf8, utf8},
      {longer, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.size());
    TearDown();
    SetUp();
    ASSERT_EQ(Create(Params({{0, OpcUaClientPid::EndpointUrl, Text(c.url)}})), MX_OK);
    ASSERT_TRUE(RunTo(OpcUaConn::Polled));
    SetControl(1);  // reset: the device disconnects
    Cycle(3);
    SetControl(0);
    Cycle(2);
    if (!c.shown.empty()) {
      EXPECT_TRUE(Logged("Successfully connected to " + c.shown + ". "));
      EXPECT_TRUE(Logged("Disconnected from " + c.shown + "."));
      continue;
    }
    size_t cut = 0;
    for (const auto& l : Log()) {
      const size_t mark = l.find("[cut]");
      if (l.rfind("Successfully connected to opc.tcp://server:4840/x", 0) != 0 || mark == std::string::npos) continue;
      ++cut;
      const size_t from = std::strlen("Successfully connected to opc.tcp://server:4840/x");
      EXPECT_EQ((mark - from) % 2, 0u) << l;  // whole characters only
      EXPECT_GT(mark - from, 95u * 2 - 60);
    }
    EXPECT_EQ(cut, 1u);
  }
}

// A URL that names no server is refused by the service with the reason; the device
// says so once and is not connected.
TEST_F(ClientErrorTest, AUrlThatNamesNoServerIsNotConnected) {
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::EndpointUrl, Text("opc.")}, {0, OpcUaClientPid::ConnectTimeout,
                                                                              U32(100)}})), MX_OK);
  for (int i = 0; i < 5; ++i) Cycle(1, 101);
  size_t refused = 0;
  for (const auto& l : Log()) {
    refused += l.rfind("Could not connect to opc. (errCode 0x80830000) !", 0) == 0;
    EXPECT_EQ(l.find("Successfully connected"), std::string::npos) << l;
  }
  EXPECT_EQ(refused, 1u);
  EXPECT_NE(dev->GetConnectionState(), OpcUaConn::Polled);
}

TEST_F(ClientErrorTest, IndicationsAreServedOnlyInOpAndOnlyForTheirCodes) {
  Connected();
  uint8_t own[8];
  HopAddr_Store(dev->OwnRoutingAddress(), own);
  svc->SetClientAddress(own);
  // Read codes 1 and 2 give the counter and latency blocks; others are refused.
  ASSERT_EQ(svc->SendReadCounters(), MX_OK);
  ASSERT_EQ(svc->SendReadLatency(), MX_OK);
  ASSERT_EQ(svc->SendIndication(3, 2, 0, {}), MX_OK);
  ASSERT_EQ(svc->SendIndication(3, 7, 0, {}), MX_OK);
  ASSERT_EQ(svc->SendLogText("service says hello"), MX_OK);
  rt->Router().PumpAll();
  auto answers = svc->IndicationAnswers();
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0].result, 0u);
  ASSERT_EQ(answers[0].data.size(), 84u);
  EXPECT_EQ(Get32(answers[0].data.data() + 4 * OpcUaCnt::Connects), 1u);
  EXPECT_EQ(answers[1].data.size(), 32u);
  EXPECT_EQ(answers[2].result, 0x702u);
  EXPECT_EQ(answers[3].result, 0x702u);
  EXPECT_EQ(answers[4].result, 0u);
  EXPECT_TRUE(Logged("service says hello"));
  // Texts up to 251 bytes fit the log block whole; longer ones are logged cut with
  // a marker, never dropped.
  for (size_t length : {251u, 252u, 255u, 256u, 600u}) {
    const std::string text(length, char('A' + length % 26));
    ASSERT_EQ(svc->SendLogText(text), MX_OK);
    rt->Router().PumpAll();
    EXPECT_TRUE(Logged(length <= 251 ? text : text.substr(0, 248) + "...")) << length;
  }
  // Code 0 clears the counters.
  ASSERT_EQ(svc->SendClearCounters(), MX_OK);
  rt->Router().PumpAll();
  EXPECT_EQ(ClientDeviceProbe::Counters(dev)[OpcUaCnt::Connects], 0u);
  // Outside OP both kinds are answered 0x712.
  EXPECT_EQ(obj->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0), MX_OK);
  rt->Router().PumpAll();
  HopAddr_Store(dev->OwnRoutingAddress(), own);
  svc->SetClientAddress(own);
  ASSERT_EQ(svc->SendReadCounters(), MX_OK);
  ASSERT_EQ(svc->SendKeepAlive(), MX_OK);
  rt->Router().PumpAll();
  answers = svc->IndicationAnswers();
  ASSERT_GE(answers.size(), 2u);
  EXPECT_EQ(answers[answers.size() - 2].result, 0x712u);
  EXPECT_EQ(answers.back().result, 0x712u);
}

TEST_F(ClientErrorTest, RequestsBeyondTheOutstandingLimitWaitInTheQueue) {
  Connected();
  auto* d = static_cast<IOpcUaClientDevice*>(dev);
  svc->Hold(Svc::ReadNode);
  const uint32_t base = ClientDeviceProbe::OutstandingRequests(dev);
  ASSERT_EQ(base, 0u);
  // Up to 11 go out (the limit is exceeded only after the send).
  for (int i = 0; i < 11; ++i) ASSERT_EQ(d->ReadNode(h1, 13, 4, a->key), MX_OK);
  EXPECT_EQ(ClientDeviceProbe::OutstandingRequests(dev), 11u);
  EXPECT_EQ(ClientDeviceProbe::WaitingRequests(dev), 0u);
  ASSERT_EQ(d->ReadNode(h1, 13, 4, a->key), MX_OK);
  EXPECT_EQ(ClientDeviceProbe::WaitingRequests(dev), 1u);
  // A queued record holds 28 header bytes and the write data in 100000 bytes.
  Bytes big(99971 - 28, 0);
  uint8_t dims[8] = {};
  EXPECT_EQ(d->WriteNode(h1, 13, big.data(), uint32_t(big.size()), dims, 1, a->key), MX_OK);
  big.push_back(0);
  EXPECT_EQ((d->WriteNode(h1, 13, big.data(), uint32_t(big.size()), dims, 1, a->key)).Word(),
            0x98110700u);
  EXPECT_EQ(ClientDeviceProbe::WaitingRequests(dev), 2u);
  rt->Router().PumpAll();
  EXPECT_EQ(svc->RequestCount(Svc::ReadNode), 11u);
  // Answers lower the count; the cycle sends what waits.
  svc->Release(Svc::ReadNode);
  rt->Router().PumpAll();
  Cycle();
  EXPECT_EQ(ClientDeviceProbe::WaitingRequests(dev), 0u);
  EXPECT_EQ(svc->RequestCount(Svc::ReadNode), 12u);
  rt->Router().PumpAll();
  EXPECT_EQ(a->confirms.size(), 13u);  // the queued WriteNode answers too
}

TEST_F(ClientErrorTest, FailedSendIsNotCountedAsOutstanding) {
  Connected();
  auto* d = static_cast<IOpcUaClientDevice*>(dev);
  const uint32_t before = ClientDeviceProbe::OutstandingRequests(dev);
  MxOsControl::FailAllocation(1);
  EXPECT_TRUE(MxFailed(d->ReadNode(h1, 13, 4, a->key)));
  MxOsControl::FailAllocation(0);
  EXPECT_EQ(ClientDeviceProbe::OutstandingRequests(dev), before);
  EXPECT_EQ(ClientDeviceProbe::Counters(dev)[OpcUaCnt::ChildReadFailures], 1u);
  // Eleven failed sends do not block the twelfth request.
  for (int i = 0; i < 11; ++i) {
    MxOsControl::FailAllocation(1);
    EXPECT_EQ(d->ReadNode(h1, 13, 4, a->key), MX_E_NO_MEMORY);
  }
  MxOsControl::FailAllocation(0);
  ASSERT_EQ(d->ReadNode(h1, 13, 4, a->key), MX_OK);
  EXPECT_EQ(ClientDeviceProbe::WaitingRequests(dev), 0u);
}

// A Connect that does not go out (no memory for it, or its send fails) is said once in
// a line with why, and tried again when the connect time-out (5 s) has passed, not in
// every cycle.
TEST_F(ClientErrorTest, AConnectThatDoesNotGoOutIsSaidOnceAndTriedAgainAfterTheTimeout) {
  struct Case {
    uint64_t failing;  // the allocation that fails: the request's body, then the command block
    const char* why;
  };
  const Case cases[] = {{1, "no memory for the request"}, {2, "the request could not be sent to the client service"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TearDown();
    SetUp();
    ASSERT_EQ(Create(Params()), MX_OK);
    ASSERT_TRUE(RunTo(OpcUaConn::Connecting));
    MxOsControl::FailAllocation(c.failing);
    Cycle();
    MxOsControl::FailAllocation(0);
    Cycle(5);
    EXPECT_EQ(ClientDeviceProbe::Counters(dev)[OpcUaCnt::ConnectFailures], 1u);
    EXPECT_EQ(svc->RequestCount(Svc::Connect), 0u);
    std::string start = "Could not connect to ";
    start += kUrl;
    size_t lines = 0;
    for (const auto& l : Log())
      if (l.find(start) == 0 && l.find(c.why) != std::string::npos) ++lines;
    EXPECT_EQ(lines, 1u);
    Advance(5001);
    EXPECT_TRUE(RunTo(OpcUaConn::Polled));
    EXPECT_EQ(svc->RequestCount(Svc::Connect), 1u);
  }
}

// A folder whose browse cannot be sent (its node id does not fit the request) is named
// in a line with why; the device goes on with what it has.
TEST_F(ClientErrorTest, AFolderWhoseBrowseCannotBeSentIsSaid) {
  FakeItem* folder = NewItem(0x3130500, "Plant", StringNodeId(nsIndex, std::string(600, 'p')), 0, kOpcUaItemFolder);
  ASSERT_EQ(folder->Create(100), MX_OK);
  ASSERT_EQ(Create(Params()), MX_OK);
  ASSERT_EQ(static_cast<INamedItemRegistry*>(dev)->Register("Plant", folder), MX_OK);
  Register(folder);
  ASSERT_TRUE(RunTo(OpcUaConn::Polled));
  ASSERT_EQ(obj->SetObjPara(OpcUaClientPid::EndpointUrl, uint32_t(std::strlen(kUrl)), kUrl, 0), MX_OK);
  ASSERT_TRUE(RunTo(OpcUaConn::Browsing, 30));
  EXPECT_TRUE(RunTo(OpcUaConn::Polled, 10));
  EXPECT_EQ(svc->RequestCount(Svc::BrowseNode), 0u);
  EXPECT_TRUE(Logged("Browsing Node \"Plant\" not sent, its node id is missing or longer than 512 bytes: " +
                     std::string(MxResultText(MX_E_INVALID_PARAM).text) + " !"));
  folder->names.Destroy();
}

TEST_F(ClientErrorTest, BrowseInvokeIdsStayInTheRangeThatRoutesBrowseAnswers) {
  ASSERT_EQ(Create(Params()), MX_OK);
  uint32_t last = 0;
  for (int i = 0; i < 4096; ++i) {
    last = dev->NextBrowseInvokeId();
    ASSERT_GE(last, OpcUaInvoke::BrowseFirst);
    ASSERT_LE(last, OpcUaInvoke::BrowseLast);
  }
  EXPECT_EQ(last, OpcUaInvoke::BrowseLast);
  EXPECT_EQ(dev->NextBrowseInvokeId(), OpcUaInvoke::BrowseFirst);
}

TEST_F(ClientErrorTest, AnswersShorterThanTheyClaimAreReadOnlyAsFarAsTheyGo) {
  Connected();
  // Node handles: two nodes need 16 bytes; 4 arrived.
  a->handle = b->handle = 0;
  Confirm(OpcUaInvoke::GetNodeHandles, 0, U32(0));
  EXPECT_EQ(a->handle, 0u);
  EXPECT_EQ(b->handle, 0u);
  EXPECT_TRUE(Logged("Error while getting node handle(s) (errCode 0x00000706) !"));

  // ReadList: the first header claims 4096 value bytes; 3 follow the headers.
  Bytes rl;
  Put32(rl, 0);
  Put32(rl, 4096);
  Put32(rl, 0);
  Put32(rl, 0);
  Put32(rl, 0);
  Put32(rl, 4);
  Put32(rl, 0);
  Put32(rl, 0);
  rl.insert(rl.end(), {0xA1, 0xA2, 0xA3});
  Confirm(OpcUaInvoke::ReadList, 0, rl);
  EXPECT_EQ(a->value, Bytes({0xA1, 0xA2, 0xA3}));
  EXPECT_TRUE(b->value.empty() || b->reads == 1);

  // A header cut off after one item: the second node is not read at all.
  const int readsBefore = b->reads;
  Confirm(OpcUaInvoke::ReadList, 0, Bytes(rl.begin(), rl.begin() + 20));
  EXPECT_EQ(b->reads, readsBefore);

  // Subscription data claiming 1000 items in 24 bytes is dropped whole.
  Bytes sub;
  Put32(sub, 1000);
  sub.resize(24, 0);
  const int aReads = a->reads;
  dev->LnkWriteInd(ClientDeviceProbe::ServiceAddress(dev), 1, 0x80000003u, 0, uint32_t(sub.size()), sub.data());
  EXPECT_EQ(a->reads, aReads);

  // Browse answer with five references announced and half of one present.
  Bytes br;
  Put32(br, 0);
  Put32(br, 5);
  Put32(br, 3);
  br.insert(br.end(), {'A', 'b', 'c'});
  Put32(br, 2);
  Confirm(OpcUaInvoke::BrowseFirst, 0, br);
  EXPECT_TRUE(Logged("Process Browsing Response FAILED! Unknown invokeId 0x5000 in BrowseRequestTable"));
}

TEST_F(ClientErrorTest, SubscriptionAnswerShorterThanItsHeaderIsRefused) {
  Bytes mode = {2};
  for (uint32_t v : {100u, 9u, 3u}) Put32(mode, v);
  mode.insert(mode.end(), {1, 0, 0, 0});
  svc->Hold(Svc::Subscription);
  Connected({{0, OpcUaClientPid::UpdateMode, mode}}, true);
  Cycle();
  ASSERT_EQ(svc->RequestCount(Svc::Subscription), 1u);
  Bytes shortAnswer = {1, 2, 3, 4, 5, 6, 7, 8};
  Confirm(OpcUaInvoke::Subscription, 0, shortAnswer);
  EXPECT_EQ(ClientDeviceProbe::SubscriptionId(dev), 0u);
  EXPECT_EQ(dev->GetConnectionState(), OpcUaConn::Reset);
  EXPECT_TRUE(Logged("Received subscription data is invalid (errCode 0x706), reset connection !"));
  svc->ClearControls();
}

TEST_F(ClientErrorTest, PasswordGoesOnlyToAServiceOnTheLocalRouter) {
  // Local: ConnectEx carries user and password.
  svc->SetUser("operator", "secret");
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::UserName, Text("operator")},
                           {0, OpcUaClientPid::Password, Text("secret")},
                           {0, OpcUaClientPid::UserTokenType, U32(1)}})), MX_OK);
  ASSERT_TRUE(RunTo(OpcUaConn::Polled));
  auto c = svc->LastConnect();
  EXPECT_TRUE(c.extended);
  EXPECT_EQ(c.user, "operator");
  EXPECT_EQ(c.password, "secret");
  EXPECT_EQ(c.userTokenType, 1u);
  Destroy();

  // Remote: nothing is sent, the connect counts as failed and is logged once.
  const uint8_t remote[6] = {10, 1, 2, 3, 1, 1};
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::UserName, Text("operator")},
                           {0, OpcUaClientPid::Password, Text("secret")},
                           {0, OpcUaClientPid::ServiceNetId, Bytes(remote, remote + 6)}})), MX_OK);
  Cycle(3, 6000);
  EXPECT_EQ(svc->RequestCount(Svc::ConnectEx), 1u);  // only the local one above
  EXPECT_GE(ClientDeviceProbe::Counters(dev)[OpcUaCnt::ConnectFailures], 1u);
  EXPECT_TRUE(Logged(std::string("Could not connect to ") + kUrl +
                     " (errCode 0x704), password is not sent to a remote service ! (access refused)"));
}

TEST_F(ClientErrorTest, CreatorServesTheObjectInterfacesAndRefusesOthers) {
  void* out = nullptr;
  EXPECT_EQ(CreateOpcUaClient(MxClsid(0x03130080), MxIid(0x0313FFFF), &out).Word(), 0x9811071Au);
  EXPECT_EQ(out, nullptr);
  for (const MxGuid& iid : {MxIids::Object2, OpcUaIids::ClientDevice, OpcUaIids::NamedItemRegistry,
                            OpcUaIids::DeviceBox}) {
    ASSERT_EQ(CreateOpcUaClient(MxClsid(0x03130080), iid, &out), MX_OK);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(static_cast<IMxBase*>(out)->Release(), 0u);
  }
  ASSERT_EQ(Create(Params(), kMxStatePreop), MX_OK);
  MxGuid cls{};
  EXPECT_EQ(obj->GetClassId(&cls), MX_OK);
  EXPECT_TRUE(cls == MxClsid(0x03130080));
}

// ---- parameters ---------------------------------------------------------------------------

TEST_F(ClientErrorTest, ParametersAreCheckedForTheirLengths) {
  ASSERT_EQ(Create(Params(), kMxStatePreop), MX_OK);
  struct Case {
    uint32_t id;
    Bytes data;
    uint32_t result;
  };
  const Case cases[] = {
      {OpcUaClientPid::ReadInterval, {1, 2, 3}, 0x98110705u},
      {OpcUaClientPid::WriteImmediately, {1, 0}, 0x98110705u},
      {OpcUaClientPid::DevicePort, {1}, 0x98110705u},
      {OpcUaClientPid::ServiceNetId, {1, 2, 3, 4, 5}, 0x98110705u},
      {OpcUaClientPid::RuntimeContext, Bytes(16), 0x98110705u},
      {0x3130999, {1}, 0x98110703u},
      {0x3138999, {1}, 1u},
      // RequestListConfig: count only; a list whose body runs past the data; a body
      // whose node count needs more than the body holds; no write-list count.
      {OpcUaClientPid::RequestListConfig, {1, 0, 0}, 0x98110705u},
      {OpcUaClientPid::RequestListConfig, {1, 0, 0, 0, 8, 0, 0, 0, 200, 0, 0, 0}, 0x98110705u},
      // NamespaceTable whose entry length runs past the data.
      {OpcUaClientPid::NamespaceTable, {1, 0, 0, 0, 9, 0, 0, 0, 'u', 'r', 'n'}, 0x98110705u},
      {OpcUaClientPid::NamespaceTable, {2, 0, 0, 0, 0, 0, 0, 0}, 0x98110705u},
      {OpcUaClientPid::UpdateMode, {1, 0, 0}, 0x98110705u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((obj->SetObjPara(c.id, uint32_t(c.data.size()), c.data.data(), 0)).Word(), c.result)
        << std::hex << c.id << " len " << c.data.size();
  }
  uint32_t v = 0, len = 4;
  void* p = &v;
  ASSERT_EQ(obj->GetObjPara(OpcUaClientPid::ReadInterval, &len, &p, 0), MX_OK);
  EXPECT_EQ(v, 1000u);
  EXPECT_EQ(obj->SetObjPara(OpcUaClientPid::ReadInterval, 4, &v, 1).Word(), 0x98110702u);
  // Gets report the needed length.
  uint8_t buf[84];
  len = 80;
  p = buf;
  EXPECT_EQ(obj->GetObjPara(OpcUaClientPid::DiagnosticCounters, &len, &p, 0).Word(), 0x98110705u);
  EXPECT_EQ(len, 84u);
  len = 2;
  p = buf;
  ASSERT_EQ(obj->GetObjPara(OpcUaClientPid::ConnectWord1High, &len, &p, 0), MX_OK);
  EXPECT_EQ(buf[0] | buf[1] << 8, 80);
  len = 0;
  EXPECT_EQ(obj->GetObjPara(OpcUaClientPid::Password, &len, &p, 0).Word(), 0x98110703u);
}

TEST_F(ClientErrorTest, RequestListConfigBuildsNothingFromAnInconsistentBody) {
  ASSERT_EQ(Create(Params(), kMxStatePreop), MX_OK);
  // A ReadList body of 8 bytes that announces 5 nodes.
  Bytes cfg;
  Put32(cfg, 1);
  Put32(cfg, 0);
  Put32(cfg, 10);
  Bytes gh(10, 0);
  gh[4] = 5;
  cfg.insert(cfg.end(), gh.begin(), gh.end());
  Put32(cfg, 0);
  Put32(cfg, 8);
  Bytes rl(8, 0);
  rl[6] = 5;
  cfg.insert(cfg.end(), rl.begin(), rl.end());
  for (int i = 0; i < 5; ++i) Put32(cfg, 0);
  Put32(cfg, 0);
  EXPECT_EQ((obj->SetObjPara(OpcUaClientPid::RequestListConfig, uint32_t(cfg.size()),
                                                  cfg.data(), 0)).Word(),
            0x98110706u);
  EXPECT_EQ(ClientDeviceProbe::ReadListCount(dev), 0u);

  // Node handles are written into the ReadList body: the two bodies must agree on
  // the node count (here 2 handles asked for, room for 1).
  FakeItem* x = NewItem(0x3130601, "X", NumericNodeId(1, 1), 4);
  FakeItem* y = NewItem(0x3130602, "Y", NumericNodeId(1, 2), 4);
  Bytes two = ListConfig({{x, y}}, {});
  Bytes one = ListConfig({{x}}, {});
  // Splice: GetNodeHandles part of the two-node list, ReadList part of the one-node list.
  const uint32_t gh2 = Get32(two.data() + 8), gh1 = Get32(one.data() + 8);
  Bytes mixed(two.begin(), two.begin() + 12 + gh2);
  mixed.insert(mixed.end(), one.begin() + 12 + gh1, one.end());
  EXPECT_EQ((obj->SetObjPara(OpcUaClientPid::RequestListConfig, uint32_t(mixed.size()),
                                                  mixed.data(), 0)).Word(),
            0x98110706u);
  EXPECT_EQ(ClientDeviceProbe::ReadListCount(dev), 0u);
}

// The write lists' sizes are not carried by bytes of the block: a list whose full
// request could never be sent, or lists that together ask for more than the request
// queue holds, are refused before anything is allocated and logged with the sizes.
// The default project's 8 items and 64 bytes, and a list just at the limit, are taken.
TEST_F(ClientErrorTest, WriteListSizesAreBoundedByWhatTheDeviceCanSend) {
  ASSERT_EQ(Create(Params(), kMxStatePreop), MX_OK);
  FakeItem* x = NewItem(0x3130601, "X", NumericNodeId(1, 1), 4);
  struct Case {
    std::vector<std::pair<uint32_t, uint32_t>> lists;
    uint32_t result;
  };
  // One request holds 100000 - 28 bytes: 12 + 16 x items + data.
  const Case cases[] = {
      {{{8, 64}}, 0},
      {{{100, 99972 - 12 - 1600}}, 0},
      {{{100, 99972 - 12 - 1600 + 1}}, 0x98110706u},
      {{{10000000, 64}}, 0x98110706u},     // 160 MB of item arrays
      {{{8, 0x7FFFFFFFu}}, 0x98110706u},   // 2 GiB of data
      // The queue holds 100 requests: 100 full write lists, not 101.
      {std::vector<std::pair<uint32_t, uint32_t>>(101, {100, 99972 - 12 - 1600}), 0x98110706u},
      {std::vector<std::pair<uint32_t, uint32_t>>(100, {100, 99972 - 12 - 1600}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lists.size()) + " x " + std::to_string(c.lists[0].first) + " items, " +
                 std::to_string(c.lists[0].second) + " bytes");
    rt->Server().ClearLog();
    const Bytes cfg = ListConfig({{x}}, c.lists);
    const uint64_t bytes = MxOsControl::AllocatedBytes();
    EXPECT_EQ((obj->SetObjPara(OpcUaClientPid::RequestListConfig, uint32_t(cfg.size()),
                                                    cfg.data(), 0)).Word(),
              c.result);
    EXPECT_LT(MxOsControl::AllocatedBytes() - bytes, 12000000u);
    size_t refusals = 0;
    for (const auto& e : rt->Server().LogEntries())
      refusals += e.text.find("RequestListConfig refused ('") != std::string::npos ? 1 : 0;
    EXPECT_EQ(refusals, c.result != 0 ? 1u : 0u);
    EXPECT_EQ(ClientDeviceProbe::ReadListCount(dev), c.result != 0 ? 0u : 1u);
  }
}

TEST_F(ClientErrorTest, SubscriptionHeaderNeedsItsSixteenBytes) {
  a = NewItem(0x3130201, "A", NumericNodeId(1, 1), 4);
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::RequestListConfig, ListConfig({{a}}, {})}}), kMxStatePreop), MX_OK);
  uint8_t mode4[4] = {2, 0, 0, 0};
  EXPECT_EQ(obj->SetObjPara(OpcUaClientPid::UpdateMode, 4, mode4, 0).Word(), 0x98110705u);
  EXPECT_EQ(static_cast<IOpcUaClientDevice*>(dev)->GetSubscriptionHeader(), nullptr);
}

TEST_F(ClientErrorTest, UpdateModeTwoWithTwoListsKeepsNoHeader) {
  a = NewItem(0x3130201, "A", NumericNodeId(1, 1), 4);
  b = NewItem(0x3130202, "B", NumericNodeId(1, 2), 4);
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::RequestListConfig, ListConfig({{a}, {b}}, {})}}), kMxStatePreop), MX_OK);
  Bytes mode(17, 1);
  mode[0] = 2;
  EXPECT_EQ(obj->SetObjPara(OpcUaClientPid::UpdateMode, uint32_t(mode.size()), mode.data(), 0), MX_OK);
  EXPECT_EQ(static_cast<IOpcUaClientDevice*>(dev)->GetSubscriptionHeader(), nullptr);
}

TEST_F(ClientErrorTest, EmptyEndpointNeverConnectsAndANewOneInOpResets) {
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::EndpointUrl, {}}})), MX_OK);
  const char* url = nullptr;
  uint32_t len = 99;
  void* p = nullptr;
  ASSERT_EQ(obj->GetObjPara(OpcUaClientPid::EndpointUrl, &len, &p, 0), MX_OK);
  EXPECT_EQ(len, 0u);
  Cycle(5, 6000);
  EXPECT_EQ(svc->RequestCount(Svc::Connect), 0u);
  // Set in OP: namespaces unresolved, state 8, and the device connects to it.
  ASSERT_EQ(obj->SetObjPara(OpcUaClientPid::EndpointUrl, uint32_t(std::strlen(kUrl)), kUrl, 0), MX_OK);
  EXPECT_EQ(dev->GetConnectionState(), OpcUaConn::Reset);
  len = 0;
  ASSERT_EQ(obj->GetObjPara(OpcUaClientPid::EndpointUrl, &len, &p, 0), MX_OK);
  url = static_cast<const char*>(p);
  EXPECT_EQ(len, std::strlen(kUrl) + 1);
  EXPECT_STREQ(url, kUrl);
  uint16_t idx = 0;
  EXPECT_EQ((static_cast<IOpcUaClientDevice*>(dev)->LookupNamespaceIndex("urn:test", 8, &idx)).Word(),
            0x9811070Cu);
  ASSERT_TRUE(RunTo(OpcUaConn::Polled, 40));
  EXPECT_EQ(svc->RequestCount(Svc::Connect), 1u);
  EXPECT_EQ(static_cast<IOpcUaClientDevice*>(dev)->LookupNamespaceIndex("urn:test", 8, &idx), MX_OK);
}

TEST_F(ClientErrorTest, ImageParametersAddressBytesAndBitsOfTheAreas) {
  ASSERT_EQ(Create(Params()), MX_OK);
  const uint8_t v[2] = {0x12, 0x34};
  ASSERT_EQ(obj->SetObjPara(0x81000004u, 2, v, 0), MX_OK);  // output area, byte 4
  EXPECT_EQ(parent->Output()[4], 0x12);
  EXPECT_EQ(parent->Output()[5], 0x34);
  const uint8_t one = 1;
  ASSERT_EQ(obj->SetObjPara(0xC1000000u | (6 * 8 + 3), 1, &one, 0), MX_OK);  // bit 3 of byte 6
  EXPECT_EQ(parent->Output()[6], 0x08);
  uint8_t got = 0xFF;
  uint32_t len = 1;
  void* p = &got;
  ASSERT_EQ(obj->GetObjPara(0xC1000000u | (6 * 8 + 3), &len, &p, 0), MX_OK);
  EXPECT_EQ(got, 1);
  // Beyond the 16-byte area: the set fails, the get is clamped.
  EXPECT_EQ(obj->SetObjPara(0x8100000Fu, 2, v, 0).Word(), 0x98110705u);
  uint8_t two[2] = {};
  len = 2;
  p = two;
  ASSERT_EQ(obj->GetObjPara(0x8100000Fu, &len, &p, 0), MX_OK);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(obj->SetObjPara(0x82000000u, 1, v, 0).Word(), 0x9811070Bu);
}

// An output area outside the task's image refuses OP and leaves nothing of the task
// held: no box registered, no area in use, the routing address the device's own.
TEST_F(ClientDeviceTest, OpRefusedForAnAreaOutsideTheImageHoldsNothing) {
  EXPECT_NE(Create(Params({{0, OpcUaClientPid::RuntimeContext, RuntimeContext(0, 16, 250, 16)}})), MX_OK);
  EXPECT_EQ(parent->BoxCount(), 0u);
  EXPECT_EQ(parent->AreasInUse(), 0u);
}

}  // namespace
}  // namespace clitest
