// Publisher and subscriber objects created by a configuration: fields resolved
// through the namespace provider to a task's symbols, start-up to "Now
// operational.", values published over loopback UDP and received into the
// subscriber's image.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "config_builder.h"
#include "connection_fixture.h"
#include "mosquitto_broker.h"
#include "module/messaging/hop_addr.h"
#include "os/mx_os_control.h"
#include "peer_process.h"
#include "pubsub/opcua_dataset.h"
#include "required_tool.h"
#include "tests/support/opcua_dataset_probe.h"
#include "tests/support/variant_builders.h"

namespace pstest {

// Binds a UDP socket to the loopback address with port 0, so the system picks a free port, then
// reads the chosen port back with getsockname and closes the socket. The port is free only at the
// moment of the call; it is returned in host byte order.
uint16_t FreeLoopbackUdpPort() {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t n = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

namespace {

// One connection that publishes dataset "Temps" (T1 LREAL, T2 DINT) and reads its own
// messages back into R1 and R2.
std::string LoopbackConfig(const std::string& url, const std::string& extraConnection = "",
                           const std::string& writerGroupExtra = "", const std::string& readerExtra = "") {
  // The three extras are pasted in raw: extraConnection right after the url's closing quote,
  // writerGroupExtra after the interval, readerExtra after the reader's major, so each must start
  // with a comma. The reader asks for publisher 100, group 1, writer 1, which are exactly the ids
  // this connection publishes with, so it reads its own messages.
  return R"({"namespaces": ["urn:dev"],
  "publishedDataSets": [{"name": "Temps", "major": 1,
     "fields": [{"name": "T1", "builtInType": 11, "dataType": 11}, {"name": "T2", "builtInType": 6, "dataType": 6}],
     "items": [{"ns": 1, "id": "Task.T1"}, {"ns": 1, "id": "Task.T2"}]}],
  "connections": [{"name": "Loop", "publisherId": 100, "url": ")" +
         url + R"(")" + extraConnection + R"(,
     "writerGroups": [{"name": "WG1", "id": 1, "interval": 10)" +
         writerGroupExtra + R"(, "writers": [{"name": "W1", "id": 1, "dataSet": "Temps"}]}],
     "readerGroups": [{"name": "RG1", "readers": [
       {"name": "R1", "publisherId": 100, "writerGroupId": 1, "writerId": 1, "dataSet": "TempsIn", "major": 1)" +
         readerExtra + R"(,
        "fields": [{"name": "T1", "builtInType": 11, "dataType": 11}, {"name": "T2", "builtInType": 6, "dataType": 6}],
        "targets": [{"ns": 1, "id": "Task.R1"}, {"ns": 1, "id": "Task.R2"}]}]}]}]})";
}

// Copies the bytes of v, in host byte order, into a buffer of sizeof(T) bytes, the form SetObjPara
// takes for an image write.
template <typename T>
Bytes Raw(T v) {
  Bytes b(sizeof(T));
  std::memcpy(b.data(), &v, sizeof(T));
  return b;
}

// Reads sizeof(T) bytes of the connection's image at offset by asking GetObjPara for the id with
// bit 31 set and the offset in its low bits. If the call fails, the expectation fails and a
// zero-initialised T is returned.
template <typename T>
T ImageValue(COpcUaPubSubConnection* c, uint32_t offset) {
  T v{};
  uint32_t length = sizeof(T);
  void* p = &v;
  EXPECT_EQ(c->GetObjPara(0x80000000u | offset, &length, &p, 0), MX_OK);
  return v;
}

class PubSubConnections : public ConnectionTest {
 protected:
  // Two separate free ports are taken: the one kept in port goes into the configuration's url, the
  // other becomes the device's own UDP port through PID_PubSubUdpPort.
  void StartDevice() {
    port = FreeLoopbackUdpPort();
    ASSERT_EQ(Create(Params({{0, PID_PubSubUdpPort, U16(FreeLoopbackUdpPort())}})), MX_OK);
    InstallSymbols(TaskSymbols());
  }
  std::string UdpUrl() const { return "opc.udp://127.0.0.1:" + std::to_string(port); }
  // The configuration written, its namespace served, the connections' 2 s wait over.
  void LoadAndStart(const std::string& config) {
    ASSERT_EQ(Load(config), 0u);
    CreateMappedProvider();
    // The clock counts in units of 100 ns, so 25,000,000 is 2.5 s, enough to clear the 2 s wait of
    // the connections.
    now += 25000000;
  }
  // Returns false while the configuration has not yet made a publisher object.
  bool PublisherOperational() {
    COpcUaPubSubConnection* pub = Connection(OpcUaPsKind::Publisher);
    return pub != nullptr && pub->IsOperational();
  }
  uint16_t port = 0;
};

TEST_F(PubSubConnections, UdpLoopbackPublishesTaskValuesIntoTheSubscribersImage) {
  StartDevice();
  ASSERT_EQ(Load(LoopbackConfig(UdpUrl())), 0u);
  CreateMappedProvider();
  now += 25000000;  // the connections wait 2 s before they start
  ASSERT_TRUE(CycleUntil([&] { return BothOperational(); })) << ::testing::PrintToString(Log());
  EXPECT_EQ(Count("Now operational."), 2);
  COpcUaPubSubConnection* pub = Connection(OpcUaPsKind::Publisher);
  COpcUaPubSubConnection* sub = Connection(OpcUaPsKind::Subscriber);
  EXPECT_EQ(pub->TransportKind(), kPsTransportUdp);
  ASSERT_EQ(pub->DataSetCount(), 1u);
  // The publisher's record holds LREAL T1 at image offset 0 and DINT T2 right behind its 8 bytes,
  // at offset 8.
  const PsDataSetRecord* rec = pub->DataSetRecord(0);
  ASSERT_EQ(rec->fieldCount, 2u);
  EXPECT_EQ(rec->fields[0].desc.dataType, 11);
  EXPECT_EQ(rec->fields[1].desc.dataType, 6);
  EXPECT_EQ(rec->fields[1].imageOffset, 8u);

  // The writes go to the publisher's image at offsets 0 and 8; on the subscriber side the same two
  // values are read at 16 and 24. Both fields travel in one dataset message, so once the DINT has
  // arrived the LREAL is checked without another wait.
  ASSERT_EQ(pub->SetObjPara(0x80000000u, 8, Raw(21.5).data(), 0), MX_OK);
  ASSERT_EQ(pub->SetObjPara(0x80000008u, 4, Raw<int32_t>(-77).data(), 0), MX_OK);
  EXPECT_TRUE(CycleUntil([&] { return ImageValue<int32_t>(sub, 24) == -77; }));
  EXPECT_EQ(ImageValue<double>(sub, 16), 21.5);
  EXPECT_GT(pub->Counters().sent, 0u);
  EXPECT_GT(sub->Counters().received, 0u);

  // A new value follows.
  ASSERT_EQ(pub->SetObjPara(0x80000008u, 4, Raw<int32_t>(12345).data(), 0), MX_OK);
  EXPECT_TRUE(CycleUntil([&] { return ImageValue<int32_t>(sub, 24) == 12345; }));
}

// Only Task.T1 is installed, so resolving Task.T2 for the dataset must fail; the publisher has to
// reach its Error state within 200 cycles, with exactly one log line for the missing node and no
// connection operational.
TEST_F(PubSubConnections, AFieldWithoutSymbolParksTheConnectionInItsErrorState) {
  StartDevice();
  dztest::LnkTableBuilder t;
  t.Symbol("Task.T1", "LREAL", 0xF030, 0, 8);
  InstallSymbols(t);
  LoadAndStart(LoopbackConfig(UdpUrl()));
  ASSERT_TRUE(CycleUntil([&] {
    COpcUaPubSubConnection* pub = Connection(OpcUaPsKind::Publisher);
    return pub != nullptr && pub->StartupState() == PsStartup::Error;
  }, 200));
  EXPECT_EQ(Count("Could not resolve field info of node 1:Task.T2"), 1);
  EXPECT_EQ(Count("Now operational."), 0);
}

TEST_F(PubSubConnections, MqttThroughARealBrokerKilledAndRestarted) {
  dztest::MosquittoBroker broker;
  std::string error;
  if (!broker.Start(&error)) DZ_SKIP_MISSING_TOOL() << "no mosquitto broker: " << error;
  ASSERT_EQ(Create(Params({{0, PID_PubSubUdpPort, U16(FreeLoopbackUdpPort())},
                           {0, PID_PubSubCreateMqttClient, {1}},
                           {0, 0x2020103, Text("127.0.0.1")},
                           {0, 0x2020104, U16(broker.Port())},
                           {0, 0x2020116, U32(50)}})), MX_OK);
  InstallSymbols(TaskSymbols());
  const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.Port());
  // The writer group and the reader share the queue "dz/loop/wg1", so the reader gets the group's
  // messages back through the broker.
  ASSERT_EQ(Load(LoopbackConfig(url, R"(, "profile": "http://opcfoundation.org/UA-Profile/Transport/pubsub-mqtt-uadp")",
                                R"(, "queueName": "dz/loop/wg1", "guarantee": 2)", R"(, "queueName": "dz/loop/wg1")")),
            0u);
  CreateMappedProvider();
  now += 25000000;
  const int slow = 1000;  // real microseconds per cycle while the broker talks
  ASSERT_TRUE(CycleUntil([&] { return BothOperational(); }, 10000, slow)) << ::testing::PrintToString(Log());
  COpcUaPubSubConnection* pub = Connection(OpcUaPsKind::Publisher);
  COpcUaPubSubConnection* sub = Connection(OpcUaPsKind::Subscriber);
  EXPECT_EQ(pub->TransportKind(), kPsTransportMqttUadp);
  ASSERT_EQ(pub->SetObjPara(0x80000008u, 4, Raw<int32_t>(4711).data(), 0), MX_OK);
  ASSERT_TRUE(CycleUntil([&] { return ImageValue<int32_t>(sub, 24) == 4711; }, 10000, slow));

