// The publisher object's UADP announcements through a real mosquitto broker: once
// the connection is operational the metadata of its writer, the connection and
// its status arrive, retained, on their topics, and read back through the
// announcement reader; after the broker was lost and is back they come again.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "connection_fixture.h"
#include "mosquitto_broker.h"
#include "opcua/types/generated/opcua_structures.h"
#include "uadp_announcement_reader.h"
#include "required_tool.h"
#include "pubsub_device_probe.h"
#include "tests/support/result_print.h"

namespace pstest {

uint16_t FreeLoopbackUdpPort();

namespace {

// Everything published on the topics it subscribed.
class Collector final : public IMqttClientCallback {
 public:
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  MxResult QueryInterface(const MxGuid&, void**) override { return MX_E_NOINTERFACE; }
  MxResult OnMessage(const char* topic, const uint8_t* payload, uint32_t length, uint32_t, uint32_t retain) override {
    std::lock_guard<std::mutex> g(m_mutex);
    messages.push_back({topic, std::vector<uint8_t>(payload, payload + length), retain != 0});
    return MX_OK;
  }
  MxResult OnSubscribed(int32_t) override {
    ++subscribed;
    return MX_OK;
  }
  MxResult OnPublished(int32_t) override { return MX_OK; }
  MxResult OnConnectionState(uint32_t, int32_t) override { return MX_OK; }

  struct Message {
    std::string topic;
    std::vector<uint8_t> data;
    bool retained;
  };
  std::vector<Message> Take() {
    std::lock_guard<std::mutex> g(m_mutex);
    return messages;
  }
  size_t Size() {
    std::lock_guard<std::mutex> g(m_mutex);
    return messages.size();
  }
  std::atomic<int> subscribed{0};

 private:
  std::mutex m_mutex;
  std::vector<Message> messages;
};

std::string Config(const std::string& url) {
  return R"({"namespaces": ["urn:dev"],
  "publishedDataSets": [{"name": "Temps", "major": 1,
     "fields": [{"name": "T1", "builtInType": 11, "dataType": 11}, {"name": "T2", "builtInType": 6, "dataType": 6}],
     "items": [{"ns": 1, "id": "Task.T1"}, {"ns": 1, "id": "Task.T2"}]}],
  "connections": [{"name": "Loop", "publisherId": 100, "url": ")" +
         url + R"(", "profile": "http://opcfoundation.org/UA-Profile/Transport/pubsub-mqtt-uadp",
     "writerGroups": [{"name": "WG1", "id": 1, "interval": 10, "queueName": "dz/ann/wg1",
        "writers": [{"name": "W1", "id": 11, "dataSet": "Temps", "metaDataQueue": "dz/ann/meta"}]}]}]})";
}

class UadpAnnouncements : public ConnectionTest {};

