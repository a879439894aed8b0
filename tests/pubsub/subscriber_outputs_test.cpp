// What a subscriber created by a configuration shows of the messages it receives:
// the network-message header outputs in its image (laid out from the reader-group
// settings of parameter 0x3130017), datagrams on either of its two UDP ports, the
// fixed-layout switch of its readers and fixed-layout messages of open62541, and the
// state of a disabled connection's datasets.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "connection_fixture.h"
#include "module/messaging/hop_addr.h"
#include "pubsub/opcua_dataset.h"
#include "peer_process.h"
#include "required_tool.h"
#include "tests/support/variant_builders.h"
#include "uadp_test_support.h"
#include "pubsub_device_probe.h"
#include "tests/support/opcua_dataset_probe.h"

namespace pstest {
namespace {

// Reader R1 (LREAL, DINT) of writer 1 in group 1; its targets lie behind the header
// outputs of the subscriber's image.
std::string ReaderConfig(const std::string& url, const std::string& connectionExtra = "",
                         const std::string& readerExtra = "") {
  return R"({"namespaces": ["urn:dev"],
  "connections": [{"name": "In", "publisherId": 7, "url": ")" +
         url + R"(")" + connectionExtra + R"(,
     "readerGroups": [{"name": "RG1", "readers": [
       {"name": "R1", "writerGroupId": 1, "writerId": 1, "dataSet": "TempsIn", "major": 0)" +
         readerExtra + R"(,
        "fields": [{"name": "T1", "builtInType": 11, "dataType": 11}, {"name": "T2", "builtInType": 6, "dataType": 6}],
        "targets": [{"ns": 1, "id": "Task.R1"}, {"ns": 1, "id": "Task.R2"}]}]}]}]})";
}

dztest::LnkTableBuilder ReaderSymbols() {
  dztest::LnkTableBuilder t;
  t.Symbol("Task.R1", "LREAL", 0xF020, 32, 8);
  t.Symbol("Task.R2", "DINT", 0xF020, 40, 4);
  t.Symbol("Task.S1", "LREAL", 0xF020, 48, 8);
  t.Symbol("Task.S2", "DINT", 0xF020, 56, 4);
  return t;
}

template <typename T>
T ImageValue(COpcUaPubSubConnection* c, uint32_t offset, uint32_t area = 0) {
  T v{};
  uint32_t length = sizeof(T);
  void* p = &v;
  EXPECT_EQ(c->GetObjPara(0x80000000u | area << 24 | offset, &length, &p, 0), MX_OK);
  return v;
}

// Network messages of writer 1 in group 1 (LREAL 2.5, DINT n) with the given header.
struct Sender {
  explicit Sender(uint32_t networkMask, uint32_t dataSetMask = 0) {
    p.AddGroup(1, networkMask);
    w = &p.AddWriter(1, "double,int32", 0, dataSetMask);
    EXPECT_EQ(p.Prepare(), MX_OK);
  }
  std::vector<uint8_t> Message(int64_t timestamp, int32_t n) {
    uadptest::SetValue(w->fields[0], "2.5");
    uadptest::SetValue(w->fields[1], std::to_string(n));
    EXPECT_EQ(p.Publish(0, timestamp), MX_OK);
    return p.sent.empty() ? std::vector<uint8_t>{} : p.sent.back();
  }
  uadptest::Publisher p;
  uadptest::Writer* w = nullptr;
};

