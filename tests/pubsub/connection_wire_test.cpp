// Connections created by a configuration, on the wire over loopback: a multicast
// subscriber joins its group on the adapter and leaves it on stop; secured messages
// captured and sent again never reach the image; a port held by another socket fails
// only the subscriber that would read it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "connection_wire_fixture.h"
#include "mosquitto_broker.h"
#include "pubsub/opcua_security_group.h"
#include "peer_process.h"
#include "required_tool.h"
#include "uadp_test_support.h"

namespace pstest {
namespace {

// Is the group joined on the loopback interface (the kernel's membership list)?
bool JoinedOnLoopback(uint32_t group) {
  std::ifstream in("/proc/net/igmp");
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X", group & 0xFF, (group >> 8) & 0xFF, (group >> 16) & 0xFF,
                group >> 24);
  std::string line;
  bool lo = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '\t') lo = line.find(" lo ") != std::string::npos || line.find("\tlo") != std::string::npos;
    else if (lo && line.find(hex) != std::string::npos) return true;
  }
  return false;
}

TEST_F(ConnectionWire, MulticastSubscriberJoinsItsGroupOnLoopbackAndLeavesOnStop) {
  StartDevice();
  const uint32_t group = TestGroup();
  ASSERT_FALSE(JoinedOnLoopback(group));
  Start(WireConfig("opc.udp://" + Dotted(group) + ":" + std::to_string(port)));
  ASSERT_TRUE(CycleUntil([&] { return BothOperational(); })) << ::testing::PrintToString(Log());
  auto* sub = static_cast<COpcUaSubscriber*>(Connection(OpcUaPsKind::Subscriber));
  EXPECT_EQ(sub->JoinedGroup(), group);
  EXPECT_TRUE(JoinedOnLoopback(group));
  // Values reach the subscriber through the group only.
  SetDint(Connection(OpcUaPsKind::Publisher), 8, -77);
  EXPECT_TRUE(CycleUntil([&] { return ImageDint(sub, 24) == -77; })) << ::testing::PrintToString(Log());
  EXPECT_GT(sub->Counters().received, 0u);

  ASSERT_EQ(sub->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0), MX_OK);
  EXPECT_EQ(sub->JoinedGroup(), 0u);
  EXPECT_FALSE(JoinedOnLoopback(group));
}

TEST_F(ConnectionWire, SecuredMessagesSentAgainNeverReachTheImage) {
  StartDevice();
  const uint32_t group = TestGroup() + 1;
  const std::string address = Dotted(group);
  // A listener on the group sees what the publisher sends, as any host on the segment would.
  uadptest::UdpSocket capture, attacker;
  ASSERT_TRUE(capture.Bind(port, address.c_str()));
  ASSERT_TRUE(attacker.Open(true));
  // A long publishing interval: nothing new is published while the replays arrive.
  Start(WireConfig("opc.udp://" + address + ":" + std::to_string(port),
                   R"(, "securityMode": 3, "securityGroupId": "SG1")", 1000));
  ASSERT_EQ(Result(Write(OpcUaPsGroup::SecurityKeys, 0, GroupKeys())), 0u);
  ASSERT_TRUE(CycleUntil([&] { return BothOperational(); })) << ::testing::PrintToString(Log());
  COpcUaPubSubConnection* pub = Connection(OpcUaPsKind::Publisher);
  COpcUaPubSubConnection* sub = Connection(OpcUaPsKind::Subscriber);

  std::vector<Bytes> old;
  SetDint(pub, 8, 1);
  ASSERT_TRUE(CycleUntil([&] { return ImageDint(sub, 24) == 1; }, 3000)) << ::testing::PrintToString(Log());
  for (Bytes m = capture.Receive(200); !m.empty(); m = capture.Receive(50)) old.push_back(m);
  ASSERT_FALSE(old.empty());
  SetDint(pub, 8, 2);
  ASSERT_TRUE(CycleUntil([&] { return ImageDint(sub, 24) == 2; }, 3000));
  while (!capture.Receive(50).empty()) {
  }

  const uint32_t dropped = sub->Counters().replayDropped;
  for (int round = 0; round < 20; ++round) {
    for (const Bytes& m : old) ASSERT_TRUE(attacker.SendTo(port, m.data(), m.size(), address.c_str()));
    ASSERT_TRUE(CycleUntil([&] { return sub->Counters().replayDropped - dropped == (round + 1) * old.size(); }))
        << "round " << round;
    ASSERT_EQ(ImageDint(sub, 24), 2) << "round " << round;
  }
  EXPECT_EQ(sub->Counters().replayDropped - dropped, 20 * old.size());
  // Logged at the first drop and at each doubling of the count.
  EXPECT_LE(Count("Replayed or outdated secured message dropped"), 8);
  EXPECT_GE(Count("Replayed or outdated secured message dropped"), 1);
  // Live values still arrive.
  SetDint(pub, 8, 3);
  EXPECT_TRUE(CycleUntil([&] { return ImageDint(sub, 24) == 3; }, 3000));
}