  // Killing the broker must take the publisher out of operation and log the lost client; after the
  // restart both sides must come back on their own, proven by a fresh value reaching the
  // subscriber.
  broker.Kill();
  ASSERT_TRUE(CycleUntil([&] { return !pub->IsOperational(); }, 10000, slow));
  EXPECT_GE(Count("Lost MQTT client connection"), 1);
  ASSERT_TRUE(broker.Restart(&error)) << error;
  ASSERT_TRUE(CycleUntil([&] { return BothOperational(); }, 20000, slow));
  ASSERT_EQ(pub->SetObjPara(0x80000008u, 4, Raw<int32_t>(815).data(), 0), MX_OK);
  EXPECT_TRUE(CycleUntil([&] { return ImageValue<int32_t>(sub, 24) == 815; }, 20000, slow));
}

// The publisher schedules on twice the task's cycle time when the runtime's readiness
// object answered: a PublishingInterval of 10 ms at a 1 ms task then sends every 5th
// cycle; the subscriber keeps the task's cycle time.
TEST_F(PubSubConnections, TheReadinessAnswerDoublesThePublishersCycleTime) {
  // With the readiness call failing, the publisher runs at the 1 ms task cycle and a 10 ms
  // interval sends every 10th cycle: 200 / 10 = 20. Answered with MX_OK, the publisher runs at 2
  // ms, so it sends every 5th cycle: 200 / 5 = 40.
  struct Case {
    MxResult readiness;
    uint32_t publisherNs, subscriberNs, sentIn200Cycles;
  } cases[] = {{MX_E_FAIL, 1000000, 1000000, 20}, {MX_OK, 2000000, 1000000, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.readiness);
    StartDevice();
    ready.SetResult(c.readiness);  // asked by the connections on their way to SAFEOP
    LoadAndStart(LoopbackConfig(UdpUrl()));
    ASSERT_TRUE(CycleUntil([&] { return BothOperational(); })) << ::testing::PrintToString(Log());
    COpcUaPubSubConnection* pub = Connection(OpcUaPsKind::Publisher);
    COpcUaPubSubConnection* sub = Connection(OpcUaPsKind::Subscriber);
    auto cycleTime = [](COpcUaPubSubConnection* conn) {
      uint32_t ns = 0, length = 4;
      void* p = &ns;
      EXPECT_EQ(conn->GetObjPara(OpcUaConnPid::CycleTime, &length, &p, 0), MX_OK);
      return ns;
    };
    EXPECT_EQ(cycleTime(pub), c.publisherNs);
    EXPECT_EQ(cycleTime(sub), c.subscriberNs);
    const uint32_t sent = pub->Counters().sent;
    Cycle(200);
    EXPECT_EQ(pub->Counters().sent - sent, c.sentIn200Cycles);
    // Each case tears down device and provider, so the next StartDevice starts from nothing.
    Destroy();
    DestroyProvider();
  }
}