class SubscriberOutputs : public ConnectionTest {
 protected:
  void Start(const std::string& description) {
    devicePort = FreeLoopbackUdpPort();
    port = FreeLoopbackUdpPort();
    ASSERT_EQ(Create(Params({{0, PID_PubSubUdpPort, U16(devicePort)}})), MX_OK);
    InstallSymbols(ReaderSymbols());
    std::string text = description;
    const std::string marker = "PORT";
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker))
      text.replace(at, marker.size(), std::to_string(port));
    ASSERT_EQ(Load(text), 0u);
    uint32_t n = 0;
    const uint16_t* table = PubSubDeviceProbe::NamespaceIndexTable(dev, &n);
    ASSERT_GE(n, 1u);
    CreateProvider(table[0]);
    now += 25000000;  // the connections wait 2 s before they start
  }
  COpcUaSubscriber* Sub() { return static_cast<COpcUaSubscriber*>(Connection(OpcUaPsKind::Subscriber)); }
  // The reader's dataset "TempsIn" as a project makes it (metadata and targets of
  // ReaderConfig's reader, an area of its own).
  IMxObject* ReaderDataSet() {
    DataSetMetaDataType meta;
    EXPECT_EQ(meta.Name.AssignCString("TempsIn"), MX_OK);
    EXPECT_EQ(meta.Fields.Resize(2), MX_OK);
    const uint8_t types[2] = {11, 6};
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(meta.Fields[i].Name.AssignCString(i == 0 ? "T1" : "T2"), MX_OK);
      meta.Fields[i].BuiltInType = types[i];
      meta.Fields[i].DataType.SetNumeric(0, types[i]);
    }
    TargetVariablesDataType targets;
    EXPECT_EQ(targets.TargetVariables.Resize(2), MX_OK);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(dztest::SetString(targets.TargetVariables[i].TargetNodeId, 2, i == 0 ? "Task.R1" : "Task.R2"), MX_OK);
      targets.TargetVariables[i].AttributeId = 13;
    }
    const Bytes params = mxrt::BuildParamList(
        {{0, 0x3130002, EncodedStructure(meta)}, {0, 0x3130003, EncodedStructure(targets)}, {0, 0x3000029, Area(0x21, 24)}});
    IMxObject* ds = nullptr;
    if (MxFailed(rt->Server().CreateObject(MxClsid(0x03130092), MxIids::Object, reinterpret_cast<void**>(&ds),
                                           "TempsIn", kDeviceId, 0, kMxStateOp, params.data(),
                                           uint32_t(params.size()))))
      return nullptr;
    return ds;
  }
  static Bytes Area(uint32_t id, uint32_t size) {
    Bytes b;
    for (uint32_t v : {0u, id, 0u, size}) Put32(b, v);
    return b;
  }
  void DropDataSet(IMxObject* ds) {
    EXPECT_EQ(ds->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0), MX_OK);
    EXPECT_EQ(ds->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0), MX_OK);
    ds->Release();
  }
  bool SendTo(uint16_t to, const std::vector<uint8_t>& m) {
    uadptest::UdpSocket s;
    return s.Open() && s.SendTo(to, m.data(), m.size());
  }
  uint16_t devicePort = 0, port = 0;
};

TEST(SubscriberHeaderLayout, PlacesFollowTheNetworkMessageContentMask) {
  struct Case {
    uint32_t mask;
    int32_t timestamp, pico, sequence;
  } cases[] = {
      {0x000, -1, -1, -1},  // no outputs
      {0x080, 8, -1, -1},   // Timestamp after the status word, 8-aligned
      {0x100, -1, 2, -1},   // PicoSeconds alone right after the status word
      {0x020, -1, -1, 2},
      {0x1A0, 8, 16, 18},   // all three
      {0x0A0, 8, -1, 16},
      {0x120, -1, 2, 4},
      {0x05F, -1, -1, -1},  // other header bits lay out nothing
  };
  for (const Case& c : cases) {
    const PsHeaderPlaces p = PsLayoutHeaderOutputs(c.mask);
    EXPECT_EQ(p.timestamp, c.timestamp) << std::hex << c.mask;
    EXPECT_EQ(p.picoSeconds, c.pico) << std::hex << c.mask;
    EXPECT_EQ(p.sequenceNumber, c.sequence) << std::hex << c.mask;
  }
}