TEST_F(UadpAnnouncements, ArriveRetainedAfterEveryConnectionAndReadBack) {
  dztest::MosquittoBroker broker;
  std::string error;
  if (!broker.Start(&error)) DZ_SKIP_MISSING_TOOL() << "no mosquitto broker: " << error;
  ASSERT_EQ(Create(Params({{0, PID_PubSubUdpPort, U16(FreeLoopbackUdpPort())},
                           {0, PID_PubSubCreateMqttClient, {1}},
                           {0, 0x2020103, Text("127.0.0.1")},
                           {0, 0x2020104, U16(broker.Port())},
                           {0, 0x2020116, U32(50)}})), MX_OK);
  dztest::LnkTableBuilder symbolsTable;
  symbolsTable.Symbol("Task.T1", "LREAL", 0xF030, 0, 8);
  symbolsTable.Symbol("Task.T2", "DINT", 0xF030, 8, 4);
  InstallSymbols(symbolsTable);
  ASSERT_EQ(Load(Config("mqtt://127.0.0.1:" + std::to_string(broker.Port()))), 0u);
  uint32_t n = 0;
  const uint16_t* table = PubSubDeviceProbe::NamespaceIndexTable(dev, &n);
  ASSERT_GE(n, 1u);
  CreateProvider(table[0]);
  now += 25000000;
  const int slow = 1000;
  COpcUaPubSubConnection* connection = nullptr;
  ASSERT_TRUE(CycleUntil(
      [&] {
        connection = Connection(OpcUaPsKind::Publisher);
        return connection != nullptr && connection->IsOperational();
      },
      10000, slow))
      << ::testing::PrintToString(Log());
  auto* pub = static_cast<COpcUaPublisher*>(connection);
  // Metadata, connection and status (a failed pass is sent again whole).
  ASSERT_TRUE(CycleUntil([&] { return pub->AnnouncementSequence() >= 3; }, 10000, slow));

  // A client of the runtime's MQTT class on the test's broker, connected.
  auto connectClient = [&](uint32_t oid, Collector* collector, IMqttClient** client, IMxObject** object) {
    void* out = nullptr;
    ASSERT_EQ(rt->Server().CreateObject(MxClsids::MqttClient, MxIids::MqttClient, &out, kMqttClientObjectName, oid,
                                        0xFFFFFFFF, kMxStatePreop),
              MX_OK);
    *client = static_cast<IMqttClient*>(out);
    EXPECT_EQ((*client)->QueryInterface(MxIids::Object, reinterpret_cast<void**>(object)), MX_OK);
    const uint32_t port = broker.Port(), retry = 20;
    ASSERT_EQ((*object)->SetObjPara(kMqttPidPort, 4, &port, 0), MX_OK);
    ASSERT_EQ((*object)->SetObjPara(kMqttPidRetryDelay, 4, &retry, 0), MX_OK);
    ASSERT_EQ((*object)->SetObjState(kMxStateOp, &rt->Server(), nullptr, 0), MX_OK);
    int32_t state = 99;
    ASSERT_TRUE(CycleUntil(
        [&] { return MxSucceeded((*client)->GetConnectionState(collector, 1, &state)) && state == 0; }, 10000, slow));
  };
  // The pass is published asynchronously: the broker holds all of it once a first
  // subscriber has its last message, the status. Only then are a later subscriber's
  // copies sure to come from what the broker retained.
  {
    Collector probe;
    IMqttClient* probeClient = nullptr;
    IMxObject* probeObject = nullptr;
    ASSERT_NO_FATAL_FAILURE(connectClient(0x3130778, &probe, &probeClient, &probeObject));
    ASSERT_EQ(probeClient->Subscribe("opcua/uadp/status/100", 1), MX_OK);
    ASSERT_TRUE(CycleUntil([&] { return probe.Size() >= 1; }, 10000, slow));
    EXPECT_EQ(probeObject->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0), MX_OK);
    probeObject->Release();
    probeClient->Release();
  }

  // A subscriber that comes later still gets all three: they are retained.
  Collector collector;
  IMqttClient* client = nullptr;
  IMxObject* object = nullptr;
  ASSERT_NO_FATAL_FAILURE(connectClient(0x3130777, &collector, &client, &object));
  ASSERT_EQ(client->Subscribe("opcua/uadp/#", 1), MX_OK);
  ASSERT_EQ(client->Subscribe("dz/ann/meta", 1), MX_OK);
  ASSERT_TRUE(CycleUntil([&] { return collector.Size() >= 3; }, 10000, slow));

  bool seen[3] = {};
  int sequence[3] = {-1, -1, -1};
  for (const auto& m : collector.Take()) {
    SCOPED_TRACE(m.topic);
    EXPECT_TRUE(m.retained);
    UadpAnnouncement a;
    DataSetMetaDataType meta;
    OpcUaArray<PubSubConnectionDataType> connections;
    ASSERT_EQ(ReadUadpAnnouncement(m.data.data(), uint32_t(m.data.size()), &a, &meta, &connections), MX_OK);
    EXPECT_EQ(a.publisherId.type, kUadpPublisherIdUInt16);
    EXPECT_EQ(a.publisherId.number, 100u);
    if (m.topic == "dz/ann/meta") {
      seen[0] = true;
      sequence[0] = a.sequenceNumber;
      EXPECT_EQ(a.dataSetWriterId, 11);
      EXPECT_EQ(std::string(meta.Name.Data(), size_t(meta.Name.Size())), "Temps");
      ASSERT_EQ(meta.Fields.Count(), 2);
      EXPECT_EQ(meta.Fields[1].BuiltInType, 6);
    } else if (m.topic == "opcua/uadp/connection/100") {
      seen[1] = true;
      sequence[1] = a.sequenceNumber;
      ASSERT_EQ(connections.Count(), 1);
      EXPECT_EQ(connections[0].ReaderGroups.Count(), 0);
      ASSERT_EQ(connections[0].WriterGroups.Count(), 1);
      EXPECT_EQ(connections[0].WriterGroups[0].DataSetWriters[0].DataSetWriterId, 11);
    } else if (m.topic == "opcua/uadp/status/100") {
      seen[2] = true;
      sequence[2] = a.sequenceNumber;
      EXPECT_EQ(a.state, 2);  // Operational
    } else {
      ADD_FAILURE() << "unexpected topic";
    }
  }
  EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
  // One sequence number per announcement, in the order they are sent.
  EXPECT_LT(sequence[0], sequence[1]);
  EXPECT_LT(sequence[1], sequence[2]);
  const uint16_t before = pub->AnnouncementSequence();

  // The broker lost and back: the announcements are sent again.
  broker.Kill();
  ASSERT_TRUE(CycleUntil([&] { return !pub->IsOperational(); }, 10000, slow));
  ASSERT_TRUE(broker.Restart(&error)) << error;
  ASSERT_TRUE(
      CycleUntil([&] { return pub->IsOperational() && pub->AnnouncementSequence() >= before + 3; }, 20000, slow));

  EXPECT_EQ(object->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0), MX_OK);
  object->Release();
  client->Release();
}

}  // namespace
}  // namespace pstest