// Allocation failures while a connection made by a configuration prepares its datasets
// and messages: each one, from the first allocation of that step to the last, parks
// the connection in its error state with one log line that names the buffer, and
// leaves nothing allocated behind (the fixture counts the live blocks).
TEST_F(PubSubConnections, EachFailedAllocationOfThePreparationIsNamedOnceAndParksTheConnection) {
  // One text per buffer the preparation allocates; a parked connection must log exactly one of
  // them.
  const char* const texts[] = {"Failed allocate data set images.", "Error allocating memory for dataset info.",
                               "Error allocating memory for dataset sequence number.",
                               "Error allocating memory for temporary buffer."};
  struct Case {
    uint32_t kind;
    const char* groups;
  } cases[] = {
      {OpcUaPsKind::Publisher,
       R"("writerGroups": [{"name": "WG1", "id": 1, "interval": 10, "writers": [{"name": "W1", "id": 1, "dataSet": "Temps"}]}])"},
      {OpcUaPsKind::Subscriber, R"("readerGroups": [{"name": "RG1", "readers": [
         {"name": "R1", "publisherId": 100, "writerGroupId": 1, "writerId": 1, "dataSet": "TempsIn", "major": 1,
          "fields": [{"name": "T1", "builtInType": 11, "dataType": 11}, {"name": "T2", "builtInType": 6, "dataType": 6}],
          "targets": [{"ns": 1, "id": "Task.R1"}, {"ns": 1, "id": "Task.R2"}]}]}])"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::set<std::string> seen;
    uint32_t failures = 0;
    // Round n fails the n-th allocation of the preparation cycle. The loop ends at the first n
    // that does not park the connection, so the failing allocations must follow one another from
    // the first; at least four of them are required, and together they must name all four buffers.
    for (uint64_t n = 1; n < 64; ++n) {
      SCOPED_TRACE(n);
      StartDevice();
      LoadAndStart(R"({"namespaces": ["urn:dev"],
  "publishedDataSets": [{"name": "Temps", "major": 1,
     "fields": [{"name": "T1", "builtInType": 11, "dataType": 11}, {"name": "T2", "builtInType": 6, "dataType": 6}],
     "items": [{"ns": 1, "id": "Task.T1"}, {"ns": 1, "id": "Task.T2"}]}],
  "connections": [{"name": "Mem", "publisherId": 100, "url": ")" + UdpUrl() + "\", " + c.groups + "}]}");
      COpcUaPubSubConnection* conn = nullptr;
      // The fault is armed only once the connection has reached the Images state, so the single
      // Cycle that follows is the one that runs the preparation.
      ASSERT_TRUE(CycleUntil([&] {
        conn = Connection(c.kind);
        return conn != nullptr && conn->StartupState() == PsStartup::Images;
      })) << ::testing::PrintToString(Log());
      // Only log lines written from this point on are searched, so lines of earlier rounds are not
      // counted.
      const size_t before = Log().size();
      MxOsControl::FailAllocation(n);
      Cycle();
      // The fault is cleared again with 0 before the checks and the teardown run.
      MxOsControl::FailAllocation(0);
      const bool parked = conn->StartupState() == PsStartup::Error;
      if (parked) {
        ++failures;
        const std::vector<std::string> all = Log();
        int named = 0;
        for (size_t i = before; i < all.size(); ++i)
          for (const char* text : texts)
            if (all[i].find(text) != std::string::npos) {
              ++named;
              seen.insert(text);
            }
        EXPECT_EQ(named, 1) << ::testing::PrintToString(all);
      } else {
        // Past the step's last allocation: the connection goes on to work.
        EXPECT_TRUE(CycleUntil([&] { return conn->IsOperational(); })) << ::testing::PrintToString(Log());
      }
      Destroy();
      DestroyProvider();
      if (!parked) break;
    }
    EXPECT_GT(failures, 3u);
    // Images, settings, sequence numbers and the codec's block each fail on their own.
    EXPECT_EQ(seen.size(), std::size(texts)) << ::testing::PrintToString(seen);
  }
}