// Received header values reach the image at their places; the reader-group settings
// are a parameter of the subscriber (read back as written), wrong lengths refused.
TEST_F(SubscriberOutputs, NetworkHeaderValuesReachTheImageOnEitherPort) {
  Start(ReaderConfig("opc.udp://127.0.0.1:PORT"));
  ASSERT_TRUE(CycleUntil([&] { return Sub() != nullptr && Sub()->IsOperational(); })) << ::testing::PrintToString(Log());
  COpcUaSubscriber* sub = Sub();
  const uint32_t mask = kUadpNmTimestamp | kUadpNmSequenceNumber;
  EXPECT_EQ(sub->SetObjPara(OpcUaConnPid::ReaderGroupMessage, 2, &mask, 0).Word(), MX_E_SIZE.Word());
  ASSERT_EQ(sub->SetObjPara(OpcUaConnPid::ReaderGroupMessage, 4, &mask, 0), MX_OK);
  uint32_t back = 0, length = 4;
  void* p = &back;
  ASSERT_EQ(sub->GetObjPara(OpcUaConnPid::ReaderGroupMessage, &length, &p, 0), MX_OK);
  EXPECT_EQ(back, mask);

  const int64_t stamp = 133000000000000123;
  Sender sender(kUadpNmGroupHeader | kUadpNmWriterGroupId | kUadpNmSequenceNumber | kUadpNmTimestamp | kUadpNmPicoSeconds);
  // The connection's own port, then the device's: both are the subscriber's.
  struct Case {
    uint16_t to;
    int32_t value;
  } cases[] = {{port, 11}, {devicePort, 22}};
  uint16_t sequence = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(SendTo(c.to, sender.Message(stamp + c.value, c.value)));
    EXPECT_TRUE(CycleUntil([&] { return ImageValue<int32_t>(sub, 40) == c.value; })) << c.to;
    EXPECT_EQ(ImageValue<uint64_t>(sub, 8), uint64_t(stamp + c.value));
    if (c.value == 22) {
      EXPECT_EQ(ImageValue<uint16_t>(sub, 16), uint16_t(sequence + 1)) << "the next message's number";
    }
    sequence = ImageValue<uint16_t>(sub, 16);
  }
  // Bytes of outputs the mask leaves out stay untouched (PicoSeconds would be at 2).
  EXPECT_EQ(ImageValue<uint16_t>(sub, 2), 0);
  EXPECT_EQ(ImageValue<double>(sub, 32), 2.5);

  // A datagram for a third port is not the subscriber's.
  const std::vector<uint8_t> m = sender.Message(stamp, 33);
  const uint16_t third = uint16_t(port + 1 == devicePort ? port + 2 : port + 1);
  EXPECT_EQ(sub->OnUdpReceive(0x7F000001, third, m.data(), uint32_t(m.size()), 0x7F000001, 5000), MX_S_NOTHING_DONE);
  EXPECT_EQ(sub->OnUdpReceive(0x7F000001, port, m.data(), uint32_t(m.size()), 0x7F000001, 5000), MX_OK);
}

// Datagrams delivered in the receive context while the task cycles and a tool
// rewrites the reader-group settings: the outputs always end at the last message.
TEST_F(SubscriberOutputs, ReceiveContextAndTaskCycleShareTheOutputs) {
  Start(ReaderConfig("opc.udp://127.0.0.1:PORT"));
  ASSERT_TRUE(CycleUntil([&] { return Sub() != nullptr && Sub()->IsOperational(); }));
  COpcUaSubscriber* sub = Sub();
  const int64_t stamp = 133000000000000000;
  constexpr int kMessages = 2000;
  std::vector<std::vector<uint8_t>> messages;
  Sender sender(kUadpNmGroupHeader | kUadpNmWriterGroupId | kUadpNmSequenceNumber | kUadpNmTimestamp);
  for (int i = 1; i <= kMessages; ++i) messages.push_back(sender.Message(stamp + i, i));
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    for (const auto& m : messages)
      EXPECT_EQ(sub->OnUdpReceive(0x7F000001, port, m.data(), uint32_t(m.size()), 0x7F000001, 5000), MX_OK);
    done = true;
  });
  const uint32_t masks[2] = {kUadpNmTimestamp | kUadpNmSequenceNumber, kUadpNmTimestamp};
  for (int i = 0; !done; ++i) {
    ASSERT_EQ(sub->SetObjPara(OpcUaConnPid::ReaderGroupMessage, 4, &masks[i & 1], 0), MX_OK);
    Cycle();
  }
  receiver.join();
  ASSERT_EQ(sub->SetObjPara(OpcUaConnPid::ReaderGroupMessage, 4, &masks[0], 0), MX_OK);
  Cycle();
  EXPECT_EQ(ImageValue<uint64_t>(sub, 8), uint64_t(stamp + kMessages));
  EXPECT_EQ(ImageValue<int32_t>(sub, 40), kMessages);
  EXPECT_EQ(ImageValue<uint16_t>(sub, 16), uint16_t(sender.p.sent.size() - 1));
}

