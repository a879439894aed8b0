// The own client device against a real server through a proxy that spoils the
// server's answers: a slow server is connected, a stalled handshake given the service
// time-out, a silent one noticed by the service
// time-out, one that answers every request too late dropped after three time-outs in
// a row, every change of the connection is logged once with a count for repeats, and
// an OPN answer for another channel is refused.
#include "rt_client_fault_fixture.h"
#include "rt_client_probe.h"

namespace rtserver {
namespace {

// Every answer 300 ms late and a retry interval of 1 s: the first attempt is let run
// to its end and connects; no second HEL is sent.
TEST_P(RtClientFaults, SlowServerIsConnectedByTheFirstAttempt) {
  proxy.SetFault(Fault::Delay, 300);
  CreateClient({{0, OpcUaRtClientPid::ConnectRetry, U32(1000)}});
  const uint32_t v = Node("Scalar.Int32", 4);
  EXPECT_TRUE(Until([&] { return Operating(); }, 20000)) << "state " << RtClientProbe::CycleState(client);
  EXPECT_TRUE(Reads(v, Raw<int32_t>(-123456789)));
  EXPECT_EQ(proxy.Hellos(), 1u);
  DumpOnFailure();
}

// A handshake that stalls is given the service time-out (here 6 s), not the retry
// interval nor a limit of 5 s, before the next attempt.
TEST_P(RtClientFaults, StalledHandshakeEndsAfterTheServiceTimeoutThenRetries) {
  proxy.SetFault(Fault::StallMidMessage);
  CreateClient({{0, OpcUaRtClientPid::ConnectRetry, U32(1000)}, {0, OpcUaRtClientPid::ServiceTimeout, U32(6000)}});
  Node("Scalar.Int32", 4);
  RunFor(5500);
  EXPECT_EQ(proxy.Hellos(), 1u);  // five retry intervals: still the first attempt
  proxy.SetFault(Fault::None);
  EXPECT_TRUE(Until([&] { return Operating(); }, 15000)) << "state " << RtClientProbe::CycleState(client);
  EXPECT_EQ(proxy.Hellos(), 2u);
  EXPECT_EQ(Lines({"RtClient", proxy.Url()}).empty(), false);
  DumpOnFailure();
}

// The server stops answering mid-session: the status word drops the connected bit
// once a request has gone unanswered for its supervision (the service time-out, here
// 1 s, plus the session's margin), not sooner, and within a cycle of that; once it
// answers again the client reconnects and reads.
TEST_P(RtClientFaults, SilentServerIsNoticedByTheServiceTimeout) {
  CreateClient({{0, OpcUaRtClientPid::ServiceTimeout, U32(1000)}});
  const uint32_t v = Node("Scalar.Int32", 4);
  ASSERT_TRUE(Until([&] { return Operating(); }));
  ASSERT_TRUE(Reads(v, Raw<int32_t>(-123456789)));
  proxy.SetFault(Fault::Silent);
  const auto silent = std::chrono::steady_clock::now();
  // Reads every 50 ms: the read interval says how often to read, not how long the
  // server may take.
  EXPECT_TRUE(Until([&] { return !ConnectedBit(); }, 6000));
  EXPECT_GE(std::chrono::steady_clock::now() - silent, std::chrono::milliseconds(1900));
  EXPECT_EQ(Lines({"RtClient", proxy.Url(), "lost"}).size(), 1u);
  proxy.SetFault(Fault::None);
  std::memset(parent->Input() + v, 0, 4);
  EXPECT_TRUE(Until([&] { return Operating(); }, 15000)) << "state " << RtClientProbe::CycleState(client);
  EXPECT_TRUE(Reads(v, Raw<int32_t>(-123456789)));
  EXPECT_TRUE(Until([&] { return !Lines({"RtClient", proxy.Url(), "connected"}).empty(); }, 1000));
  DumpOnFailure();
}

// A server that still sends, but answers every request after its time-out: after
// three time-outs in a row the channel is dropped (the status word says so) and a
// new one is opened once the server keeps time again. Writes of three nodes keep
// requests going out every few cycles; answers 700 ms late are in time (service
// time-out 1 s + 1 s), answers 2500 ms late are not, and the answers still on their
// way when the delay grows arrive within the first late requests' time-outs, so the
// server is not silent for a whole time-out before the third time-out in a row.
TEST_P(RtClientFaults, RequestsTimingOutInARowDropTheChannelAndItReconnects) {
  CreateClient({{0, OpcUaRtClientPid::ReadInterval, U32(5000)},
                {0, OpcUaRtClientPid::WriteInterval, U32(50)},
                {0, OpcUaRtClientPid::ServiceTimeout, U32(1000)}});
  const uint32_t nodes[] = {Node("Scalar.Int32", 4, true), Node("Scalar.UInt32", 4, true),
                            Node("Scalar.Int16", 2, true)};
  ASSERT_TRUE(Until([&] { return Operating(); }));
  uint16_t step = 0;
  auto writing = [&] {
    ++step;
    for (uint32_t at : nodes) SetOut(at, Raw<uint16_t>(step));
    parent->Output()[0] = 0x04;
  };
  proxy.SetFault(Fault::Delay, 700);
  Until([&] { return writing(), false; }, 2500);
  ASSERT_TRUE(Operating());
  ASSERT_TRUE(ConnectedBit());
  const uint32_t failed = RtClientProbe::Statistics(client)[OpcUaCnt::WriteListFailures];
  const uint32_t connects = RtClientProbe::Statistics(client)[OpcUaCnt::Connects];
  proxy.SetFault(Fault::Delay, 2500);
  const auto late = std::chrono::steady_clock::now();
  EXPECT_TRUE(Until([&] { return writing(), !ConnectedBit(); }, 6000));
  // Three time-outs about 2 s after the first late request, well before the first
  // late answer could have been taken for silence.
  EXPECT_LT(std::chrono::steady_clock::now() - late, std::chrono::milliseconds(3500));
  EXPECT_GE(RtClientProbe::Statistics(client)[OpcUaCnt::WriteListFailures], failed + 3);
  EXPECT_EQ(Lines({"RtClient", proxy.Url(), "lost"}).size(), 1u);
  proxy.SetFault(Fault::None);
  EXPECT_TRUE(Until([&] { return writing(), Operating(); }, 15000)) << "state " << RtClientProbe::CycleState(client);
  EXPECT_GT(RtClientProbe::Statistics(client)[OpcUaCnt::Connects], connects);
  const uint32_t ok = RtClientProbe::Statistics(client)[OpcUaCnt::WriteListOk];
  EXPECT_TRUE(Until([&] { return writing(), RtClientProbe::Statistics(client)[OpcUaCnt::WriteListOk] > ok; }, 5000));
  DumpOnFailure();
}

// Each spoiled handshake: the client keeps trying and stays up; the failure is logged
// with the device name, the URL and the status text once, not once per attempt.
TEST_P(RtClientFaults, RepeatedConnectFailuresAreLoggedOnceWithWhatAndWhy) {
  struct Case {
    Fault fault;
    const char* why;  // part of the status text
  };
  const Case cases[] = {
      {Fault::CloseAfterAck, "closed"},
      {Fault::Garbage, "0x807E0000"},
      {Fault::Error, "0x80830000"},
  };
  CreateClient({{0, OpcUaRtClientPid::ConnectRetry, U32(200)}});
  Node("Scalar.Int32", 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    proxy.SetFault(c.fault);
    const uint32_t hellos = proxy.Hellos();
    ASSERT_TRUE(Until([&] { return proxy.Hellos() >= hellos + 5; }, 15000)) << proxy.Hellos();
    EXPECT_EQ(Lines({"RtClient", proxy.Url(), c.why}).size(), 1u);
    EXPECT_FALSE(Operating());
  }
  DumpOnFailure();
}

// A wrong password is named as such.
TEST_P(RtClientFaults, WrongPasswordIsSaid) {
  CreateClient({{0, OpcUaRtClientPid::UserTokenType, U32(1)},
                {0, OpcUaRtClientPid::UserName, Text(dztest::UaTestServer::kUser)},
                {0, OpcUaRtClientPid::Password, Text("not-the-password")},
                {0, OpcUaRtClientPid::ConnectRetry, U32(200)}});
  Node("Scalar.Int32", 4);
  EXPECT_TRUE(Until([&] { return !Lines({"RtClient", proxy.Url(), "user name or password"}).empty(); }, 10000));
  RunFor(1000);
  EXPECT_EQ(Lines({"user name or password"}).size(), 1u);
  EXPECT_FALSE(Operating());
  DumpOnFailure();
}

// An OPN answer whose header names another channel than its security token is
// refused; nothing is sent on that channel.
TEST_P(RtClientFaults, OpenAnswerForAnotherChannelIsRefused) {
  proxy.SetFault(Fault::WrongChannelId);
  CreateClient({{0, OpcUaRtClientPid::ConnectRetry, U32(500)}});
  Node("Scalar.Int32", 4);
  ASSERT_TRUE(Until([&] { return !Lines({"RtClient", proxy.Url(), "0x80220000"}).empty(); }, 10000));
  EXPECT_FALSE(Operating());
  EXPECT_EQ(proxy.ClientMessages("MSG"), 0u);
  DumpOnFailure();
}

INSTANTIATE_TEST_SUITE_P(Servers, RtClientFaults, ::testing::Values(ServerKind::NodeOpcua, ServerKind::Open62541),
                         ServerName);

}  // namespace
}  // namespace rtserver