// WireConfig's groups in connections of their own: the publisher's ("Out") can be
// configured again while the subscriber ("In") runs on.
std::string SplitConfig(const std::string& url, double interval) {
  const std::string fields = TempsFields();
  const std::string security = kSecuredBySG1;
  return R"({"namespaces": ["urn:dev"], )" + TempsPublished() + R"(,
  "connections": [{"name": "Out", "publisherId": 100, "url": ")" + url + R"(",
     "writerGroups": [{"name": "WG1", "id": 1, "interval": )" + std::to_string(interval) + security + R"(,
                       "writers": [{"name": "W1", "id": 1, "dataSet": "Temps"}]}]},
    {"name": "In", "publisherId": 101, "url": ")" + url + R"(",
     "readerGroups": [{"name": "RG1")" + security + R"(, "readers": [
       {"name": "R1", "publisherId": 100, "writerGroupId": 1, "writerId": 1, "dataSet": "TempsIn", "major": 1, )" +
         fields + R"(, "targets": [{"ns": 1, "id": "Task.R1"}, {"ns": 1, "id": "Task.R2"}]}]}]}]})";
}

// A secured publisher object keeps its sequence numbers: stopped and started, it is
// taken at once by the subscriber that kept running, whose records would hold a count
// started again at 0 off for two keep-alive times (20 s here); given a new configuration
// of its writer group it goes on counting, as a listener on its group sees. Walked down
// to INIT, a connection holds no keys any more.
TEST_F(ConnectionWire, ASecuredPublisherStoppedStartedOrConfiguredAgainGoesOnCounting) {
  StartDevice();
  const std::string address = Dotted(TestGroup() + 3);
  uadptest::UdpSocket capture;
  ASSERT_TRUE(capture.Bind(port, address.c_str()));
  const std::string url = "opc.udp://" + address + ":" + std::to_string(port);
  Start(SplitConfig(url, 10));
  ASSERT_EQ(Result(Write(OpcUaPsGroup::SecurityKeys, 0, GroupKeys())), 0u);
  ASSERT_TRUE(CycleUntil([&] { return BothOperational(); })) << ::testing::PrintToString(Log());
  COpcUaPubSubConnection* pub = Connection(OpcUaPsKind::Publisher);
  COpcUaPubSubConnection* sub = Connection(OpcUaPsKind::Subscriber);
  int32_t v = 0;
  // The publisher operational again, a new value arrives within 3 s.
  auto arrives = [&] {
    if (!CycleUntil([&] { return pub->IsOperational(); }, 5000)) return false;
    SetDint(pub, 8, ++v);
    return CycleUntil([&] { return ImageDint(sub, 24) == v; }, 3000);
  };
  // The nonce sequence numbers of what the listener received since the last call.
  auto heard = [&] {
    std::vector<uint32_t> numbers;
    for (Bytes m = capture.Receive(50); !m.empty(); m = capture.Receive(10))
      numbers.push_back(uadptest::NonceSequenceNumber(m));
    return numbers;
  };
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(arrives()) << i;

  ASSERT_EQ(pub->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0), MX_OK);
  CycleUntil([] { return false; }, 20);
  ASSERT_EQ(pub->SetObjState(kMxStateOp, &rt->Server(), nullptr, 0), MX_OK);
  EXPECT_TRUE(arrives()) << "after a stop and start " << ::testing::PrintToString(Log());
  EXPECT_EQ(sub->Counters().replayDropped, 0u);

  const std::vector<uint32_t> before = heard();
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(Load(SplitConfig(url, 20)), 0u);
  EXPECT_TRUE(arrives()) << "after a new configuration " << ::testing::PrintToString(Log());
  const std::vector<uint32_t> after = heard();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), before.back() + 1);

  for (COpcUaPubSubConnection* c : {pub, sub}) {
    ASSERT_NE(c->Security().CurrentKeySet(), nullptr);
    c->AddRef();  // the object server lets it go at INIT
    EXPECT_EQ(c->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0), MX_OK);
    EXPECT_EQ(c->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0), MX_OK);
    EXPECT_EQ(c->Security().CurrentKeySet(), nullptr);
    EXPECT_EQ(c->Security().KeySetState(), kKeySetNone);
    EXPECT_EQ(c->Release(), 0u);
  }
}