// Fixed-layout messages (no payload header) of publisher 7 reach the readers chosen as the
// payload header's ids would choose them: of that publisher, in an enabled group. R1
// waits for publisher 8, R3 sits in a disabled group, R2 takes the message at its offset
// (flags 2, PublisherId 2, group header 5; then the dataset message of 17 bytes).
TEST_F(SubscriberOutputs, FixedLayoutMessagesReachOnlyReadersOfTheirPublisherAndEnabledGroups) {
  auto reader = [](const char* name, int publisher, const char* dataSet, const char* a, const char* b) {
    return std::string(R"({"name": ")") + name + R"(", "publisherId": )" + std::to_string(publisher) +
           R"(, "writerGroupId": 1, "writerId": 1, "dataSet": ")" + dataSet + R"(", "major": 0,
        "uadpDsm": 0, "uadpNm": 0, "networkMessageNumber": 1, "dataSetOffset": 9,
        "headerLayoutUri": "http://opcfoundation.org/UA/PubSub-Layouts/UADP-Periodic-Fixed",
        "fields": [{"name": "T1", "builtInType": 11, "dataType": 11}, {"name": "T2", "builtInType": 6, "dataType": 6}],
        "targets": [{"ns": 1, "id": ")" + a + R"("}, {"ns": 1, "id": ")" + b + R"("}]})";
  };
  Start(R"({"namespaces": ["urn:dev"],
  "connections": [{"name": "In", "publisherId": 9, "url": "opc.udp://127.0.0.1:PORT",
     "readerGroups": [{"name": "RG1", "readers": [)" + reader("R1", 8, "Of8", "Task.R1", "Task.R2") + ", " +
        reader("R2", 7, "Of7", "Task.S1", "Task.S2") + R"(]},
       {"name": "RG2", "enabled": false, "readers": [)" + reader("R3", 7, "Off", "Task.R1", "Task.R2") + R"(]}]}]})");
  ASSERT_TRUE(CycleUntil([&] { return Sub() != nullptr && Sub()->IsOperational(); })) << ::testing::PrintToString(Log());
  COpcUaSubscriber* sub = Sub();
  ASSERT_TRUE(sub->FixedLayout());
  Sender sender(kUadpNmPublisherId | kUadpNmGroupHeader | kUadpNmWriterGroupId | kUadpNmNetworkMessageNumber);
  sender.p.writers[0].settings.NetworkMessageNumber = 1;
  for (int32_t v : {-42, 77}) {
    const std::vector<uint8_t> m = sender.Message(0, v);
    ASSERT_EQ(m.size(), 9u + 17);
    ASSERT_TRUE(SendTo(port, m));
    EXPECT_TRUE(CycleUntil([&] { return ImageValue<int32_t>(sub, 56) == v; })) << ::testing::PrintToString(Log());
    EXPECT_EQ(ImageValue<double>(sub, 48), 2.5);
    EXPECT_EQ(ImageValue<double>(sub, 32), 0.0) << "a reader of publisher 8";
    EXPECT_EQ(ImageValue<int32_t>(sub, 40), 0);
  }
}

// A reader whose header layout is the fixed one switches the subscriber to the
// fixed-layout dispatch; a reader with another layout does not.
struct LayoutCase {
  const char* uri;
  bool fixed;
};
class SubscriberLayout : public SubscriberOutputs, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(SubscriberLayout, HeaderLayoutUriSelectsTheDispatch) {
  Start(ReaderConfig("opc.udp://127.0.0.1:PORT", "", std::string(R"(, "headerLayoutUri": ")") + GetParam().uri + "\""));
  ASSERT_TRUE(CycleUntil([&] { return Sub() != nullptr && Sub()->IsOperational(); }));
  EXPECT_EQ(Sub()->FixedLayout(), GetParam().fixed);
}