// The image of a published field gone (its encode fails): the writer group stops, the
// dataset object reads Error (3), and the log says it once.
TEST_F(PubSubConnections, AFailedEncodeStopsTheGroupAndSetsItsDataSetInError) {
  StartDevice();
  LoadAndStart(LoopbackConfig(UdpUrl()));
  ASSERT_TRUE(CycleUntil([&] { return BothOperational(); })) << ::testing::PrintToString(Log());
  COpcUaPubSubConnection* pub = Connection(OpcUaPsKind::Publisher);
  IOpcUaDataSet* ds = dev->GetDataSet("Temps");
  ASSERT_NE(ds, nullptr);
  // The group must have sent at least once before its field is broken, so the later Error state
  // comes from the encode.
  ASSERT_TRUE(CycleUntil([&] { return pub->Counters().sent > 0; }));
  EXPECT_NE(ds->GetState(), OpcUaPsState::Error);
  // With the first field's image pointer set to null in the publisher's record, the next encode of
  // the dataset fails.
  const_cast<PsDataSetRecord*>(pub->DataSetRecord(0))->uadpFields[0].image = nullptr;
  EXPECT_TRUE(CycleUntil([&] { return ds->GetState() == OpcUaPsState::Error; }, 100));
  const uint32_t sent = pub->Counters().sent;
  // The condition never holds, so this simply runs 100 more cycles in which nothing may be sent.
  CycleUntil([] { return false; }, 100);
  EXPECT_EQ(pub->Counters().sent, sent) << "the group stays disabled";
  EXPECT_EQ(Count("Error encoding dataset - writer group 1 has been disabled."), 1);
  ds->Release();
}