// A network message that cannot be built (here: no room for any chunk of it within the
// device's maximum message size) is not sent, counted as failed and logged, its repeats
// only as a count.
TEST_F(ConnectionWire, ANetworkMessageThatCannotBeBuiltIsCountedAndLogged) {
  port = FreeLoopbackUdpPort();
  ASSERT_EQ(Create(Params({{0, PID_PubSubUdpPort, U16(FreeLoopbackUdpPort())}, {0, PID_PubSubMaxMessageSize, U32(48)}})), MX_OK);
  InstallSymbols(TaskSymbols());
  Start(WireConfig("opc.udp://127.0.0.1:" + std::to_string(port), R"(, "securityMode": 3, "securityGroupId": "SG1")"));
  ASSERT_EQ(Result(Write(OpcUaPsGroup::SecurityKeys, 0, GroupKeys())), 0u);
  ASSERT_TRUE(CycleUntil([&] { return BothOperational(); })) << ::testing::PrintToString(Log());
  COpcUaPubSubConnection* pub = Connection(OpcUaPsKind::Publisher);
  ASSERT_TRUE(CycleUntil([&] { return pub->Counters().sendFailed >= 20; }, 1000));
  const UadpCounters& c = pub->Counters();
  EXPECT_EQ(c.sent, 0u);
  EXPECT_EQ(c.notBuilt, c.sendFailed);
  EXPECT_EQ(Count("Writer group 1 - network message not built, not sent (1 so far): 0x98110705"), 1)
      << ::testing::PrintToString(Log());
  EXPECT_EQ(Count("network message not built"), 1);
}

// The policy of the security group decides the key lengths of the connections that name
// it; keys a connection refuses are answered as refused.
TEST_F(ConnectionWire, Aes256GroupFromItsSecurityGroupObjectAndRefusedKeysAnswered) {
  struct Case {
    const char* policy;  // security group object, none when null
    uint32_t aes;        // key data written
    bool accepted;
  } cases[] = {{"http://opcfoundation.org/UA/SecurityPolicy#PubSub-Aes256-CTR", 256, true},
               {"http://opcfoundation.org/UA/SecurityPolicy#PubSub-Aes256-CTR", 128, false},
               {"http://opcfoundation.org/UA/SecurityPolicy#PubSub-Aes128-CTR", 256, false},
               {"http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", 256, false},
               {nullptr, 256, true},
               {nullptr, 128, true}};
  StartDevice();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.policy != nullptr ? c.policy : "no group object") + " " + std::to_string(c.aes));
    IMxObject* group = nullptr;
    if (c.policy != nullptr) {
      const Bytes list = mxrt::BuildParamList({{0, OpcUaSgPid::Group, SecurityGroupRecord("SG1", c.policy)}});
      ASSERT_EQ(rt->Server().CreateObject(MxClsid(0x0313008F), MxIids::Object, reinterpret_cast<void**>(&group),
                                          "SG1", kDeviceId, 0, kMxStateSafeop, list.data(), uint32_t(list.size())), MX_OK);
    }
    port = FreeLoopbackUdpPort();
    Start(WireConfig("opc.udp://127.0.0.1:" + std::to_string(port), R"(, "securityMode": 3, "securityGroupId": "SG1")"));
    const uint32_t answer = Result(Write(OpcUaPsGroup::SecurityKeys, 0, GroupKeys(c.aes)));
    if (!c.accepted) {
      EXPECT_NE(answer, 0u);
      EXPECT_GE(Count("Security keys of group SG1 refused"), 1);
    } else {
      EXPECT_EQ(answer, 0u);
      ASSERT_TRUE(CycleUntil([&] { return BothOperational(); })) << ::testing::PrintToString(Log());
      COpcUaPubSubConnection* pub = Connection(OpcUaPsKind::Publisher);
      COpcUaPubSubConnection* sub = Connection(OpcUaPsKind::Subscriber);
      SetDint(pub, 8, int32_t(c.aes));
      EXPECT_TRUE(CycleUntil([&] { return ImageDint(sub, 24) == int32_t(c.aes); }, 3000))
          << ::testing::PrintToString(Log());
      EXPECT_GT(sub->Counters().decryptions, 0u);
      EXPECT_EQ(Count("no valid security keys"), 0);
    }
    // The next case starts on a new device.
    if (group != nullptr) {
      EXPECT_EQ(group->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0), MX_OK);
      EXPECT_EQ(group->Release(), 0u);
    }
    Destroy();
    DestroyProvider();
    rt->Server().ClearLog();
    StartDevice();
  }
}