INSTANTIATE_TEST_SUITE_P(Uris, SubscriberLayout,
                         ::testing::Values(LayoutCase{"http://opcfoundation.org/UA/PubSub-Layouts/UADP-Periodic-Fixed", true},
                                           LayoutCase{"http://opcfoundation.org/UA/PubSub-Layouts/UADP-Dynamic", false},
                                           LayoutCase{"http://opcfoundation.org/UA/PubSub-Layouts/UADP-Periodic-Fixe", false}));

// An open62541 publisher with the UADP-Periodic-Fixed header layout (no payload header,
// NetworkMessageNumber 1, GroupVersion 5), received over a loopback multicast group by
// the subscriber the configuration made. R1 waits for NetworkMessageNumber 2, R2 for 1
// at DataSetOffset 15 (flags 2, PublisherId 2, group header 11): only the fixed-layout
// dispatch hands the message to R2; without it the message's one dataset message would
// go to the first reader.
TEST_F(SubscriberOutputs, FixedLayoutMessagesOfOpen62541ReachTheirReader) {
  using uadptest::FreePort;
  using uadptest::PeerPath;
  if (access(PeerPath("open62541_publisher").c_str(), X_OK) != 0)
    DZ_SKIP_MISSING_TOOL() << "open62541 test peer not built";
  const char* group = "224.0.0.23";
  const std::string fixed =
      R"("uadpDsm": 36, "uadpNm": 63, "groupVersion": 5, "dataSetOffset": 15, "publisherId": 7, "writerGroupId": 3,
         "headerLayoutUri": "http://opcfoundation.org/UA/PubSub-Layouts/UADP-Periodic-Fixed",
         "fields": [{"name": "V1", "builtInType": 11, "dataType": 11}, {"name": "V2", "builtInType": 6, "dataType": 6}],)";
  const std::string description = R"({"namespaces": ["urn:dev"],
  "connections": [{"name": "In", "publisherId": 9, "url": "opc.udp://)" + std::string(group) + R"(:PORT",
     "readerGroups": [{"name": "RG1", "readers": [
       {"name": "R1", "writerId": 11, "dataSet": "FixedA", "networkMessageNumber": 2, )" + fixed + R"(
        "targets": [{"ns": 1, "id": "Task.R1"}, {"ns": 1, "id": "Task.R2"}]},
       {"name": "R2", "writerId": 11, "dataSet": "FixedB", "networkMessageNumber": 1, )" + fixed + R"(
        "targets": [{"ns": 1, "id": "Task.S1"}, {"ns": 1, "id": "Task.S2"}]}]}]}]})";
  Start(description);
  ASSERT_TRUE(CycleUntil([&] { return Sub() != nullptr && Sub()->IsOperational(); })) << ::testing::PrintToString(Log());
  COpcUaSubscriber* sub = Sub();
  EXPECT_TRUE(sub->FixedLayout());

  uadptest::PeerProcess peer;
  ASSERT_TRUE(peer.Start(PeerPath("open62541_publisher"),
                         {"--port", std::to_string(port), "--opc-port", std::to_string(FreePort(false)), "--address",
                          group, "--multicast", "--publisher-id", "7", "--writer-group-id", "3", "--writer-ids", "11",
                          "--types", "double,int32", "--values", "2.5,-42", "--interval", "10", "--fixed-layout",
                          "--group-version", "5"}));
  ASSERT_TRUE(peer.WaitFor([](const std::string& l) { return l == "READY"; }, std::chrono::seconds(10)));
  auto arrives = [&](double v1, int32_t v2) {
    return CycleUntil([&] {
      peer.Drain();
      return ImageValue<double>(sub, 48) == v1 && ImageValue<int32_t>(sub, 56) == v2;
    }, 5000, 200);
  };
  EXPECT_TRUE(arrives(2.5, -42)) << ::testing::PrintToString(Log());
  ASSERT_TRUE(peer.Send("set 1 77"));
  EXPECT_TRUE(arrives(2.5, 77));
  EXPECT_EQ(ImageValue<double>(sub, 32), 0.0) << "R1 waits for another NetworkMessageNumber";
  EXPECT_EQ(ImageValue<int32_t>(sub, 40), 0);
  EXPECT_EQ(sub->DataSetRecord(1)->state.receiveState, 2u);
  EXPECT_EQ(Count("Dataset message skipped"), 0);
}