// Datasets a project made with a state word in their area: the one that only a
// disabled writer names is told it is not in use (Disabled, 0); the one that an
// enabled writer publishes as well is not.
TEST_F(PubSubConnections, ADisabledWritersDataSetIsToldItIsNotInUse) {
  StartDevice();
  DataSetMetaDataType meta;
  // The two fields, T1 of built-in type 11 and T2 of type 6, with the items taken from Task.T1 and
  // Task.T2, are shared by both datasets; only the name and the area parameter differ between
  // them.
  EXPECT_EQ(meta.Fields.Resize(2), MX_OK);
  const uint8_t types[2] = {11, 6};
  PublishedDataItemsDataType items;
  EXPECT_EQ(items.PublishedData.Resize(2), MX_OK);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(meta.Fields[i].Name.AssignCString(i == 0 ? "T1" : "T2"), MX_OK);
    meta.Fields[i].BuiltInType = types[i];
    meta.Fields[i].DataType.SetNumeric(0, types[i]);
    EXPECT_EQ(dztest::SetString(items.PublishedData[i].PublishedVariable, 1, i == 0 ? "Task.T1" : "Task.T2"), MX_OK);
    items.PublishedData[i].AttributeId = 13;
  }
  std::vector<IMxObject*> made;
  for (uint32_t k = 0; k < 2; ++k) {
    const char* name = k == 0 ? "Spare" : "Shared";
    EXPECT_EQ(meta.Name.AssignCString(name), MX_OK);
    Bytes area;
    for (uint32_t v : {0u, 0x31u + k, 0u, 16u}) Put32(area, v);
    const Bytes params = mxrt::BuildParamList({{0, 0x3130002, EncodedStructure(meta)}, {0, 0x3130004, EncodedStructure(items)}, {0, 0x3000029, area}});
    IMxObject* o = nullptr;
    ASSERT_EQ(rt->Server().CreateObject(MxClsid(0x03130091), MxIids::Object, reinterpret_cast<void**>(&o), name,
                                        kDeviceId, 0, kMxStateOp, params.data(), uint32_t(params.size())),
              MX_OK);
    made.push_back(o);
    // What the task's image held before: anything but a state.
    ASSERT_NE(DataSetProbe::FirstArea(static_cast<COpcUaDataSet*>(o)), nullptr);
    // 0xFFFF is marked in the first word of each area, so a state written later can be told from
    // what was there before.
    HopPutU16(DataSetProbe::FirstArea(static_cast<COpcUaDataSet*>(o)), 0xFFFF);
  }
  // Spare is named only by the disabled W2; Shared is named by the enabled W1 and by the disabled
  // W3. Only Spare's area may turn to Disabled, and Shared's must keep 0xFFFF.
  const std::string config = R"({"namespaces": ["urn:dev"],
  "connections": [{"name": "Out", "publisherId": 100, "url": ")" + UdpUrl() + R"(",
     "writerGroups": [{"name": "WG1", "id": 1, "interval": 10, "writers": [
       {"name": "W1", "id": 1, "dataSet": "Shared"},
       {"name": "W2", "id": 2, "dataSet": "Spare", "enabled": false},
       {"name": "W3", "id": 3, "dataSet": "Shared", "enabled": false}]}]}]})";
  LoadAndStart(config);
  ASSERT_TRUE(CycleUntil([&] { return PublisherOperational(); })) << ::testing::PrintToString(Log());
  EXPECT_EQ(HopGetU16(DataSetProbe::FirstArea(static_cast<COpcUaDataSet*>(made[0]))), OpcUaPsState::Disabled);
  EXPECT_EQ(static_cast<IOpcUaDataSet*>(static_cast<COpcUaDataSet*>(made[0]))->GetState(), OpcUaPsState::Disabled);
  EXPECT_EQ(HopGetU16(DataSetProbe::FirstArea(static_cast<COpcUaDataSet*>(made[1]))), 0xFFFF);
  // Each dataset made by hand is taken down to SAFEOP and then INIT before its reference is
  // released.
  for (IMxObject* o : made) {
    EXPECT_EQ(o->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0), MX_OK);
    EXPECT_EQ(o->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0), MX_OK);
    o->Release();
  }
}