// Key records are taken by the connections of their group; a record of a group that no
// connection uses is refused as unknown, with a line, as a refused key is, whatever
// the length of its group id (one longer than any group id is shown cut); bytes that
// are no record are refused with a line too.
TEST_F(ConnectionWire, KeysOfAGroupNoConnectionUsesAreRefusedAsUnknown) {
  StartDevice();
  const uint32_t unknown = LnkErr::NotFound.Number();
  EXPECT_EQ(Result(Write(OpcUaPsGroup::SecurityKeys, 0, GroupKeys())), unknown) << "no connection at all";
  Start(WireConfig("opc.udp://127.0.0.1:" + std::to_string(port), R"(, "securityMode": 3, "securityGroupId": "SG1")"));
  EXPECT_EQ(Result(Write(OpcUaPsGroup::SecurityKeys, 0,
                         dztest::PubSubKeyRecord("SG9", 1, 60000, uadptest::KeyMaterial(128, 1)))),
            unknown);
  EXPECT_EQ(Count("Security keys of unknown group SG9 refused"), 1) << ::testing::PrintToString(Log());
  const std::string longGroup(4096, 'G');
  EXPECT_EQ(Result(Write(OpcUaPsGroup::SecurityKeys, 0,
                         dztest::PubSubKeyRecord(longGroup, 1, 60000, uadptest::KeyMaterial(128, 1)))),
            unknown);
  EXPECT_EQ(Count("Security keys of unknown group " + longGroup.substr(0, 64) +
                  "... (4096 bytes) refused: no connection uses it; a security group id has at most 255 bytes."),
            1)
      << ::testing::PrintToString(Log());
  EXPECT_EQ(Result(Write(OpcUaPsGroup::SecurityKeys, 0, Bytes{1, 2, 3})), LnkErr::DataInvalid.Number());
  EXPECT_EQ(Count("Security keys refused: the 3 bytes written are no key record"), 1) << ::testing::PrintToString(Log());
  EXPECT_EQ(Result(Write(OpcUaPsGroup::SecurityKeys, 0, GroupKeys())), 0u);
  ASSERT_TRUE(CycleUntil([&] { return BothOperational(); })) << ::testing::PrintToString(Log());
  SetDint(Connection(OpcUaPsKind::Publisher), 8, 9);
  EXPECT_TRUE(CycleUntil([&] { return ImageDint(Connection(OpcUaPsKind::Subscriber), 24) == 9; }));
}

// R1 reads the connection's own writer, R2 a publisher (101) that never appears; both
// with a receive time-out of 50 ms.
std::string TimeoutConfig(const std::string& url) {
  const std::string fields =
      R"("fields": [{"name": "T1", "builtInType": 11, "dataType": 11}, {"name": "T2", "builtInType": 6, "dataType": 6}])";
  return R"({"namespaces": ["urn:dev"],
  "publishedDataSets": [{"name": "Temps", "major": 1, )" + fields + R"(,
     "items": [{"ns": 1, "id": "Task.T1"}, {"ns": 1, "id": "Task.T2"}]}],
  "connections": [{"name": "Wire", "publisherId": 100, "url": ")" + url + R"(",
     "writerGroups": [{"name": "WG1", "id": 1, "interval": 10, "writers": [{"name": "W1", "id": 1, "dataSet": "Temps"}]}],
     "readerGroups": [{"name": "RG1", "readers": [
       {"name": "R1", "publisherId": 100, "writerGroupId": 1, "writerId": 1, "dataSet": "TempsIn", "major": 1,
        "timeout": 50, )" + fields + R"(, "targets": [{"ns": 1, "id": "Task.R1"}, {"ns": 1, "id": "Task.R2"}]},
       {"name": "R2", "publisherId": 101, "writerGroupId": 1, "writerId": 1, "dataSet": "Absent", "major": 1,
        "timeout": 50, )" + fields + R"(, "targets": [{"ns": 1, "id": "Task.A1"}, {"ns": 1, "id": "Task.A2"}]}]}]}]})";
}

// A writer naming a dataset the configuration does not hold: its publisher does not
// start, says so once, and the subscriber of the same configuration runs on.
TEST_F(ConnectionWire, AWriterNamingNoDatasetFailsItsPublisherWithOneLine) {
  StartDevice();
  std::string config = WireConfig("opc.udp://127.0.0.1:" + std::to_string(port));
  const std::string named = R"("dataSet": "Temps")";
  config.replace(config.find(named), named.size(), R"("dataSet": "Nowhere")");
  Start(config);
  COpcUaPubSubConnection* sub = Connection(OpcUaPsKind::Subscriber);
  ASSERT_NE(sub, nullptr);
  ASSERT_TRUE(CycleUntil([&] { return Count("Dataset list not built") > 0 && sub->IsOperational(); }))
      << ::testing::PrintToString(Log());
  EXPECT_FALSE(CycleUntil([&] { return Count("Dataset list not built") > 1; }, 2000));
  EXPECT_FALSE(Connection(OpcUaPsKind::Publisher)->IsOperational());
}

