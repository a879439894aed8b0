// How long the own client waits for a server, through the fault proxy against both
// servers: a server slower than the read interval is operated, a Publish held until
// the subscription's keep-alive keeps its session, writes answered within the service
// time-out are not counted as failures.
#include "rt_client_fault_fixture.h"
#include "rt_client_probe.h"
#include "rt_session_probe.h"

namespace rtserver {
namespace {

class RtClientSupervision : public RtClientFaults {};

// Every answer 1.5 s late, reads every 200 ms (the default project's interval), the
// service time-out at its default of 10 s: the client connects, operates, reads and
// keeps its connection. The read interval says how often to read, not how long the
// server may take.
TEST_P(RtClientSupervision, ServerSlowerThanTheReadIntervalIsOperated) {
  proxy.SetFault(Fault::Delay, 1500);
  CreateClient({{0, OpcUaRtClientPid::ReadInterval, U32(200)}, {0, OpcUaRtClientPid::ConnectRetry, U32(1000)}});
  const uint32_t v = Node("Scalar.Int32", 4);
  ASSERT_TRUE(Until([&] { return Operating(); }, 30000)) << "state " << RtClientProbe::CycleState(client);
  ASSERT_TRUE(Reads(v, Raw<int32_t>(-123456789), 10000));
  const uint32_t values = RtClientProbe::Statistics(client)[OpcUaCnt::ReadListOk];
  EXPECT_TRUE(Holds([&] { return ConnectedBit() && Operating(); }, 5000))
      << "state " << RtClientProbe::CycleState(client);
  EXPECT_GE(RtClientProbe::Statistics(client)[OpcUaCnt::ReadListOk], values + 2);
  EXPECT_EQ(RtClientProbe::Statistics(client)[OpcUaCnt::ReadListFailures], 0u);
  EXPECT_TRUE(Lines({"lost"}).empty());
  EXPECT_EQ(proxy.Hellos(), 1u);
  DumpOnFailure();
}

// A subscription on a value that does not change, with a keep-alive of 3 s (1000 ms x
// 3) and a service time-out of 2 s: the server rightly holds each Publish until the
// keep-alive is due, and its answer comes 1.5 s later still. The Publish is
// supervised by the keep-alive period plus the service time-out (and asks the server
// for that much with its TimeoutHint), so the session stays, the connected bit holds
// and the keep-alive answers keep arriving.
TEST_P(RtClientSupervision, QuietSubscriptionKeepsItsSession) {
  Bytes mode = {2};
  for (uint32_t v : {1000u, 30u, 3u}) Put32(mode, v);
  mode.insert(mode.end(), {0, 0, 1, 0});
  CreateClient({{0, OpcUaRtClientPid::Mode, mode}, {0, OpcUaRtClientPid::ServiceTimeout, U32(2000)}});
  const uint32_t fixed = Node("Scalar.Int32", 4);
  ASSERT_TRUE(Until([&] { return Operating(); })) << "state " << RtClientProbe::CycleState(client);
  ASSERT_TRUE(Reads(fixed, Raw<int32_t>(-123456789)));
  proxy.SetFault(Fault::Delay, 1500);
  auto* session = static_cast<COpcUaRtSession*>(RtClientProbe::Session(client));
  const uint32_t channel = RtSessionProbe::SecureChannelId(session);
  // Four keep-alive periods with their late answers.
  EXPECT_TRUE(Holds([&] { return ConnectedBit() && Operating(); }, 13000))
      << "state " << RtClientProbe::CycleState(client);
  EXPECT_EQ(RtSessionProbe::SecureChannelId(session), channel);
  EXPECT_NE(RtClientProbe::KeepAliveCountdown(client), 0u);
  EXPECT_TRUE(Lines({"lost"}).empty());
  EXPECT_TRUE(DeviceLines({"reset Connection"}).empty());
  EXPECT_EQ(proxy.Hellos(), 1u);
  DumpOnFailure();
}

// Writes every 200 ms to a server that answers 900 ms late, well inside the service
// time-out: every write is confirmed, none counted or logged as failed.
TEST_P(RtClientSupervision, WritesAnsweredWithinTheServiceTimeoutSucceed) {
  CreateClient({{0, OpcUaRtClientPid::WriteInterval, U32(200)}, {0, OpcUaRtClientPid::ReadInterval, U32(1000)}});
  const uint32_t a = Node("Scalar.Int32", 4, true);
  const uint32_t b = Node("Scalar.UInt32", 4, true);
  ASSERT_TRUE(Until([&] { return Operating(); }));
  proxy.SetFault(Fault::Delay, 900);
  int32_t step = 1000;
  Until(
      [&] {
        ++step;
        SetOut(a, Raw<int32_t>(step));
        SetOut(b, Raw<uint32_t>(uint32_t(step)));
        parent->Output()[0] = 0x04;
        return false;
      },
      5000);
  EXPECT_TRUE(Until(
      [&] { return RtClientProbe::PendingWrites(client) == 0 && RtClientProbe::QueuedWrites(client) == 0; }, 5000));
  EXPECT_GE(RtClientProbe::Statistics(client)[OpcUaCnt::WriteListOk], 6u);
  EXPECT_EQ(RtClientProbe::Statistics(client)[OpcUaCnt::WriteListFailures], 0u);
  EXPECT_TRUE(DeviceLines({"WriteList failed"}).empty());
  EXPECT_TRUE(Reads(a, Raw<int32_t>(step), 10000));
  EXPECT_TRUE(ConnectedBit());
  DumpOnFailure();
}

INSTANTIATE_TEST_SUITE_P(Servers, RtClientSupervision,
                         ::testing::Values(ServerKind::NodeOpcua, ServerKind::Open62541), ServerName);

}  // namespace
}  // namespace rtserver