// A connection that is not enabled but started by the device binds its readers with
// their datasets Paused; the datasets lay out their header fields all the same.
TEST_F(SubscriberOutputs, DisabledConnectionsDataSetsReadPaused) {
  Start(ReaderConfig("opc.udp://127.0.0.1:PORT", R"(, "enabled": false)"));
  COpcUaSubscriber* sub = nullptr;
  ASSERT_TRUE(CycleUntil([&] { return (sub = Sub()) != nullptr && sub->StartupState() == PsStartup::Prepare; }));
  EXPECT_FALSE(CycleUntil([&] { return sub->IsOperational(); }, 200)) << "not started while disabled";
  EXPECT_EQ(sub->SetStarted(1), MX_OK);
  ASSERT_TRUE(CycleUntil([&] { return sub->IsOperational(); }));
  ASSERT_EQ(sub->DataSetCount(), 1u);
  EXPECT_EQ(sub->DataSetRecord(0)->dataSet->GetState(), OpcUaPsState::Paused);
  EXPECT_EQ(sub->DataSetRecord(0)->state.receiveState, 1u);
}

// A subscriber and its reader's dataset made by a project (class ids, image areas,
// not managed): the connection's status word leads its configured area, and the
// dataset message header values reach the dataset's area through its header fields.
TEST_F(SubscriberOutputs, DataSetHeaderValuesAndTheStatusWordReachTheProjectsAreas) {
  devicePort = FreeLoopbackUdpPort();
  port = FreeLoopbackUdpPort();
  ASSERT_EQ(Create(Params({{0, PID_PubSubUdpPort, U16(devicePort)}})), MX_OK);
  InstallSymbols(ReaderSymbols());
  CreateProvider(2);  // the device serves namespace 1 itself
  const std::string description = ReaderConfig("opc.udp://127.0.0.1:" + std::to_string(port), "",
                                               R"(, "uadpDsm": 37)");  // Timestamp, Status, SequenceNumber
  IMxObject* ds = ReaderDataSet();
  ASSERT_NE(ds, nullptr);
  void* out = nullptr;
  ASSERT_EQ(CreateOpcUaSubscriber(MxClsid(0x0313008D), MxIids::Object, &out), MX_OK);
  auto* sub = static_cast<COpcUaSubscriber*>(static_cast<IMxObject*>(out));
  EXPECT_EQ(sub->SetObjectId(0x3130610), MX_OK);
  EXPECT_EQ(sub->SetObjectName("OwnIn"), MX_OK);
  EXPECT_EQ(sub->SetParentId(kDeviceId), MX_OK);
  const Bytes subParams = mxrt::BuildParamList({{0, OpcUaConnPid::BoxId, U16(1000)},
                                                {0, OpcUaConnPid::Connection, ConnectionBlob(description)},
                                                {0, OpcUaConnPid::TransportKind, U32(kPsTransportUdp)},
                                                {0, OpcUaConnPid::ImageAreas, Area(0x22, 48)}});
  ASSERT_EQ(sub->SetObjState(kMxStateSafeop, &rt->Server(), subParams.data(), uint32_t(subParams.size())), MX_OK);
  ASSERT_EQ(sub->SetObjState(kMxStateOp, &rt->Server(), nullptr, 0), MX_OK);
  now += 25000000;
  const bool up = CycleUntil([&] { return sub->IsOperational(); });
  EXPECT_TRUE(up) << ::testing::PrintToString(Log());
  if (up) {
    EXPECT_EQ(ImageValue<uint16_t>(sub, 0, 0x22), 2) << "the status word: operational";
    Sender sender(kUadpNmGroupHeader | kUadpNmWriterGroupId,
                  kUadpDsmTimestamp | kUadpDsmStatus | kUadpDsmSequenceNumber);
    for (int32_t v : {55, 56}) {
      ASSERT_TRUE(SendTo(port, sender.Message(133000000000000000 + v, v)));
      EXPECT_TRUE(CycleUntil([&] { return ImageValue<int32_t>(sub, 40, 0x22) == v; }));
    }
    const uint8_t* area = DataSetProbe::FirstArea(static_cast<COpcUaDataSet*>(ds));
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(HopGetU16(area), OpcUaPsState::Operational);
    EXPECT_NE(HopGetU64(area + 8), 0u) << "the dataset message's Timestamp";
    EXPECT_EQ(HopGetU16(area + 16), uint16_t(sender.p.entries[0].sequenceNumber - 1)) << "the last message's number";
    EXPECT_NE(HopGetU16(area + 16), 0u);
  }
  EXPECT_EQ(sub->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0), MX_OK);
  EXPECT_EQ(sub->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0), MX_OK);
  sub->Release();
  DropDataSet(ds);
}