TEST_F(ConnectionWire, ReceptionStateStartsAtNothingReceivedAndTheTimeOutRunsFromTheStart) {
  port = FreeLoopbackUdpPort();
  ASSERT_EQ(Create(Params({{0, PID_PubSubUdpPort, U16(FreeLoopbackUdpPort())}})), MX_OK);
  dztest::LnkTableBuilder t = TaskSymbols();
  t.Symbol("Task.A1", "LREAL", 0xF020, 32, 8);
  t.Symbol("Task.A2", "DINT", 0xF020, 40, 4);
  InstallSymbols(t);
  Start(TimeoutConfig("opc.udp://127.0.0.1:" + std::to_string(port)));
  auto state = [&](const char* name) {
    IOpcUaDataSet* ds = dev->GetDataSet(name);
    const uint16_t s = ds != nullptr ? ds->GetState() : 0xFFFF;
    if (ds != nullptr) ds->Release();
    return s;
  };
  ASSERT_TRUE(CycleUntil([&] { return BothOperational(); })) << ::testing::PrintToString(Log());
  // Nothing received yet: not reported as operational.
  EXPECT_NE(state("Absent"), OpcUaPsState::Operational);
  ASSERT_TRUE(CycleUntil([&] { return state("TempsIn") == OpcUaPsState::Operational; }, 40));
  // The publisher that never appears is reported once its time-out has run from the start.
  ASSERT_TRUE(CycleUntil([&] { return state("Absent") == OpcUaPsState::Error; }, 200));
  EXPECT_EQ(Count("Dataset R2 - Message receive timeout expired."), 1);
  EXPECT_EQ(state("TempsIn"), OpcUaPsState::Operational);

  // R1's publisher stops and comes back: a time-out, then "received again", once each.
  COpcUaPubSubConnection* pub = Connection(OpcUaPsKind::Publisher);
  ASSERT_EQ(pub->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0), MX_OK);
  ASSERT_TRUE(CycleUntil([&] { return state("TempsIn") == OpcUaPsState::Error; }, 200));
  ASSERT_EQ(pub->SetObjState(kMxStateOp, &rt->Server(), nullptr, 0), MX_OK);
  ASSERT_TRUE(CycleUntil([&] { return state("TempsIn") == OpcUaPsState::Operational; }, 3000))
      << ::testing::PrintToString(Log());
  CycleUntil([] { return false; }, 100);
  EXPECT_EQ(Count("Dataset R1 - Message receive timeout expired."), 1);
  EXPECT_EQ(Count("Dataset R1 - Messages received again."), 1);
  EXPECT_EQ(state("Absent"), OpcUaPsState::Error);
}

