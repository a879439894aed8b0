// How the own client sets up its connection and subscription with slow servers, through
// the fault proxy against both servers: every set-up step waits the service time-out,
// a session that has just connected is not dropped by the client's retry, a
// subscription outlives answers later than its lifetime, host names are looked up
// outside the task's cycle, IPv6 addresses and URL paths of digits are read right, and
// settings or messages that cannot be used are said in one line.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "gated_name_server.h"
#include "rt_client_fault_fixture.h"
#include "rt_client_probe.h"

namespace rtserver {
namespace {

class RtClientSetup : public RtClientFaults {
 protected:
  // The server's endpoint path ("/UA/..." or empty).
  std::string Path() {
    const std::string url = s_server->Url();
    const size_t slash = url.find('/', 10);
    return slash == std::string::npos ? "" : url.substr(slash);
  }
  // Mode parameter of a subscription: interval (ms), lifetime and keep-alive counts.
  static Bytes SubscriptionMode(uint32_t interval, uint32_t lifetime, uint32_t keepAlive) {
    Bytes mode = {2};
    for (uint32_t v : {interval, lifetime, keepAlive}) Put32(mode, v);
    mode.insert(mode.end(), {0, 0, 1, 0});
    return mode;
  }
};

// The ACK and the OPN answer come 5.5 s late, later than any fixed limit of 5 s, and
// within the service time-out of 8 s: the first attempt connects.
TEST_P(RtClientSetup, HandshakeAnswersLaterThanFiveSecondsAreWaitedFor) {
  proxy.SetDelayedTypes("ACK OPN");
  proxy.SetFault(Fault::Delay, 5500);
  CreateClient({{0, OpcUaRtClientPid::ServiceTimeout, U32(8000)}, {0, OpcUaRtClientPid::ConnectRetry, U32(1000)}});
  const uint32_t v = Node("Scalar.Int32", 4);
  EXPECT_TRUE(Until([&] { return Operating(); }, 25000)) << "state " << RtClientProbe::CycleState(client);
  EXPECT_TRUE(Reads(v, Raw<int32_t>(-123456789)));
  EXPECT_EQ(proxy.Hellos(), 1u);
  EXPECT_EQ(RtClientProbe::Statistics(client)[OpcUaCnt::Connects], 1u);
  DumpOnFailure();
}

// Answers 300 ms late make the set-up take about 1.5 s; the retry interval is 1 ms, so
// the client asks again in almost every cycle while the attempt runs. The attempt is
// kept, the session it connects is taken (never closed by the next retry), and only
// the one Connect that started it is counted.
TEST_P(RtClientSetup, ASessionThatHasJustConnectedIsNotDroppedByTheRetry) {
  proxy.SetFault(Fault::Delay, 300);
  CreateClient({{0, OpcUaRtClientPid::ConnectRetry, U32(1)}});
  const uint32_t v = Node("Scalar.Int32", 4);
  EXPECT_TRUE(Until([&] { return Operating(); }, 20000)) << "state " << RtClientProbe::CycleState(client);
  EXPECT_TRUE(Reads(v, Raw<int32_t>(-123456789)));
  EXPECT_EQ(proxy.Hellos(), 1u);
  EXPECT_EQ(RtClientProbe::Statistics(client)[OpcUaCnt::Connects], 1u);
  EXPECT_TRUE(Lines({"closed"}).empty());
  DumpOnFailure();
}

// A subscription of 100 ms x 15 (a lifetime of 1.5 s; node-opcua makes every lifetime
// at least 5 s) whose answers come later than its lifetime: the server holds no Publish
// of the client for longer than the lifetime it was asked for, unless the client asks
// for a lifetime that outlives such answers. The subscription stays, its values keep
// coming (one change per late answer), nothing is reset.
TEST_P(RtClientSetup, SubscriptionOutlivesAnswersLaterThanItsLifetime) {
  const uint32_t late = GetParam() == ServerKind::NodeOpcua ? 5300 : 1700;
  CreateClient({{0, OpcUaRtClientPid::Mode, SubscriptionMode(100, 15, 5)}});
  const uint32_t counter = Node("Dynamic.Counter", 4);
  ASSERT_TRUE(Until([&] { return Operating(); })) << "state " << RtClientProbe::CycleState(client);
  const uint32_t subscription = RtClientProbe::SubscriptionId(client);
  proxy.SetFault(Fault::Delay, late);
  uint32_t changes = 0;
  Bytes last = In(counter, 4);
  EXPECT_TRUE(Holds(
      [&] {
        if (In(counter, 4) != last) ++changes, last = In(counter, 4);
        return ConnectedBit() && Operating();
      },
      int(3 * late + 1500)))
      << "state " << RtClientProbe::CycleState(client);
  EXPECT_GE(changes, 2u);
  EXPECT_EQ(RtClientProbe::SubscriptionId(client), subscription);
  EXPECT_TRUE(DeviceLines({"reset Connection"}).empty());
  EXPECT_TRUE(Lines({"lost"}).empty());
  DumpOnFailure();
}

// A Publish answered with BadNoSubscription: the subscription is gone, and Publish
// requests sent again would only be answered the same. One line names the request and
// the status; the client makes its subscription again and its values come again.
TEST_P(RtClientSetup, AGoneSubscriptionIsSaidAndMadeAgain) {
  CreateClient({{0, OpcUaRtClientPid::Mode, SubscriptionMode(100, 30, 5)},
                {0, OpcUaRtClientPid::ConnectRetry, U32(200)}});
  const uint32_t counter = Node("Dynamic.Counter", 4);
  ASSERT_TRUE(Until([&] { return Operating(); })) << "state " << RtClientProbe::CycleState(client);
  auto gone = std::make_shared<std::atomic<bool>>(true);
  proxy.SetServerHook([gone](std::string m) -> std::vector<std::string> {
    if (uaedit::EncodingId(m) == PublishResponse::kBinaryEncodingId && gone->exchange(false))
      uaedit::Edit<PublishResponse>(&m, [](PublishResponse& r) { r.ResponseHeader.ServiceResult.value = 0x80790000u; });
    return {m};
  });
  ASSERT_TRUE(Until([&] { return !*gone && RtClientProbe::Statistics(client)[OpcUaCnt::Disconnects] == 1; }, 10000));
  const Bytes before = In(counter, 4);
  EXPECT_TRUE(Until([&] { return Operating() && In(counter, 4) != before; }, 10000));
  const auto lines = DeviceLines({"OPCUA: Error occured, reset Connection! (Publish: 0x80790000"});
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(DeviceLines({"reset Connection"}).size(), 1u);
  DumpOnFailure();
}

// A host name is looked up outside the task's cycle: while the name server holds the
// look-up, the cycles go on, each a short one, and the client connects once the name is
// known. A name that is not known is one line naming the device, the URL and "host name
// not found", however often the client tries again.
TEST_P(RtClientSetup, HostNamesAreLookedUpOutsideTheCycle) {
  auto names = std::make_unique<dztest::GatedNameServer>("slow-server.test");
  m_url = "opc.tcp://slow-server.test:" + std::to_string(proxy.Port()) + Path();
  CreateClient({{0, OpcUaRtClientPid::ConnectRetry, U32(200)}});
  const uint32_t v = Node("Scalar.Int32", 4);
  ASSERT_TRUE(Until([&] { return names->Waiting(); }, 10000));
  auto longest = std::chrono::milliseconds(0);
  for (int i = 0; i < 200; ++i) {
    const auto start = std::chrono::steady_clock::now();
    Cycle();
    longest = std::max(longest,
                       std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
  }
  EXPECT_LT(longest.count(), 1000);
  EXPECT_FALSE(Operating());
  names->Open();
  EXPECT_TRUE(Until([&] { return Operating(); }, 20000)) << "state " << RtClientProbe::CycleState(client);
  EXPECT_TRUE(Reads(v, Raw<int32_t>(-123456789)));
  DumpOnFailure();

  Again();
  names.reset();
  names = std::make_unique<dztest::GatedNameServer>("slow-server.test");
  names->Open();
  const uint32_t connections = proxy.Connections();
  m_url = "opc.tcp://missing.test:" + std::to_string(proxy.Port()) + Path();
  CreateClient({{0, OpcUaRtClientPid::ConnectRetry, U32(200)}});
  Node("Scalar.Int32", 4);
  EXPECT_TRUE(Until([&] { return !Lines({"RtClient", m_url, "host name not found"}).empty(); }, 10000));
  RunFor(1500);
  EXPECT_EQ(Lines({"RtClient", m_url, "host name not found"}).size(), 1u);
  EXPECT_EQ(proxy.Connections(), connections);
  DumpOnFailure();
}

// An IPv6 address in brackets is connected to (here the proxy on ::1), and a path that
// starts with digits is no part of the port.
TEST_P(RtClientSetup, EndpointUrlsWithAnIPv6AddressOrADigitPathAreReadRight) {
  dztest::UaFaultProxy proxy6;
  ASSERT_TRUE(proxy6.Start(s_server->Port(), 0, true));
  for (const bool ipv6 : {true, false}) {
    Again();
    const dztest::UaFaultProxy& through = ipv6 ? proxy6 : proxy;
    m_url = ipv6 ? proxy6.Url(Path()) : proxy.Url("/9" + Path());
    SCOPED_TRACE(m_url);
    const uint32_t connections = through.Connections();
    CreateClient();
    const uint32_t v = Node("Scalar.Int32", 4);
    EXPECT_TRUE(Until([&] { return Operating(); })) << "state " << RtClientProbe::CycleState(client);
    EXPECT_TRUE(Reads(v, Raw<int32_t>(-123456789)));
    EXPECT_TRUE(Lines({"refused"}).empty());
    EXPECT_GT(through.Connections(), connections);
    DumpOnFailure();
  }
}

// A security policy number that the client does not know is refused with one line,
// whatever the login and the security mode and however often the client tries again;
// nothing is connected (with an anonymous login and mode None as well, where policy
// None would otherwise be asked for in its place).
TEST_P(RtClientSetup, UnknownSecurityPolicyIsRefusedWithOneLine) {
  struct Case {
    const char* what;
    std::vector<mxrt::ParamSpec> login;
  };
  const Case cases[] = {
      {"user name, mode None",
       {{0, OpcUaRtClientPid::UserTokenType, U32(1)},
        {0, OpcUaRtClientPid::UserName, Text(dztest::UaTestServer::kUser)},
        {0, OpcUaRtClientPid::Password, Text(dztest::UaTestServer::kPassword)}}},
      {"anonymous, mode None", {}},
      {"anonymous, mode SignAndEncrypt", {{0, OpcUaRtClientPid::SecurityMode, U32(3)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Again();
    std::vector<mxrt::ParamSpec> p = c.login;
    p.push_back({0, OpcUaRtClientPid::SecurityPolicy, U32(9)});
    p.push_back({0, OpcUaRtClientPid::ConnectRetry, U32(200)});
    CreateClient(p);
    Node("Scalar.Int32", 4);
    EXPECT_TRUE(Until([&] { return RtClientProbe::Statistics(client)[OpcUaCnt::ConnectFailures] >= 5; }, 10000));
    EXPECT_EQ(Lines({"RtClient", "security policy 9 refused"}).size(), 1u);
    EXPECT_EQ(proxy.Connections(), 0u);
    EXPECT_EQ(RtClientProbe::CycleState(client), OpcUaRtCycle::Connect);
    DumpOnFailure();
  }
  // A known policy with an anonymous login and mode None is connected under policy None.
  Again();
  CreateClient({{0, OpcUaRtClientPid::SecurityPolicy, U32(2)}});
  const uint32_t v = Node("Scalar.Int32", 4);
  EXPECT_TRUE(Until([&] { return Operating(); })) << "state " << RtClientProbe::CycleState(client);
  EXPECT_TRUE(Reads(v, Raw<int32_t>(-123456789)));
  EXPECT_TRUE(Lines({"refused"}).empty());
  DumpOnFailure();
}

// The server acknowledges buffers of 8 KB (the least UA TCP allows), and the user name
// makes the ActivateSession request larger than that: it cannot be sent. The attempt
// does not wait for it for ever: it ends after the service time-out with one line that
// says which request could not be sent, and the client tries again.
TEST_P(RtClientSetup, AHandshakeRequestThatCannotBeSentEndsTheAttemptWithALine) {
  proxy.SetServerHook([](std::string m) -> std::vector<std::string> {
    if (m.size() >= 28 && std::memcmp(m.data(), "ACK", 3) == 0) {
      const uint32_t size = 8192;
      std::memcpy(&m[12], &size, 4);
      std::memcpy(&m[20], &size, 4);
    }
    return {m};
  });
  CreateClient({{0, OpcUaRtClientPid::UserTokenType, U32(1)},
                {0, OpcUaRtClientPid::UserName, Text(std::string(9000, 'u'))},
                {0, OpcUaRtClientPid::Password, Text(dztest::UaTestServer::kPassword)},
                {0, OpcUaRtClientPid::ServiceTimeout, U32(5000)},
                {0, OpcUaRtClientPid::ConnectRetry, U32(500)}});
  Node("Scalar.Int32", 4);
  const std::vector<std::string> line = {"RtClient", "connecting to " + proxy.Url(Path()) + " failed",
                                         "the ActivateSession request could not be sent"};
  ASSERT_TRUE(Until([&] { return !Lines({line[0], line[1], line[2]}).empty(); }, 12000));
  EXPECT_TRUE(Until([&] { return proxy.Hellos() >= 2; }, 5000));
  EXPECT_EQ(Lines({line[0], line[1], line[2]}).size(), 1u);
  EXPECT_FALSE(Operating());
  DumpOnFailure();
}

INSTANTIATE_TEST_SUITE_P(Servers, RtClientSetup, ::testing::Values(ServerKind::NodeOpcua, ServerKind::Open62541),
                         ServerName);

}  // namespace
}  // namespace rtserver