// Our publisher object, created by a configuration, to the open62541 subscriber peer.
TEST_F(PubSubConnections, OurPublisherObjectToTheOpen62541Subscriber) {
  using namespace std::chrono_literals;
  // The test is skipped unless the peer program exists and may be run.
  if (access(uadptest::PeerPath("open62541_subscriber").c_str(), X_OK) != 0)
    DZ_SKIP_MISSING_TOOL() << "open62541 test peers not built";
  StartDevice();
  const unsigned peerPort = uadptest::FreePort(true);
  uadptest::PeerProcess peer;
  ASSERT_TRUE(peer.Start(uadptest::PeerPath("open62541_subscriber"),
                         {"--port", std::to_string(peerPort), "--opc-port", std::to_string(uadptest::FreePort(false)),
                          "--publisher-id", "7", "--writer-group-id", "3", "--writer-ids", "11", "--types",
                          "double,int32", "--security", "none", "--address", "127.0.0.1", "--field-mask", "0"}));
  // The peer prints READY once it listens; values are not sent before then.
  ASSERT_TRUE(peer.WaitFor([](const std::string& l) { return l == "READY"; }, 10s));
  // PublisherId, group header with WriterGroupId and SequenceNumber, payload header.
  const std::string url = "opc.udp://127.0.0.1:" + std::to_string(peerPort);
  const std::string config = R"({"namespaces": ["urn:dev"],
  "publishedDataSets": [{"name": "Temps", "major": 1,
     "fields": [{"name": "T1", "builtInType": 11, "dataType": 11}, {"name": "T2", "builtInType": 6, "dataType": 6}],
     "items": [{"ns": 1, "id": "Task.T1"}, {"ns": 1, "id": "Task.T2"}]}],
  "connections": [{"name": "ToPeer", "publisherId": 7, "url": ")" + url + R"(",
     "writerGroups": [{"name": "WG3", "id": 3, "interval": 10, "nmMask": 103,
                       "writers": [{"name": "W11", "id": 11, "dataSet": "Temps"}]}]}]})";
  LoadAndStart(config);
  ASSERT_TRUE(CycleUntil([&] { return PublisherOperational(); })) << ::testing::PrintToString(Log());
  COpcUaPubSubConnection* pub = Connection(OpcUaPsKind::Publisher);
  ASSERT_EQ(pub->SetObjPara(0x80000000u, 8, Raw(2.5).data(), 0), MX_OK);
  ASSERT_EQ(pub->SetObjPara(0x80000008u, 4, Raw<int32_t>(-42).data(), 0), MX_OK);
  // Each expected line is what the peer prints for writer 11, field index and value; a line is
  // struck from the set as soon as it is seen.
  std::set<std::string> expected = {"VALUE 11 0 2.5", "VALUE 11 1 -42"};
  // Each round runs 10 cycles, then waits 20 ms of real time and scans only the lines that came in
  // during that wait. Lines printed before from was taken are skipped, which is harmless because
  // the publisher sends the same values every interval. At most 200 rounds run, and whatever is
  // still expected is reported as not received.
  for (int round = 0; round < 200 && !expected.empty(); ++round) {
    CycleUntil([] { return false; }, 10);
    const size_t from = peer.lines.size();
    peer.WaitFor([&](const std::string&) { return false; }, 20ms);
    for (size_t i = from; i < peer.lines.size(); ++i) expected.erase(peer.lines[i]);
  }
  for (const std::string& e : expected) ADD_FAILURE() << "not received: " << e;
  EXPECT_GT(pub->Counters().sent, 0u);
}

}  // namespace
}  // namespace pstest