// UADP over MQTT: writers with a queue and delivery guarantee of their own publish
// network messages of their own on their queues at their QoS, a group of one writer as
// well as a group of two; a reader on each queue takes them.
TEST_F(ConnectionWire, UadpOverMqttUsesTheWritersQueueAndQos) {
  using namespace std::chrono_literals;
  dztest::MosquittoBroker broker;
  std::string error;
  if (!broker.Start(&error)) DZ_SKIP_MISSING_TOOL() << "no mosquitto broker: " << error;
  if (access("/usr/bin/mosquitto_sub", X_OK) != 0) DZ_SKIP_MISSING_TOOL() << "no mosquitto_sub";
  const std::string fields =
      R"("fields": [{"name": "T1", "builtInType": 11, "dataType": 11}, {"name": "T2", "builtInType": 6, "dataType": 6}])";
  const std::string reader2 = R"(,
       {"name": "R2", "publisherId": 100, "writerGroupId": 1, "writerId": 2, "dataSet": "TempsIn2", "major": 1,
        "queueName": "dz/wire/w2", )" + fields + R"(, "targets": [{"ns": 1, "id": "Task.A1"}, {"ns": 1, "id": "Task.A2"}]})";
  for (bool twoWriters : {false, true}) {
    SCOPED_TRACE(twoWriters ? "two writers" : "one writer");
    ASSERT_EQ(Create(Params({{0, PID_PubSubUdpPort, U16(FreeLoopbackUdpPort())},
                             {0, PID_PubSubCreateMqttClient, {1}},
                             {0, 0x2020103, Text("127.0.0.1")},
                             {0, 0x2020104, U16(broker.Port())},
                             {0, 0x2020116, U32(50)}})), MX_OK);
    dztest::LnkTableBuilder t = TaskSymbols();
    t.Symbol("Task.A1", "LREAL", 0xF020, 32, 8);
    t.Symbol("Task.A2", "DINT", 0xF020, 40, 4);
    InstallSymbols(t);
    uadptest::PeerProcess watch;
    ASSERT_TRUE(watch.Start("/usr/bin/mosquitto_sub", {"-h", "127.0.0.1", "-p", std::to_string(broker.Port()), "-t",
                                                       "dz/wire/#", "-q", "2", "-F", "%q %t"}));
    Start(R"({"namespaces": ["urn:dev"],
  "publishedDataSets": [{"name": "Temps", "major": 1, )" + fields + R"(,
     "items": [{"ns": 1, "id": "Task.T1"}, {"ns": 1, "id": "Task.T2"}]}],
  "connections": [{"name": "Wire", "publisherId": 100, "url": "mqtt://127.0.0.1:)" + std::to_string(broker.Port()) +
          R"(", "profile": "http://opcfoundation.org/UA-Profile/Transport/pubsub-mqtt-uadp",
     "writerGroups": [{"name": "WG1", "id": 1, "interval": 10, "queueName": "dz/wire/wg", "guarantee": 0, "nmMask": 65,
                       "writers": [{"name": "W1", "id": 1, "dataSet": "Temps", "queueName": "dz/wire/w1", "guarantee": 4})" +
          (twoWriters ? R"(, {"name": "W2", "id": 2, "dataSet": "Temps", "queueName": "dz/wire/w2", "guarantee": 2})" : "") +
          R"(]}],
     "readerGroups": [{"name": "RG1", "readers": [
       {"name": "R1", "publisherId": 100, "writerGroupId": 1, "writerId": 1, "dataSet": "TempsIn", "major": 1,
        "queueName": "dz/wire/w1", )" + fields + R"(, "targets": [{"ns": 1, "id": "Task.R1"}, {"ns": 1, "id": "Task.R2"}]})" +
          (twoWriters ? reader2 : "") + R"(]}]}]})");
    const int slow = 1000;  // real microseconds per cycle while the broker talks
    ASSERT_TRUE(CycleUntil([&] { return BothOperational(); }, 10000, slow)) << ::testing::PrintToString(Log());
    SetDint(Connection(OpcUaPsKind::Publisher), 8, 4711);
    COpcUaPubSubConnection* sub = Connection(OpcUaPsKind::Subscriber);
    ASSERT_TRUE(CycleUntil([&] { return ImageDint(sub, 24) == 4711 && (!twoWriters || ImageDint(sub, 40) == 4711); },
                           10000, slow))
        << ::testing::PrintToString(Log());
    // Data at each writer's QoS on its own queue (2 for W1, 1 for W2), none at the group's
    // QoS 0 (the group's queue still carries the metadata announcement). The publisher
    // keeps publishing, so the watch sees its messages whenever it subscribed.
    bool onW1 = false, onW2 = !twoWriters;
    int onGroupQueue = 0;
    size_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(onW1 && onW2) && std::chrono::steady_clock::now() < deadline) {
      CycleUntil([] { return false; }, 5, slow);
      watch.Drain();
      for (; seen < watch.lines.size(); ++seen) {
        const std::string& l = watch.lines[seen];
        onW1 = onW1 || l == "2 dz/wire/w1";
        onW2 = onW2 || l == "1 dz/wire/w2";
        onGroupQueue += l == "0 dz/wire/wg" || l == "0 dz/wire/w1" || l == "0 dz/wire/w2" ? 1 : 0;
      }
    }
    EXPECT_TRUE(onW1 && onW2) << ::testing::PrintToString(watch.lines);
    EXPECT_EQ(onGroupQueue, 0) << ::testing::PrintToString(watch.lines);
    watch.Stop();
    Destroy();
    DestroyProvider();
    rt->Server().ClearLog();
  }
}

// Two publishers of security group SG1 feed one subscriber object; B has rotated to
// token 2, A still sends token 1: both are taken while token 1's keys are held, A's
// only until that bounded time has passed.
TEST_F(ConnectionWire, SubscriberTakesBothTokensInterleavedDuringARotation) {
  using namespace uadptest;
  StartDevice();
  const std::string fields =
      R"("fields": [{"name": "T1", "builtInType": 11, "dataType": 11}, {"name": "T2", "builtInType": 6, "dataType": 6}])";
  dztest::LnkTableBuilder t = TaskSymbols();
  t.Symbol("Task.A1", "LREAL", 0xF020, 32, 8);
  t.Symbol("Task.A2", "DINT", 0xF020, 40, 4);
  InstallSymbols(t);
  Start(R"({"namespaces": ["urn:dev"], "publishedDataSets": [],
  "connections": [{"name": "Rx", "publisherId": 100, "url": "opc.udp://127.0.0.1:)" + std::to_string(port) + R"(",
     "readerGroups": [{"name": "RG1", "securityMode": 3, "securityGroupId": "SG1", "readers": [
       {"name": "FromA", "publisherId": 7, "writerGroupId": 3, "writerId": 11, "dataSet": "InA", "major": 0,
        )" + fields + R"(, "targets": [{"ns": 1, "id": "Task.R1"}, {"ns": 1, "id": "Task.R2"}]},
       {"name": "FromB", "publisherId": 8, "writerGroupId": 3, "writerId": 11, "dataSet": "InB", "major": 0,
        )" + fields + R"(, "targets": [{"ns": 1, "id": "Task.A1"}, {"ns": 1, "id": "Task.A2"}]}]}]}]})");
  // Current set token 1, next set token 2.
  Bytes keys = GroupKeys(128, 1, 1);
  keys[0] = 2;
  const std::vector<uint8_t> next = KeyMaterial(128, 2);
  Put32(keys, uint32_t(next.size()));
  keys.insert(keys.end(), next.begin(), next.end());
  ASSERT_EQ(Result(Write(OpcUaPsGroup::SecurityKeys, 0, keys)), 0u);
  ASSERT_TRUE(CycleUntil([&] {
    COpcUaPubSubConnection* sub = Connection(OpcUaPsKind::Subscriber);
    return sub != nullptr && sub->IsOperational();
  })) << ::testing::PrintToString(Log());
  COpcUaPubSubConnection* sub = Connection(OpcUaPsKind::Subscriber);

  constexpr uint32_t kMask = kUadpNmPublisherId | kUadpNmGroupHeader | kUadpNmWriterGroupId |
                             kUadpNmSequenceNumber | kUadpNmPayloadHeader;
  Publisher a, b;
  a.config.publisherId.number = 7;
  b.config.publisherId.number = 8;
  for (Publisher* p : {&a, &b}) {
    p->AddGroup(3, kMask, kUadpSecuritySignAndEncrypt);
    p->AddWriter(11, "double,int32");
  }
  InstallKeys(a.security, 128, 1, 1, 60000);
  InstallKeys(b.security, 128, 2, 2, 60000);
  ASSERT_EQ(a.Prepare(), MX_OK);
  ASSERT_EQ(b.Prepare(), MX_OK);
  UdpSocket tx;
  ASSERT_TRUE(tx.Open());
  auto send = [&](Publisher& p, int32_t value) {
    SetValue(p.writers[0].fields[1], std::to_string(value));
    ASSERT_EQ(p.Publish(), MX_OK);
    ASSERT_TRUE(tx.SendTo(port, p.sent.back().data(), p.sent.back().size()));
  };
  // A is heard first, while token 1 is current (a publisher first heard after the newer
  // token arrived starts on it); from then on B's token 2 and A's token 1 alternate.
  for (int32_t i = 1; i <= 5; ++i) {
    if (i == 1) send(a, 100 + i);
    send(b, 200 + i);
    if (i != 1) send(a, 100 + i);
    ASSERT_TRUE(CycleUntil([&] { return ImageDint(sub, 24) == 100 + i && ImageDint(sub, 40) == 200 + i; }, 200))
        << "round " << i << " " << ::testing::PrintToString(Log());
  }
  EXPECT_EQ(sub->Counters().verificationsFailed, 0u);
  EXPECT_EQ(static_cast<COpcUaSubscriber*>(sub)->Security().CurrentKeySet()->tokenId, 2u);

  // Past the bounded hold, token 1 is no longer taken; token 2 still is.
  now += int64_t(CMxTlsSecurity::kPastKeysHeldMs + 1) * 10000;
  send(a, 999);
  send(b, 299);
  // A's message went first on the same socket: it has been refused by now.
  ASSERT_TRUE(CycleUntil([&] { return ImageDint(sub, 40) == 299; }, 200));
  EXPECT_EQ(ImageDint(sub, 24), 105);
  EXPECT_EQ(sub->Counters().verificationsFailed, 1u);
}

// A receive socket of another program on port P, as a subscriber of ours would hold it
// (with or without address sharing).
int HoldPort(uint16_t port, bool shared) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  if (shared) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Connection "Free" publishes and reads back on port Q; "ToHeld" publishes to port P,
// which another program's socket holds; "Held" would read P.
std::string PortsConfig(uint16_t free, uint16_t held) {
  const std::string fields =
      R"("fields": [{"name": "T1", "builtInType": 11, "dataType": 11}, {"name": "T2", "builtInType": 6, "dataType": 6}])";
  return R"({"namespaces": ["urn:dev"],
  "publishedDataSets": [{"name": "Temps", "major": 1, )" + fields + R"(,
     "items": [{"ns": 1, "id": "Task.T1"}, {"ns": 1, "id": "Task.T2"}]}],
  "connections": [
    {"name": "Free", "publisherId": 100, "url": "opc.udp://127.0.0.1:)" + std::to_string(free) + R"(",
     "writerGroups": [{"name": "WG1", "id": 1, "interval": 10, "writers": [{"name": "W1", "id": 1, "dataSet": "Temps"}]}],
     "readerGroups": [{"name": "RG1", "readers": [
       {"name": "R1", "publisherId": 100, "writerGroupId": 1, "writerId": 1, "dataSet": "TempsIn", "major": 1,
        )" + fields + R"(, "targets": [{"ns": 1, "id": "Task.R1"}, {"ns": 1, "id": "Task.R2"}]}]}]},
    {"name": "ToHeld", "publisherId": 101, "url": "opc.udp://127.0.0.1:)" + std::to_string(held) + R"(",
     "writerGroups": [{"name": "WG2", "id": 2, "interval": 10, "writers": [{"name": "W2", "id": 2, "dataSet": "Temps"}]}]},
    {"name": "Held", "publisherId": 102, "url": "opc.udp://127.0.0.1:)" + std::to_string(held) + R"(",
     "readerGroups": [{"name": "RG3", "readers": [
       {"name": "R3", "publisherId": 101, "writerGroupId": 2, "writerId": 2, "dataSet": "HeldIn", "major": 1,
        )" + fields + R"(, "targets": [{"ns": 1, "id": "Task.A1"}, {"ns": 1, "id": "Task.A2"}]}]}]}]})";
}

// A port that another program holds fails the one subscriber that would read it, with its
// line and its connection in error; the configuration applies and everything else runs. A
// publisher sends from a port of its own, so it sends to a held port. A unicast port of
// ours is ours alone: a socket that shares addresses cannot take it over.
TEST_F(ConnectionWire, AHeldPortFailsOnlyItsSubscriberAndPublishersNeverBindTheirDestination) {
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "holder shares addresses" : "holder alone");
    const uint16_t held = FreeLoopbackUdpPort(), free = FreeLoopbackUdpPort();
    ASSERT_EQ(Create(Params({{0, PID_PubSubUdpPort, U16(FreeLoopbackUdpPort())}})), MX_OK);
    dztest::LnkTableBuilder t = TaskSymbols();
    t.Symbol("Task.A1", "LREAL", 0xF020, 32, 8);
    t.Symbol("Task.A2", "DINT", 0xF020, 40, 4);
    InstallSymbols(t);
    const int holder = HoldPort(held, shared);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(Load(PortsConfig(free, held)), 0u) << ::testing::PrintToString(Log());
    CreateMappedProvider();
    now += 25000000;
    auto on = [&](uint32_t kind, uint16_t p) -> COpcUaPubSubConnection* {
      for (uint32_t id : ports->Created()) {
        void* o = nullptr;
        if (MxFailed(rt->Server().GetObject(id, OpcUaPsIids::Box, &o)) || o == nullptr) continue;
        auto* box = static_cast<IOpcUaPubSubBox*>(o);
        auto* c = box->GetKind() == kind ? static_cast<COpcUaPubSubConnection*>(box) : nullptr;
        box->Release();
        if (c != nullptr && c->GetConnectionPort() == p) return c;
      }
      return nullptr;
    };
    COpcUaPubSubConnection* freePub = on(OpcUaPsKind::Publisher, free);
    COpcUaPubSubConnection* freeSub = on(OpcUaPsKind::Subscriber, free);
    COpcUaPubSubConnection* toHeld = on(OpcUaPsKind::Publisher, held);
    COpcUaPubSubConnection* heldSub = on(OpcUaPsKind::Subscriber, held);
    ASSERT_TRUE(freePub != nullptr && freeSub != nullptr && toHeld != nullptr && heldSub != nullptr);
    ASSERT_TRUE(CycleUntil([&] {
      return freePub->IsOperational() && freeSub->IsOperational() && toHeld->IsOperational() &&
             heldSub->StartupState() == PsStartup::Error;
    })) << ::testing::PrintToString(Log());
    EXPECT_EQ(Count("Could not open UDP port " + std::to_string(held)), 1) << ::testing::PrintToString(Log());
    EXPECT_FALSE(heldSub->IsOperational());
    // The task reads the connection's state in its diagnostics record (error: 12).
    const Bytes records = ReadData(Read(OpcUaPsGroup::ConnectionDiagnostics, 0, 1000));
    int errors = 0;
    for (size_t r = 0; r + kPubSubDiagnosticsSize <= records.size(); r += kPubSubDiagnosticsSize)
      errors += Get32(records.data() + r + kPubSubDiagnosticsSize - 4) == PsStartup::Error ? 1 : 0;
    EXPECT_EQ(errors, 1);

    // The other connections run: values flow on Q, and the publisher to P reaches the holder.
    SetDint(freePub, 8, shared ? 11 : 12);
    EXPECT_TRUE(CycleUntil([&] { return ImageDint(freeSub, 24) == (shared ? 11 : 12); }));
    bool reached = false;
    for (int i = 0; i < 200 && !reached; ++i) {
      CycleUntil([] { return true; });
      pollfd pf{holder, POLLIN, 0};
      reached = poll(&pf, 1, 10) > 0;
    }
    EXPECT_TRUE(reached) << "the publisher to the held port sends";
    // Q is the subscriber's alone.
    const int thief = HoldPort(free, true);
    EXPECT_LT(thief, 0) << "another socket took the subscriber's port";
    if (thief >= 0) close(thief);
    close(holder);
    Destroy();
    DestroyProvider();
    rt->Server().ClearLog();
  }
}

}  // namespace
}  // namespace pstest
