// What the own client makes of lost writes, failures and spoiled answers, through the
// fault proxy against both servers: a write cut by a lost connection is written after
// the reconnect, a connection event is one line, an ERR keeps its code whatever its
// reason's length, a mistyped endpoint URL is said, an answer in more chunks than
// agreed ends its request only, a revised lifetime is said only when the server
// grants another than asked, a revised publishing interval that is no number of
// milliseconds is refused and so is a server certificate that does not parse.
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

#include "rt_client_fault_fixture.h"
#include "rt_client_probe.h"

namespace rtserver {
namespace {

class RtClientFaultData : public RtClientFaults {
 protected:
  // A fresh client on url, tried again every 200 ms, for ms milliseconds.
  void RunOnUrl(const std::string& url, int ms) {
    Again();
    m_url = url;
    CreateClient({{0, OpcUaRtClientPid::ConnectRetry, U32(200)}});
    Node("Scalar.Int32", 4);
    RunFor(ms);
  }
};

constexpr uint32_t kWriteRequest = WriteRequest::kBinaryEncodingId;

// The connection is cut at the moment the client sends a WriteRequest: it never
// reaches the server. The node's write status says so until the client has
// reconnected and written the node's newest value, which the server then holds.
// (Scalar.UInt32: the other tests here read Scalar.Int32's own value.)
TEST_P(RtClientFaultData, WriteCutByALostConnectionIsWrittenAfterTheReconnect) {
  CreateClient({{0, OpcUaRtClientPid::ConnectRetry, U32(500)}});
  const uint32_t v = StatusNode("Scalar.UInt32", 4, true);
  ASSERT_TRUE(Until([&] { return Operating(); }));
  SetOut(v + 4, Raw<uint32_t>(1111));
  parent->Output()[0] = 0x04;
  ASSERT_TRUE(Reads(v + 12, Raw<uint32_t>(1111)));
  ASSERT_TRUE(Until([&] { return RtClientProbe::PendingWrites(client) == 0; }));
  // The hook runs on the proxy's thread, also while the test ends: it owns its flag.
  auto cut = std::make_shared<std::atomic<bool>>(false);
  proxy.SetClientHook([cut](const std::string& m) {
    if (*cut || uaedit::EncodingId(m) != kWriteRequest) return false;
    return *cut = true;
  });
  SetOut(v + 4, Raw<uint32_t>(4242));
  bool said = false;  // the write status showed that the write is not confirmed
  ASSERT_TRUE(Until([&] {
    uint32_t status = 0;
    std::memcpy(&status, Out(v), 4);
    said = said || (status & 0x80000000u) != 0;
    return In(v + 12, 4) == Raw<uint32_t>(4242);
  }, 20000)) << "state " << RtClientProbe::CycleState(client);
  EXPECT_EQ(proxy.Cuts(), 1u);
  EXPECT_TRUE(said);
  // Confirmed: the write status is good again.
  EXPECT_TRUE(Until([&] { return std::memcmp(Out(v), "\0\0\0\0", 4) == 0; }, 5000));
  EXPECT_EQ(Lines({"RtClient", "lost"}).size(), 1u);
  DumpOnFailure();
}

// 22 nodes and a node the server does not know, in one read list: the server's
// status of that node is logged once; when the server falls silent, the lost
// connection is one line in the runtime log and one line with the count of its nodes
// in the device's log, not one line per node.
TEST_P(RtClientFaultData, AConnectionEventIsOneLineWithTheCountOfItsNodes) {
  CreateClient({{0, OpcUaRtClientPid::ServiceTimeout, U32(1000)}, {0, OpcUaRtClientPid::NodesPerList, U32(100)}});
  static const char* kNames[] = {"Boolean", "SByte", "Byte", "Int16", "UInt16", "Int32",
                                 "UInt32",  "Int64", "UInt64", "Float", "Double"};
  for (int i = 0; i < 22; ++i) NamedNode("N" + std::to_string(i), std::string("Scalar.") + kNames[i % 11], 8);
  Node("Scalar.NotThere", 4);
  ASSERT_TRUE(Until([&] { return Operating(); }));
  RunFor(1000);
  EXPECT_EQ(DeviceLines({"ReadList failed on Node: \"Scalar.NotThere\""}).size(), 1u);
  proxy.SetFault(Fault::Silent);
  ASSERT_TRUE(Until([&] { return !ConnectedBit(); }, 6000));
  RunFor(500);
  EXPECT_EQ(Lines({"RtClient", proxy.Url(), "lost"}).size(), 1u);
  const auto events = DeviceLines({"Nodes not read"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(": 23 Nodes not read, 0 Node writes to repeat !"), std::string::npos) << events[0];
  EXPECT_EQ(DeviceLines({"ReadList failed on Node"}).size(), 1u);
  DumpOnFailure();
}

// UA TCP lets an ERR carry up to 4096 bytes of reason: the server's code is what the
// client reports, not a decoding error, also when a longer reason is refused.
TEST_P(RtClientFaultData, ErrorWithALongReasonKeepsTheServersCode) {
  for (const size_t length : {size_t(4000), size_t(4097), size_t(60000)}) {
    SCOPED_TRACE(length);
    Again();
    proxy.SetErrorReason(std::string(length, 'r'));
    proxy.SetFault(Fault::Error);
    CreateClient({{0, OpcUaRtClientPid::ConnectRetry, U32(200)}});
    Node("Scalar.Int32", 4);
    EXPECT_TRUE(Until([&] { return !Lines({"RtClient", proxy.Url(), "0x80830000"}).empty(); }, 10000));
    EXPECT_TRUE(Lines({"0x80070000"}).empty());
    EXPECT_FALSE(Operating());
    DumpOnFailure();
  }
}

// An endpoint URL without a port, or with a port past 16 bits (which would have been
// cut to the proxy's port), is refused with one line naming it; nothing connects.
TEST_P(RtClientFaultData, MistypedEndpointUrlIsRefusedWithOneLine) {
  const std::string path = EndpointUrl().substr(EndpointUrl().find('/', 10) == std::string::npos
                                                    ? EndpointUrl().size()
                                                    : EndpointUrl().find('/', 10));
  struct Case {
    std::string url;
    const char* why;
  };
  const Case cases[] = {
      {"opc.tcp://127.0.0.1:" + path, "no port"},
      {"opc.tcp://127.0.0.1:" + std::to_string(proxy.Port() + 65536u) + path, "port above 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    RunOnUrl(c.url, 2000);
    const auto lines = Lines({"RtClient", "endpoint URL \"" + c.url + "\" refused: " + c.why});
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(proxy.Connections(), 0u);
    EXPECT_EQ(RtClientProbe::CycleState(client), OpcUaRtCycle::Connect);
    DumpOnFailure();
  }
}

// A user name and password in the URL are refused with a line that says where they
// belong and never shows them (not in that line, nor in any other); a host in brackets
// that is no IPv6 address, a host name with a byte no host name has and a host name
// longer than any the TCP object takes (4 KiB, refused before with a code alone) are
// refused with their reason before any look-up or connection. Each refusal is one line.
TEST_P(RtClientFaultData, EndpointUrlWithAPasswordOrNoHostIsRefusedWithoutShowingIt) {
  const std::string port = std::to_string(proxy.Port());
  const std::string path = EndpointUrl().substr(EndpointUrl().find('/', 10) == std::string::npos
                                                    ? EndpointUrl().size()
                                                    : EndpointUrl().find('/', 10));
  const std::string secret = dztest::UaTestServer::kPassword;
  const std::string login = std::string(dztest::UaTestServer::kUser) + ":" + secret;
  const std::string inParameters = "a user name and password belong in the user name and password parameters "
                                   "(0x3130010, 0x3130011), not in the URL";
  const std::string noIpv6 = "the host in brackets is no IPv6 address";
  struct Case {
    std::string url;
    std::string shown;
    std::string why;
  };
  const Case cases[] = {
      {"opc.tcp://" + login + "@127.0.0.1:" + port + path, "opc.tcp://***@127.0.0.1:" + port + path, inParameters},
      {"opc.tcp://" + secret + "@127.0.0.1:" + port + path, "opc.tcp://***@127.0.0.1:" + port + path, inParameters},
      {"opc.tcp://" + login + "@[::1]:" + port, "opc.tcp://***@[::1]:" + port, inParameters},
      {"opc.tcp://[zz]:" + port + path, "opc.tcp://[zz]:" + port + path, noIpv6},
      {"opc.tcp://[127.0.0.1]:" + port + path, "opc.tcp://[127.0.0.1]:" + port + path, noIpv6},
      {"opc.tcp://[1]:" + port + path, "opc.tcp://[1]:" + port + path, noIpv6},
      {"opc.tcp://127.0.0.1 :" + port + path, "opc.tcp://127.0.0.1 :" + port + path,
       "the host name holds ' ', which no host name holds"},
      {"opc.tcp://local[host]:" + port + path, "opc.tcp://local[host]:" + port + path,
       "the host name holds '[', which no host name holds"},
      {"opc.tcp://127.0.0.1\x01:" + port + path, "opc.tcp://127.0.0.1?:" + port + path,
       "the host name holds the byte 0x01, which no host name holds"},
      // The line shows the first 154 characters of the URL and the mark of its cut.
      {"opc.tcp://" + std::string(4080, 'h') + ":" + port + path, "opc.tcp://" + std::string(144, 'h') + "[cut]",
       "the host is longer than 255 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    RunOnUrl(c.url, 1000);
    EXPECT_EQ(Lines({"RtClient", "endpoint URL \"" + c.shown + "\" refused: " + c.why}).size(), 1u);
    EXPECT_TRUE(Lines({secret}).empty());
    EXPECT_TRUE(DeviceLines({secret}).empty());
    EXPECT_TRUE(Lines({"host name not found"}).empty());
    EXPECT_TRUE(Lines({"look-up"}).empty());
    EXPECT_EQ(proxy.Connections(), 0u);
    EXPECT_EQ(RtClientProbe::CycleState(client), OpcUaRtCycle::Connect);
    DumpOnFailure();
  }
}

// The namespace table parameter at its bound (65536 entries, one allocation) does not
// disturb the client's work.
TEST_P(RtClientFaultData, NamespaceTableAtItsBoundAndTheClientOperates) {
  Bytes table = U32(65536);
  table.resize(4 + 4 * 65536, 0);
  CreateClient({{0, OpcUaRtClientPid::NamespaceTable, table}});
  const uint32_t v = Node("Scalar.Int32", 4);
  ASSERT_TRUE(Until([&] { return Operating(); }));
  EXPECT_TRUE(Reads(v, Raw<int32_t>(-123456789)));
  EXPECT_EQ(RtClientProbe::NamespaceTableCount(client), 65536u);
  DumpOnFailure();
}

// An answer in two chunks where one was agreed (HEL: MaxChunkCount 1) cannot be taken
// whole: its request ends, a line says it came in chunks, no line names the small node
// too large, and the channel goes on: the next read of the node is answered on the
// same connection.
TEST_P(RtClientFaultData, AnswerInTwoChunksEndsItsRequestOnly) {
  CreateClient();
  const uint32_t v = Node("Scalar.Int32", 4);
  ASSERT_TRUE(Until([&] { return Operating(); }));
  ASSERT_TRUE(Reads(v, Raw<int32_t>(-123456789)));
  auto split = std::make_shared<std::atomic<bool>>(false);
  proxy.SetServerHook([split](std::string m) -> std::vector<std::string> {
    if (*split || uaedit::EncodingId(m) != ReadResponse::kBinaryEncodingId) return {m};
    *split = true;
    return uaedit::SplitInTwoChunks(m);
  });
  EXPECT_TRUE(Until([&] { return !Lines({"RtClient", "came in 2 chunks, this client takes 1"}).empty(); }, 5000));
  std::memset(parent->Input() + v, 0, 4);
  EXPECT_TRUE(Reads(v, Raw<int32_t>(-123456789)));
  EXPECT_TRUE(DeviceLines({"its value alone is larger"}).empty());
  EXPECT_EQ(DeviceLines({"1 Nodes not read"}).size(), 1u);
  EXPECT_TRUE(Lines({"lost"}).empty());
  EXPECT_EQ(proxy.Hellos(), 1u);
  EXPECT_TRUE(Operating());
  DumpOnFailure();
}

// One answer padded past the receive buffer drops the connection. Only its own node's
// answer was too large; the other lists in flight lost their connection and are said
// as not read, and every node is read again after the reconnection.
TEST_P(RtClientFaultData, AnAnswerPaddedPastTheReceiveBufferNamesOnlyItsNode) {
  CreateClient({{0, OpcUaRtClientPid::NodesPerList, U32(1)}, {0, OpcUaRtClientPid::ConnectRetry, U32(200)}});
  std::vector<uint32_t> nodes;
  for (int i = 0; i < 10; ++i) nodes.push_back(NamedNode("N" + std::to_string(i), "Scalar.Int32", 4));
  ASSERT_TRUE(Until([&] { return Operating(); }));
  for (uint32_t v : nodes) ASSERT_TRUE(Reads(v, Raw<int32_t>(-123456789)));
  auto padded = std::make_shared<std::atomic<bool>>(false);
  proxy.SetServerHook([padded](std::string m) -> std::vector<std::string> {
    if (*padded || uaedit::EncodingId(m) != ReadResponse::kBinaryEncodingId) return {m};
    uint32_t handle = 0;
    std::string copy = m;
    uaedit::Edit<ReadResponse>(&copy, [&](ReadResponse& r) { handle = r.ResponseHeader.RequestHandle; });
    if (handle < OpcUaRtReq::ReadListFirst || handle > OpcUaRtReq::ReadListLast) return {m};
    *padded = true;
    m.resize(kOpcUaRtReceiveBufferSize + 1000, '\0');
    const uint32_t size = uint32_t(m.size());
    std::memcpy(&m[4], &size, 4);
    return {m};
  });
  ASSERT_TRUE(Until([&] { return !Lines({"RtClient", "lost"}).empty(); }, 5000));
  for (uint32_t v : nodes) std::memset(parent->Input() + v, 0, 4);
  for (uint32_t v : nodes) EXPECT_TRUE(Reads(v, Raw<int32_t>(-123456789)));
  EXPECT_LE(DeviceLines({"its value alone is larger"}).size(), 1u);
  EXPECT_EQ(Lines({"RtClient", "lost"}).size(), 1u);
  DumpOnFailure();
}

// A subscription of 100 ms x 30 asks for a lifetime of 111 (one that outlives answers as
// late as the service time-out of 10 s allows), its settings given in a mode block of 18
// bytes. A server that grants what was asked revises nothing, and no line says it did;
// one that grants another lifetime is said in one line. The interval is the block's.
TEST_P(RtClientFaultData, ARevisedLifetimeIsSaidOnlyWhenTheServerGrantsAnotherThanAsked) {
  for (const uint32_t granted : {0u, 200u}) {
    SCOPED_TRACE(granted);
    Again();
    if (granted != 0)
      proxy.SetServerHook([granted](std::string m) -> std::vector<std::string> {
        uaedit::Edit<CreateSubscriptionResponse>(&m, [granted](CreateSubscriptionResponse& r) {
          r.RevisedLifetimeCount = granted;
        });
        return {m};
      });
    Bytes mode = {2};
    for (uint32_t v : {100u, 30u, 5u}) Put32(mode, v);
    mode.insert(mode.end(), {0, 0, 1, 0, 0x77});  // one byte more than the settings
    CreateClient({{0, OpcUaRtClientPid::Mode, mode}});
    Node("Dynamic.Counter", 4);
    ASSERT_TRUE(Until([&] { return Operating(); })) << "state " << RtClientProbe::CycleState(client);
    EXPECT_EQ(DeviceLines({"OPCUA:Subscription: created with ID"}).size(), 1u);
    const auto revised = DeviceLines({"RevisedLifetimeCount"});
    EXPECT_EQ(revised, granted != 0 ? std::vector<std::string>{"OPCUA:Subscription: RevisedLifetimeCount: 200"}
                                    : std::vector<std::string>{});
    EXPECT_TRUE(DeviceLines({"RevisedPublishingInterval"}).empty());
    DumpOnFailure();
  }
}

// A revised publishing interval that is no number of milliseconds this client can
// time is refused with a line (once, then counted) and the connection reset; the
// client never operates on it.
TEST_P(RtClientFaultData, RevisedPublishingIntervalThatIsNoDurationIsRefused) {
  struct Case {
    double interval;
    const char* text;
  };
  const Case cases[] = {{std::numeric_limits<double>::quiet_NaN(), "nan"}, {-1.0, "-1"}, {1e300, "1e+300"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Again();
    const double interval = c.interval;
    proxy.SetServerHook([interval](std::string m) -> std::vector<std::string> {
      uaedit::Edit<CreateSubscriptionResponse>(
          &m, [interval](CreateSubscriptionResponse& r) { r.RevisedPublishingInterval = interval; });
      return {m};
    });
    Bytes mode = {2};
    for (uint32_t v : {100u, 30u, 5u}) Put32(mode, v);
    mode.insert(mode.end(), {0, 0, 1, 0});
    CreateClient({{0, OpcUaRtClientPid::Mode, mode}, {0, OpcUaRtClientPid::ConnectRetry, U32(200)}});
    Node("Scalar.Int32", 4);
    bool operated = false;
    EXPECT_TRUE(Until([&] {
      operated = operated || Operating();
      return RtClientProbe::Statistics(client)[OpcUaCnt::Disconnects] >= 3;
    }, 20000));
    EXPECT_FALSE(operated);
    EXPECT_EQ(DeviceLines({std::string("OPCUA:Subscription: RevisedPublishingInterval ") + c.text +
                           " refused, reset Connection!"})
                  .size(),
              1u);
    DumpOnFailure();
  }
}

// A server certificate that does not parse (in the GetEndpoints answer or in the
// CreateSession answer) ends the attempt with BadCertificateInvalid: the server's key
// is unknown, and the session does not go on as if it were known.
TEST_P(RtClientFaultData, ServerCertificateThatDoesNotParseEndsTheAttempt) {
  static const uint8_t kGarbage[] = {0x30, 0x82, 0x01, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02};
  for (const bool inSession : {false, true}) {
    SCOPED_TRACE(inSession ? "CreateSession" : "GetEndpoints");
    Again();
    proxy.SetServerHook([inSession](std::string m) -> std::vector<std::string> {
      if (inSession) {
        uaedit::Edit<CreateSessionResponse>(&m, [](CreateSessionResponse& r) {
          EXPECT_EQ(r.ServerCertificate.Assign(kGarbage, sizeof kGarbage), MX_OK);
        });
      } else {
        uaedit::Edit<GetEndpointsResponse>(&m, [](GetEndpointsResponse& r) {
          for (int32_t i = 0; i < r.Endpoints.Count(); ++i)
            EXPECT_EQ(r.Endpoints[uint32_t(i)].ServerCertificate.Assign(kGarbage, sizeof kGarbage), MX_OK);
        });
      }
      return {m};
    });
    CreateClient({{0, OpcUaRtClientPid::ConnectRetry, U32(200)}});
    Node("Scalar.Int32", 4);
    EXPECT_TRUE(Until(
        [&] { return !Lines({"RtClient", proxy.Url(), "0x80120000", "server certificate does not parse"}).empty(); },
        10000));
    RunFor(1000);
    EXPECT_FALSE(Operating());
    EXPECT_TRUE(Lines({"RtClient", "connected to"}).empty());
    DumpOnFailure();
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, RtClientFaultData, ::testing::Values(ServerKind::NodeOpcua, ServerKind::Open62541),
                         ServerName);

}  // namespace
}  // namespace rtserver
