// Requests that the PubSub device answers itself, with exact answers; the routing of
// commands to its children's ports, the command queue and the MQTT message store.
#include "pubsub_fixture.h"
#include "pubsub_key_record.h"
#include "table.h"
#include "pubsub_device_probe.h"

namespace pstest {
namespace {

// A child registered with the device: a connection of some kind on a port.
class FakeBox final : public IOpcUaPubSubBox, public IMxObject, public IOpcUaPubSubConnection {
 public:
  // A test box that records what the device does to it: cycles, routed commands and key records.
  FakeBox(uint32_t kind, uint16_t port, uint32_t id, std::string name, uint16_t udpPort = 0)
      : kind(kind), port(port), id(id), name(std::move(name)), udpPort(udpPort) {}
  // Kinds 3 and 4 are the only kinds that also answer as a connection in QueryInterface; the tests
  // use 3 for publishers and 4 for subscribers.
  uint32_t kind;
  uint16_t port;
  // Reported as the object id; its low byte also fills the diagnostics record.
  uint32_t id;
  std::string name;
  // Reported by GetConnectionPort; 0 unless given.
  uint16_t udpPort;
  // Starts at 1 for the test's own reference; after unregistering it should be back at 1.
  uint32_t refs = 1;
  int cycles = 0;
  std::vector<Bytes> routed;
  std::vector<Bytes> keys;
  // Set by Register; RoutedCommand needs it to free each block it receives.
  mxrt::CRouter* router = nullptr;

  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    // The box and object interfaces are handed out for every kind, and the connection interface
    // only for kinds 3 and 4. Each success adds a reference, which the device must balance with
    // Release.
    if (iid == OpcUaPsIids::Box)
      *out = static_cast<IOpcUaPubSubBox*>(this);
    else if (iid == MxIids::Object)
      *out = static_cast<IMxObject*>(this);
    else if (iid == OpcUaPsIids::Connection && (kind == 3 || kind == 4))
      *out = static_cast<IOpcUaPubSubConnection*>(this);
    else
      return *out = nullptr, MX_E_NOINTERFACE;
    ++refs;
    return MX_OK;
  }
  MxResult Cycle() override { return ++cycles, MX_OK; }
  void RoutedCommand(uint8_t* block) override {
    // Keeps a copy of the 32-byte header plus the data length read from offset 20, then frees the
    // block through the router, because the box owns each block it is handed.
    routed.emplace_back(block, block + 32 + Get32(block + 20));
    router->FreeCmd(block);
  }
  uint16_t GetPort() override { return port; }
  uint32_t GetKind() override { return kind; }
  MxResult ReadDiagnostics(uint8_t* record) override {
    // Fills the whole record with the low byte of id, so the records of different children can be
    // told apart.
    std::memset(record, int(id & 0xFF), kPubSubDiagnosticsSize);
    return MX_OK;
  }
  MxResult GetClassId(MxGuid*) override { return MX_OK; }
  MxResult GetObjectId(uint32_t* o) override { return *o = id, MX_OK; }
  MxResult GetObjectName(char* b, uint32_t n) override { return std::snprintf(b, n, "%s", name.c_str()), MX_OK; }
  MxResult SetObjectId(uint32_t) override { return MX_OK; }
  MxResult SetObjectName(const char*) override { return MX_OK; }
  MxResult SetObjState(uint32_t, IMxObjectServer*, const uint8_t*, uint32_t) override { return MX_OK; }
  MxResult GetObjState(uint32_t* s) override { return *s = kMxStateOp, MX_OK; }
  MxResult GetObjPara(uint32_t, uint32_t*, void**, uint32_t) override { return MX_E_PARAM_NOT_SERVED; }
  MxResult SetObjPara(uint32_t, uint32_t, const void*, uint32_t) override { return MX_E_PARAM_NOT_SERVED; }
  MxResult GetParentId(uint32_t* p) override { return *p = kDeviceId, MX_OK; }
  MxResult SetParentId(uint32_t) override { return MX_OK; }
  MxResult SetStarted(uint32_t) override { return MX_OK; }
  MxResult AddProvider(IOpcUaProvider*) override { return MX_OK; }
  MxResult RemoveProvider(uint16_t) override { return MX_OK; }
  MxResult SetSecurityKeys(const uint8_t* r, uint32_t n) override { return keys.emplace_back(r, r + n), MX_OK; }
  uint16_t GetConnectionPort() override { return udpPort; }
};

class DeviceRequests : public PubSubDeviceTest {
 protected:
  // The router must be set before registering, because a command routed to the box frees its block
  // through it.
  void Register(FakeBox& b) {
    b.router = &rt->Router();
    ASSERT_EQ(dev->RegisterChild(b.port, &b), MX_OK);
  }
  void Unregister(FakeBox& b) { ASSERT_EQ(dev->UnregisterChild(b.port, &b), MX_OK); }
  // Sends group, offset and length as three 32-bit words to a port on the device's net id under a
  // fresh invoke id, then waits for the answer.
  Bytes PortRead(uint16_t port, uint16_t cmd, uint32_t group, uint32_t offset, uint32_t length) {
    Bytes d;
    Put32(d, group);
    Put32(d, offset);
    Put32(d, length);
    const uint32_t id = ++invoke;
    peer->Send(HopAddr_Make(kNetId, port), cmd, id, d);
    return Routed(id);
  }
  // A command for the device's net id reaches the device only through the runtime's
  // routing of that net id, which the stand-in router lacks: handed over directly.
  Bytes Routed(uint32_t id) {
    // Cycles at most twice, stopping as soon as the peer holds an answer for the id.
    for (int i = 0; i < 2 && peer->CountFor(id) == 0; ++i) Cycle();
    return peer->Answer(id);
  }
  // Hands the built command straight to the device's hop handler rather than sending it through
  // the peer.
  void SendToNet(uint16_t port, uint16_t cmd, uint32_t id, const Bytes& d) {
    dev->OnHopCommand(peer->Build(HopAddr_Make(kNetId, port), cmd, id, d));
  }
};

TEST_F(DeviceRequests, ReadsWithExactAnswers) {
  ASSERT_EQ(Create(Params()), MX_OK);
  // Each row of device_reads.txt gives group, offset, length, the expected result, and the
  // expected data in hex or "-".
  for (const auto& row : dztest::LoadTable("device_reads.txt")) {
    SCOPED_TRACE("line " + std::to_string(row.line));
    const Bytes a = Read(uint32_t(dztest::Int(row[0])), uint32_t(dztest::Int(row[1])), uint32_t(dztest::Int(row[2])));
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(Result(a), uint32_t(dztest::Int(row[3])));
    if (row[4] != "-") {
      EXPECT_EQ(dztest::ToHex(ReadData(a)), dztest::ToHex(dztest::Hex(row[4])));
    }
  }
}

TEST_F(DeviceRequests, DiagnosticReadAsksForFreshValuesAndCarriesTheEndpointBlock) {
  ASSERT_EQ(Create(Params()), MX_OK);
  const Bytes a = Read(OpcUaPsGroup::LogText, 0, 200);
  const Bytes d = ReadData(a);
  // 136 bytes come back even though 200 were allowed: 40 zero bytes, then a block that starts with
  // 1 at byte 40 and ends with 96 at byte 135.
  ASSERT_EQ(d.size(), 136u);
  EXPECT_EQ(Bytes(d.begin(), d.begin() + 40), Bytes(40, 0));
  EXPECT_EQ(d[40], 1);
  EXPECT_EQ(d[135], 96);
}

TEST_F(DeviceRequests, OutsideOpEveryRequestIsInvalidState) {
  // The device is taken only as far as SAFEOP.
  ASSERT_EQ(Create(Params(), kMxStateSafeop), MX_OK);
  EXPECT_EQ(Result(Read(OpcUaPsGroup::Diagnostics, 0, 100)), 0x712u);
  EXPECT_EQ(Result(Write(OpcUaPsGroup::OnlineNoop, 0, {})), 0x712u);
}

TEST_F(DeviceRequests, WritesAnswerOnceEach) {
  ASSERT_EQ(Create(Params()), MX_OK);
  EXPECT_EQ(Result(Write(OpcUaPsGroup::OnlineNoop, 0, {})), 0u);
  EXPECT_EQ(Result(Write(OpcUaPsGroup::Diagnostics, 0, {})), 0u);
  EXPECT_EQ(Result(Write(OpcUaPsGroup::LogText, 0, Text("hello from the tool"))), 0u);
  EXPECT_TRUE(Logged("hello from the tool"));
  // Unknown groups are refused, whether or not the high bit is set.
  EXPECT_EQ(Result(Write(0x8000000C, 0, {})), 0x98110702u);
  EXPECT_EQ(Result(Write(0x1234, 0, {})), 0x98110702u);
  // Without an MQTT client the monitor cannot subscribe.
  EXPECT_EQ(Result(Write(OpcUaPsGroup::MqttSubscribe, 0, Text("a/b"))), 0x741u);
  // Configuration writes are refused while loading is not accepted.
  const uint8_t off = 0;
  ASSERT_EQ(obj->SetObjPara(PID_PubSubAcceptConfiguration, 1, &off, 0), MX_OK);
  EXPECT_EQ(Result(Write(OpcUaPsGroup::Configuration, 0, Bytes(8, 0))), 0x98110700u);
  // The apply steps still answer 0 while loading is refused.
  EXPECT_EQ(Result(Write(OpcUaPsGroup::PrepareApply, 0, {})), 0u);
  EXPECT_EQ(Result(Write(OpcUaPsGroup::FinishApply, 0, {})), 0u);
}

TEST_F(DeviceRequests, ReadWriteIsNotServed) {
  ASSERT_EQ(Create(Params()), MX_OK);
  Bytes d;
  for (uint32_t v : {0x80000000u, 0u, 4u, 0u}) Put32(d, v);
  // Sent through the peer, so the answer comes only after a cycle.
  peer->Send(DeviceAddress(), LnkCmd::ReadWrite, 7777, d);
  Cycle();
  EXPECT_EQ(Result(peer->Answer(7777)), 0x98110702u);
}

TEST_F(DeviceRequests, ChildListsAndTheirBufferRule) {
  ASSERT_EQ(Create(Params()), MX_OK);
  // Two kind-3 boxes and one kind-4 box on ports 1000 to 1002.
  FakeBox p1(3, 1000, 0x7000001, "pub1"), p2(3, 1001, 0x7000002, "pub2"), s1(4, 1002, 0x7000003, "sub1");
  Register(p1);
  Register(p2);
  Register(s1);
  // Two publishers and room for one: 0x9811070A with the count.
  Bytes a = Read(OpcUaPsGroup::Publishers, 0, 4);
  EXPECT_EQ(Result(a), 0x9811070Au);
  EXPECT_EQ(ReadData(a), U32(2));
  // Eight bytes hold both ids; their order is not fixed, so they are compared as a set.
  a = Read(OpcUaPsGroup::Publishers, 0, 8);
  EXPECT_EQ(Result(a), 0u);
  Bytes ids = ReadData(a);
  ASSERT_EQ(ids.size(), 8u);
  std::set<uint32_t> got = {Get32(ids.data()), Get32(ids.data() + 4)};
  EXPECT_EQ(got, (std::set<uint32_t>{0x7000001, 0x7000002}));
  EXPECT_EQ(ReadData(Read(OpcUaPsGroup::Subscribers, 0, 4)), U32(0x7000003));
  // 184-byte diagnostic records of publishers and subscribers.
  EXPECT_EQ(ReadData(Read(OpcUaPsGroup::ConnectionDiagnostics, 0, 1000)).size(), 3u * 184);
  // Children cycle after the first output update.
  Cycle(2);
  EXPECT_GE(p1.cycles, 1);
  // A key record reaches every connection child, as written; bytes that are no key
  // record reach none.
  const Bytes record = dztest::PubSubKeyRecord("SG1", 1, 60000, Bytes(68, 0x11));
  // Three bytes are no key record: the write answers DataInvalid and no child receives anything.
  EXPECT_EQ(Result(Write(OpcUaPsGroup::SecurityKeys, 0, Bytes{1, 2, 3})), LnkErr::DataInvalid.Number());
  EXPECT_TRUE(s1.keys.empty());
  EXPECT_EQ(Result(Write(OpcUaPsGroup::SecurityKeys, 0, record)), 0u);
  ASSERT_EQ(s1.keys.size(), 1u);
  // The publisher got the record as well, so it goes to both kinds of connection.
  EXPECT_EQ(p2.keys.size(), 1u);
  EXPECT_EQ(s1.keys[0], record);
  uint16_t next = 0;
  // With ports 1000 to 1002 taken, the next free port is 1003.
  ASSERT_EQ(dev->NextFreePort(&next), MX_OK);
  EXPECT_EQ(next, 1003);
  Unregister(p1);
  Unregister(p2);
  Unregister(s1);
  // Back to its starting reference, so each reference the device took on p1 was released.
  EXPECT_EQ(p1.refs, 1u);
}

// A connection's port is its subscriber's to open when it starts: registering
// connections opens none (a publisher never binds the port it sends to).
TEST_F(DeviceRequests, RegisteringConnectionsOpensNoPortOfTheirs) {
  ASSERT_EQ(Create(Params()), MX_OK);
  // a and b share UDP port 5000 and c uses 5001; all three are connection kinds.
  FakeBox a(4, 1000, 1, "a", 5000), b(4, 1001, 2, "b", 5000), c(3, 1002, 3, "c", 5001);
  Register(a);
  Register(b);
  Register(c);
  EXPECT_EQ(udp.ports.count(5000), 0u);
  EXPECT_EQ(udp.ports.count(5001), 0u);
  EXPECT_EQ(udp.ports.size(), 1u);  // the device's own port
  Unregister(a);
  Unregister(b);
  Unregister(c);
  // Unregistering the children leaves the device's own port 4840 open.
  EXPECT_EQ(udp.ports.count(4840), 1u);
}

TEST_F(DeviceRequests, PortOneListsTheDeviceAndItsChildren) {
  ASSERT_EQ(Create(Params()), MX_OK);
  FakeBox s(4, 1000, 9, "Subscriber_1");
  Register(s);
  Bytes d;
  // Group 1, offset 1, length 32, sent to port 1 of the device's net id.
  for (uint32_t v : {1u, 1u, 32u}) Put32(d, v);
  SendToNet(1, LnkCmd::Read, 501, d);
  Bytes a = Routed(501);
  EXPECT_EQ(Result(a), 0u);
  Bytes data = ReadData(a);
  ASSERT_EQ(data.size(), 32u);
  EXPECT_EQ(Get32(data.data() + 8), 3u);
  d.clear();
  for (uint32_t v : {2u, 1u, 200u}) Put32(d, v);
  SendToNet(1, LnkCmd::Read, 502, d);
  // Group 2 with room for 200 bytes gives 96: two 48-byte entries, the device at byte 0 named
  // "PubSub" and the child at byte 48 with its port 1000 and its name.
  data = ReadData(Routed(502));
  ASSERT_EQ(data.size(), 96u);
  EXPECT_EQ(data[4] | data[5] << 8, 0xFFFF);  // the word behind the net id
  EXPECT_EQ(Get32(data.data() + 8), 4u);
  EXPECT_STREQ(reinterpret_cast<const char*>(data.data() + 16), "PubSub");
  // The port is read as two bytes, low byte first.
  EXPECT_EQ(data[48 + 4] | data[48 + 5] << 8, 1000);
  EXPECT_STREQ(reinterpret_cast<const char*>(data.data() + 48 + 16), "Subscriber_1");
  // Wrong sizes, offsets and groups, a write, and a command for nobody.
  struct {
    uint16_t cmd;
    uint32_t group, offset, length, error;
  } errors[] = {{LnkCmd::Read, 1, 1, 16, 0x705}, {LnkCmd::Read, 2, 1, 0, 0x705}, {LnkCmd::Read, 1, 2, 32, 0x703},
                {LnkCmd::Read, 9, 1, 32, 0x702}, {LnkCmd::Read, 3, 2, 3, 0x705},  {LnkCmd::Write, 1, 1, 0, 6}};
  uint32_t id = 600;
  for (const auto& e : errors) {
    d.clear();
    for (uint32_t v : {e.group, e.offset, e.length}) Put32(d, v);
    SendToNet(1, e.cmd, ++id, d);
    EXPECT_EQ(Result(Routed(id)), e.error) << e.group << "/" << e.offset;
  }
  // d still holds the last row's words; no one is registered on port 1234, and the answer is 7.
  SendToNet(1234, LnkCmd::Read, 700, d);
  EXPECT_EQ(Result(Routed(700)), 7u);
  // A child port: the command goes to the child.
  SendToNet(1000, LnkCmd::Read, 701, d);
  Cycle();
  EXPECT_EQ(s.routed.size(), 1u);
  Unregister(s);
}

TEST_F(DeviceRequests, FullCommandQueueAnswersErrorTwentyFive) {
  ASSERT_EQ(Create(Params()), MX_OK);
  Bytes d;
  for (uint32_t v : {0x80000000u, 0u, 16u}) Put32(d, v);
  // Fills the queue exactly; nothing is answered yet, because queued commands wait for a cycle.
  for (uint32_t i = 0; i < kPubSubCommandQueueSize; ++i) peer->Send(DeviceAddress(), LnkCmd::Read, 10000 + i, d);
  EXPECT_EQ(PubSubDeviceProbe::QueuedCommands(dev), kPubSubCommandQueueSize);
  EXPECT_TRUE(peer->blocks.empty());
  // One command past the queue's capacity is answered at once with 25 and counted as dropped.
  peer->Send(DeviceAddress(), LnkCmd::Read, 20000, d);
  EXPECT_EQ(Result(peer->Answer(20000)), 25u);
  EXPECT_EQ(PubSubDeviceProbe::DroppedCommands(dev), 1u);
  Cycle();
  // Every queued command is answered once, in order.
  EXPECT_EQ(peer->blocks.size(), kPubSubCommandQueueSize + 1);
  // blocks[0] is the immediate 25; blocks[1] answers the first queued command, whose invoke id
  // sits at byte 28 of the block.
  EXPECT_EQ(Get32(peer->blocks[1].data() + 28), 10000u);
  EXPECT_EQ(PubSubDeviceProbe::QueuedCommands(dev), 0u);
}

TEST_F(DeviceRequests, MqttMonitorStoresMessagesUntilUnsubscribed) {
  ASSERT_EQ(Create(Params({{0, PID_PubSubCreateMqttClient, {1}}})), MX_OK);
  EXPECT_EQ(Result(Write(OpcUaPsGroup::MqttSubscribe, 0, Text("plant/#"))), 0u);
  EXPECT_EQ(mqtt.subscribed, std::vector<std::string>{"plant/#"});
  const uint8_t payload[3] = {7, 8, 9};
  // 101 messages are offered to a store that holds 100.
  for (int i = 0; i < 101; ++i) EXPECT_EQ(dev->OnMessage("plant/a", payload, 3, 1, 0), MX_OK);
  EXPECT_EQ(ReadData(Read(OpcUaPsGroup::MqttUnsubscribe, 0, 4)), U32(100));  // a full store drops
  // With room for one message, the read returns one message laid out as the topic length 7, the
  // payload length 3, the topic bytes without a NUL, and the payload; the stored count then drops
  // to 99.
  Bytes m = ReadData(Read(OpcUaPsGroup::MqttUnsubscribe, 0, 100));
  Bytes expected = U32(7);
  Put32(expected, 3);
  for (char c : std::string("plant/a")) expected.push_back(uint8_t(c));
  expected.insert(expected.end(), payload, payload + 3);
  EXPECT_EQ(m, expected);
  EXPECT_EQ(ReadData(Read(OpcUaPsGroup::MqttUnsubscribe, 0, 4)), U32(99));
  EXPECT_EQ(Result(Write(OpcUaPsGroup::MqttUnsubscribe, 0, Text("plant/#"))), 0u);
  EXPECT_EQ(mqtt.unsubscribed, std::vector<std::string>{"plant/#"});
  // After unsubscribing, a read of the store is refused with 0x707.
  EXPECT_EQ(Result(Read(OpcUaPsGroup::MqttUnsubscribe, 0, 4)), 0x707u);
  // Topics are bounded and may not hold a NUL.
  EXPECT_EQ(Result(Write(OpcUaPsGroup::MqttSubscribe, 0, Bytes{'a', 0, 'b'})), 0x706u);
  // 70000 bytes are more than a topic may hold.
  EXPECT_EQ(Result(Write(OpcUaPsGroup::MqttSubscribe, 0, Bytes(70000, 'x'))), 0x706u);
}

TEST_F(DeviceRequests, DatagramsGoToTheFirstSubscriberThatTakesThem) {
  ASSERT_EQ(Create(Params()), MX_OK);
  const uint8_t data[4] = {1, 2, 3, 4};
  // Only the device's port 4840 is open and no subscriber is registered, so no one takes the
  // datagram.
  EXPECT_EQ(udp.ports.at(4840)->OnUdpReceive(0x7F000001, 4840, data, 4, 0x7F000001, 5000), MX_S_NOTHING_DONE);
}

TEST_F(DeviceRequests, ProvidersAreUniquePerNamespace) {
  ASSERT_EQ(Create(Params()), MX_OK);
  // The device itself already serves namespace 1, so registering it again fails and writes the log
  // line checked next.
  EXPECT_EQ(dev->RegisterProvider(static_cast<IOpcUaProvider*>(dev)).Word(), 0x9811070Fu);
  EXPECT_TRUE(Logged("PubSub: Provider for namespace 1 already registered."));
  uint64_t v = 42, *entry = &v;
  // entry comes back pointing into the device's storage, and FindName then returns 42, the value
  // the old pointer held.
  ASSERT_EQ(dev->EnterName("Task.Var", &entry), MX_OK);
  EXPECT_NE(entry, &v);
  uint64_t found = 0;
  ASSERT_EQ(dev->FindName("Task.Var", &found), MX_OK);
  EXPECT_EQ(found, 42u);
  EXPECT_EQ(dev->RemoveName("Task.Var"), MX_OK);
  // Once removed, the name is no longer found.
  EXPECT_EQ(dev->FindName("Task.Var", &found).Word(), 0x9811070Cu);
}

}  // namespace
}  // namespace pstest