// A subscriber a project made on a port another program holds: the connection is in
// error and says so in the status word that leads its area, where the task reads it.
TEST_F(SubscriberOutputs, ASubscriberOnAHeldPortShowsErrorInItsStatusWord) {
  devicePort = FreeLoopbackUdpPort();
  port = FreeLoopbackUdpPort();
  ASSERT_EQ(Create(Params({{0, PID_PubSubUdpPort, U16(devicePort)}})), MX_OK);
  InstallSymbols(ReaderSymbols());
  CreateProvider(2);
  IMxObject* ds = ReaderDataSet();
  ASSERT_NE(ds, nullptr);
  uadptest::UdpSocket holder;
  ASSERT_TRUE(holder.Bind(port));
  void* out = nullptr;
  ASSERT_EQ(CreateOpcUaSubscriber(MxClsid(0x0313008D), MxIids::Object, &out), MX_OK);
  auto* sub = static_cast<COpcUaSubscriber*>(static_cast<IMxObject*>(out));
  EXPECT_EQ(sub->SetObjectId(0x3130611), MX_OK);
  EXPECT_EQ(sub->SetObjectName("HeldIn"), MX_OK);
  EXPECT_EQ(sub->SetParentId(kDeviceId), MX_OK);
  const Bytes params = mxrt::BuildParamList(
      {{0, OpcUaConnPid::BoxId, U16(1000)},
       {0, OpcUaConnPid::Connection, ConnectionBlob(ReaderConfig("opc.udp://127.0.0.1:" + std::to_string(port)))},
       {0, OpcUaConnPid::TransportKind, U32(kPsTransportUdp)},
       {0, OpcUaConnPid::ImageAreas, Area(0x23, 48)}});
  ASSERT_EQ(sub->SetObjState(kMxStateSafeop, &rt->Server(), params.data(), uint32_t(params.size())), MX_OK);
  ASSERT_EQ(sub->SetObjState(kMxStateOp, &rt->Server(), nullptr, 0), MX_OK);
  now += 25000000;
  EXPECT_TRUE(CycleUntil([&] { return ImageValue<uint16_t>(sub, 0, 0x23) == 3; })) << ::testing::PrintToString(Log());
  EXPECT_EQ(sub->StartupState(), PsStartup::Error);
  int lines = 0;
  for (const auto& l : Log())
    lines += l.find("HeldIn") != std::string::npos &&
                     l.find("Could not open UDP port " + std::to_string(port)) != std::string::npos
                 ? 1
                 : 0;
  EXPECT_EQ(lines, 1) << ::testing::PrintToString(Log());
  EXPECT_EQ(sub->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0), MX_OK);
  EXPECT_EQ(sub->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0), MX_OK);
  sub->Release();
  DropDataSet(ds);
}

}  // namespace
}  // namespace pstest
