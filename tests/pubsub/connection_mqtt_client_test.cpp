// Connections with an MQTT client of their own (parameter 0x3130015): a publisher and
// a subscriber each create their client object, connect to a real mosquitto broker on
// a free loopback port, exchange a value through it, lose the connection when the
// broker is killed and come back when it is started again. A secured subscriber's keys
// are written, and new configurations applied, while its client receives on its own thread.
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "config_builder.h"
#include "connection_fixture.h"
#include "connection_rx_fixture.h"
#include "mosquitto_broker.h"
#include "required_tool.h"
#include "runtime/mqtt_client.h"
#include "pubsub_device_probe.h"

namespace pstest {
namespace {

constexpr uint32_t kOwnPublisherId = 0x3130600;
constexpr uint32_t kOwnSubscriberId = 0x3130601;
constexpr char kMqttUadp[] = "http://opcfoundation.org/UA-Profile/Transport/pubsub-mqtt-uadp";

// Dataset "Temps" (T2 DINT) published by writer 1 of group 1 and read back into R2
// (as JSON messages with their headers and the PublisherId when json is set).
std::string Config(const std::string& url, const std::string& profile, const std::string& queue, bool json = false) {
  const std::string networkMask = json ? R"(, "jsonNm": 11)" : "", dataSetMask = json ? R"(, "jsonDsm": 1919)" : "";
  const std::string writerExtra =
      (queue.empty() ? "" : R"(, "queueName": ")" + queue + R"(", "guarantee": 2)") + networkMask;
  const std::string readerExtra = (queue.empty() ? "" : R"(, "queueName": ")" + queue + R"(")") + networkMask + dataSetMask;
  const std::string profileText = profile.empty() ? "" : R"(, "profile": ")" + profile + R"(")";
  return R"({"namespaces": ["urn:dev"],
  "publishedDataSets": [{"name": "Temps", "major": 1,
     "fields": [{"name": "T2", "builtInType": 6, "dataType": 6}],
     "items": [{"ns": 1, "id": "Task.T2"}]}],
  "connections": [{"name": "Loop", "publisherId": 100, "url": ")" +
         url + R"(")" + profileText + R"(,
     "writerGroups": [{"name": "WG1", "id": 1, "interval": 10)" +
         writerExtra + R"(, "writers": [{"name": "W1", "id": 1, "dataSet": "Temps")" + dataSetMask + R"(}]}],
     "readerGroups": [{"name": "RG1", "readers": [
       {"name": "R1", "publisherId": 100, "writerGroupId": 1, "writerId": 1, "dataSet": "TempsIn", "major": 1)" +
         readerExtra + R"(,
        "fields": [{"name": "T2", "builtInType": 6, "dataType": 6}],
        "targets": [{"ns": 1, "id": "Task.R2"}]}]}]}]})";
}

// A connection with three readers of the publisher's dataset into datasets of their own:
// R1 on its queue, R2 without broker settings, R3 on a queue of its own. Over UDP it
// makes the three datasets; over MQTT it is the subscriber of the test.
std::string ThreeReaders(const std::string& url, const std::string& queue, const std::string& profile) {
  auto reader = [](const char* name, const char* dataSet, const char* target, const std::string& extra) {
    return std::string(R"({"name": ")") + name + R"(", "publisherId": 100, "writerGroupId": 1, "writerId": 1,
        "dataSet": ")" + dataSet + R"(", "major": 1, "fields": [{"name": "T2", "builtInType": 6, "dataType": 6}],
        "targets": [{"ns": 1, "id": ")" + target + R"("}])" + extra + "}";
  };
  const std::string profileText = profile.empty() ? "" : R"(, "profile": ")" + profile + R"(")";
  return R"({"namespaces": ["urn:dev"],
  "publishedDataSets": [{"name": "Temps", "major": 1,
     "fields": [{"name": "T2", "builtInType": 6, "dataType": 6}], "items": [{"ns": 1, "id": "Task.T2"}]}],
  "connections": [{"name": "Three", "publisherId": 101, "url": ")" + url + R"(")" + profileText + R"(,
     "readerGroups": [{"name": "RG1", "readers": [)" +
         reader("R1", "TempsIn", "Task.R2", R"(, "queueName": ")" + queue + R"(")") + ", " +
         reader("R2", "InR2", "Task.R3", "") + ", " +
         reader("R3", "InR3", "Task.R4", R"(, "queueName": "dz/own/refused")") + "]}]}]}";
}

class OwnMqttClient : public ConnectionTest {
 protected:
  void TearDown() override {
    for (int slot = 0; slot < 2; ++slot) Remove(slot);
    ConnectionTest::TearDown();
  }
  // Walks a connection of our own down and lets it go.
  void Remove(int slot) {
    IMxObject*& o = own[slot];
    if (o == nullptr) return;
    // OP is left only to SAFEOP.
    EXPECT_EQ(o->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0), MX_OK);
    EXPECT_EQ(o->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0), MX_OK);
    EXPECT_EQ(o->Release(), 0u);
    o = nullptr;
  }
  // A connection object of our own under the device, taken to OP.
  // Over UDP (transport) it has no MQTT client.
  COpcUaPubSubConnection* MakeConnection(int slot, bool publisher, uint16_t box, const Bytes& blob, uint16_t brokerPort,
                                         bool clientId = true, uint32_t transport = kPsTransportMqttUadp) {
    void* out = nullptr;
    const MxResult r = publisher ? CreateOpcUaPublisher(MxClsid(0x0313008E), MxIids::Object, &out)
                                 : CreateOpcUaSubscriber(MxClsid(0x0313008D), MxIids::Object, &out);
    EXPECT_EQ(r, MX_OK);
    if (MxFailed(r)) return nullptr;
    IMxObject* o = static_cast<IMxObject*>(out);
    own[slot] = o;
    EXPECT_EQ(o->SetObjectId(publisher ? kOwnPublisherId : kOwnSubscriberId), MX_OK);
    EXPECT_EQ(o->SetObjectName(publisher ? "OwnPub" : "OwnSub"), MX_OK);
    EXPECT_EQ(o->SetParentId(kDeviceId), MX_OK);
    // The box id comes first: the client's name is made from it, and the client
    // exists only once the transport kind is set.
    std::vector<mxrt::ParamSpec> list = {{0, OpcUaConnPid::BoxId, U16(box)},
                                         {0, OpcUaConnPid::OwnMqttClient, {1}},
                                         {0, OpcUaConnPid::Connection, blob},
                                         {0, OpcUaConnPid::TransportKind, U32(transport)}};
    if (transport != kPsTransportUdp)
      list.insert(list.end(), {{0, 0x2020103, Text("127.0.0.1")}, {0, 0x2020104, U16(brokerPort)}, {0, 0x2020116, U32(50)}});
    if (clientId && transport != kPsTransportUdp)
      list.push_back({0, 0x2020101, Text(publisher ? "dz-own-pub" : "dz-own-sub")});
    const Bytes params = mxrt::BuildParamList(list);
    EXPECT_EQ(o->SetObjState(kMxStateSafeop, &rt->Server(), params.data(), uint32_t(params.size())), MX_OK);
    EXPECT_EQ(o->SetObjState(kMxStateOp, &rt->Server(), nullptr, 0), MX_OK);
    return static_cast<COpcUaPubSubConnection*>(o);
  }
  // The device (with the parameters given besides its UDP port), the task's symbols (T2
  // published, R2 to R4 received), and the datasets from a configuration over UDP
  // (Config's unless given) with the provider of its namespace.
  void StartWithUdpDataSets(std::string (*config)(const std::string& url) = nullptr,
                            std::vector<mxrt::ParamSpec> device = {}) {
    device.push_back({0, PID_PubSubUdpPort, U16(FreeLoopbackUdpPort())});
    ASSERT_EQ(Create(Params(device)), MX_OK);
    dztest::LnkTableBuilder t;
    t.Symbol("Task.T2", "DINT", 0xF030, 0, 4);
    for (uint32_t r = 2; r <= 4; ++r) t.Symbol("Task.R" + std::to_string(r), "DINT", 0xF020, 4 * r, 4);
    InstallSymbols(t);
    const std::string url = "opc.udp://127.0.0.1:" + std::to_string(FreeLoopbackUdpPort());
    ASSERT_EQ(Load(config != nullptr ? config(url) : Config(url, "", "")), 0u);
    uint32_t n = 0;
    const uint16_t* table = PubSubDeviceProbe::NamespaceIndexTable(dev, &n);
    ASSERT_GE(n, 1u);
    CreateProvider(table[0]);
  }
  IMxObject* own[2] = {};
};

TEST_F(OwnMqttClient, PublisherAndSubscriberThroughARealBrokerKilledAndRestarted) {
  dztest::MosquittoBroker broker;
  std::string error;
  if (!broker.Start(&error)) DZ_SKIP_MISSING_TOOL() << "no mosquitto broker: " << error;
  ASSERT_NO_FATAL_FAILURE(StartWithUdpDataSets());
  // The device has no MQTT client: the connections bring their own.
  ASSERT_FALSE(PubSubDeviceProbe::HasMqttClient(dev));

  const Bytes blob = ConnectionBlob(Config("mqtt://127.0.0.1:" + std::to_string(broker.Port()), kMqttUadp, "dz/own/wg1"));
  ASSERT_FALSE(blob.empty());
  COpcUaPubSubConnection* pub = MakeConnection(0, true, 1000, blob, broker.Port());
  COpcUaPubSubConnection* sub = MakeConnection(1, false, 1001, blob, broker.Port());
  ASSERT_NE(pub, nullptr);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(pub->TransportKind(), kPsTransportMqttUadp);

  now += 25000000;  // the connections wait 2 s before they start
  const int slow = 1000;  // real microseconds per cycle while the broker talks
  auto both = [&] { return pub->IsOperational() && sub->IsOperational(); };
  auto value = [&] {
    int32_t v = 0;
    uint32_t length = 4;
    void* p = &v;
    return MxSucceeded(sub->GetObjPara(0x80000008u, &length, &p, 0)) ? v : -1;
  };
  ASSERT_TRUE(CycleUntil(both, 10000, slow)) << ::testing::PrintToString(Log());
  const int32_t first = 4711;
  ASSERT_EQ(pub->SetObjPara(0x80000000u, 4, &first, 0), MX_OK);
  ASSERT_TRUE(CycleUntil([&] { return value() == first; }, 10000, slow)) << ::testing::PrintToString(Log());
  EXPECT_GT(sub->Counters().received, 0u);

  broker.Kill();
  ASSERT_TRUE(CycleUntil([&] { return !pub->IsOperational() && !sub->IsOperational(); }, 10000, slow));
  // The clients report the loss through their callback: both connections go back to
  // connecting, which fails while the broker is away.
  EXPECT_GE(Count("Error connecting MQTT client (7 : MQTT_ERR_CONN_LOST)."), 2);
  ASSERT_TRUE(broker.Restart(&error)) << error;
  ASSERT_TRUE(CycleUntil(both, 20000, slow)) << ::testing::PrintToString(Log());
  const int32_t second = 815;
  ASSERT_EQ(pub->SetObjPara(0x80000000u, 4, &second, 0), MX_OK);
  EXPECT_TRUE(CycleUntil([&] { return value() == second; }, 20000, slow)) << ::testing::PrintToString(Log());
}

// Subscriptions that cannot be made: a reader without broker transport settings is
// logged once and never tried again; a subscription the client refuses is logged at its
// first refusal, counted and tried again every 5 s, while the subscriptions made stay;
// once it is taken, nothing more is tried. The reader on its queue receives throughout.
TEST_F(OwnMqttClient, SubscriptionsThatCannotBeMadeAreLoggedOnceAndOnlyTheRefusedOneIsTriedAgain) {
  dztest::MosquittoBroker broker;
  std::string error;
  if (!broker.Start(&error)) DZ_SKIP_MISSING_TOOL() << "no mosquitto broker: " << error;
  ASSERT_NO_FATAL_FAILURE(StartWithUdpDataSets([](const std::string& url) { return ThreeReaders(url, "", ""); }));
  struct Lift {
    ~Lift() { MqttClientRefuseSubscription("", MX_OK); }
  } lift;
  MqttClientRefuseSubscription("dz/own/refused", MxModuleError(LnkErr::NoMoreHandles));
  const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.Port());
  COpcUaPubSubConnection* pub = MakeConnection(0, true, 1000, ConnectionBlob(Config(url, kMqttUadp, "dz/own/wg3")),
                                               broker.Port());
  COpcUaPubSubConnection* sub = MakeConnection(1, false, 1001, ConnectionBlob(ThreeReaders(url, "dz/own/wg3", kMqttUadp)),
                                               broker.Port());
  ASSERT_NE(pub, nullptr);
  ASSERT_NE(sub, nullptr);
  auto* subscriber = static_cast<COpcUaSubscriber*>(sub);
  now += 25000000;
  const int slow = 1000;
  ASSERT_TRUE(CycleUntil([&] { return pub->IsOperational() && sub->IsOperational(); }, 10000, slow))
      << ::testing::PrintToString(Log());
  auto value = [&] {
    int32_t v = 0;
    uint32_t length = 4;
    void* p = &v;
    return MxSucceeded(sub->GetObjPara(0x80000008u, &length, &p, 0)) ? v : -1;
  };
  // 12 s: the refused subscription is tried at the start and every 5 s.
  const int64_t start = now;
  for (int32_t second = 1; second <= 12; ++second) {
    ASSERT_EQ(pub->SetObjPara(0x80000000u, 4, &second, 0), MX_OK);
    EXPECT_TRUE(CycleUntil([&] { return value() == second; }, 500, slow)) << second << ::testing::PrintToString(Log());
    now = start + second * 10000000LL;
  }
  EXPECT_EQ(Count("Dataset reader R2 - no broker transport settings: it has no queue to subscribe."), 1)
      << ::testing::PrintToString(Log());
  EXPECT_EQ(Count("Dataset reader R3 - the MQTT client refused the subscription of dz/own/refused (0x98110716 (no more handles), 1 "
                  "refused so far)."),
            1);
  EXPECT_EQ(Count("refused the subscription"), 1);
  EXPECT_GE(subscriber->SubscriptionsRefused(), 3u);
  EXPECT_LE(subscriber->SubscriptionsRefused(), 4u);
  EXPECT_FALSE(subscriber->Subscribed());
  MqttClientRefuseSubscription("", MX_OK);
  now += 50000000;
  EXPECT_TRUE(CycleUntil([&] { return subscriber->Subscribed(); }, 100, slow));
  const uint32_t refused = subscriber->SubscriptionsRefused();
  now += 200000000;
  CycleUntil([] { return false; }, 20, slow);
  EXPECT_EQ(subscriber->SubscriptionsRefused(), refused);
  EXPECT_EQ(Count("no broker transport settings"), 1);
}

}  // namespace
}  // namespace pstest

namespace pstest {
namespace {

// Own clients without a client id: the subscriber's gets one made of the local net id
// and its name, the publisher's its PublisherId; the broker sees both connect. The
// unmanaged publisher goes by the connection's name.
TEST_F(OwnMqttClient, ClientsWithoutClientIdConnectUnderMadeUpIds) {
  dztest::MosquittoBroker broker;
  std::string error;
  if (!broker.Start(&error)) DZ_SKIP_MISSING_TOOL() << "no mosquitto broker: " << error;
  ASSERT_NO_FATAL_FAILURE(StartWithUdpDataSets());
  const Bytes blob = ConnectionBlob(Config("mqtt://127.0.0.1:" + std::to_string(broker.Port()), kMqttUadp, "dz/own/id"));
  COpcUaPubSubConnection* sub = MakeConnection(1, false, 1001, blob, broker.Port(), false);
  COpcUaPubSubConnection* pub = MakeConnection(0, true, 1000, blob, broker.Port(), false);
  ASSERT_NE(sub, nullptr);
  ASSERT_NE(pub, nullptr);
  char name[32] = {};
  EXPECT_EQ(pub->GetObjectName(name, sizeof(name)), MX_OK);
  EXPECT_STREQ(name, "Loop");
  EXPECT_EQ(sub->GetObjectName(name, sizeof(name)), MX_OK);
  EXPECT_STREQ(name, "OwnSub") << "the subscriber keeps its object name";
  uint8_t local[8] = {};
  ASSERT_EQ(rt->Router().GetLocalAddress(local), MX_OK);
  char id[64];
  std::snprintf(id, sizeof(id), "%d.%d.%d.%d.%d.%d_OwnSub", local[0], local[1], local[2], local[3], local[4], local[5]);
  now += 25000000;
  ASSERT_TRUE(CycleUntil([&] { return sub->IsOperational(); }, 10000, 1000)) << ::testing::PrintToString(Log());
  for (const std::string& expected : {std::string(" as ") + id, std::string(" as 100 ")})
    EXPECT_TRUE(CycleUntil([&] { return broker.Log().find(expected) != std::string::npos; }, 2000, 1000))
        << expected << "\n" << broker.Log();
}

}  // namespace
}  // namespace pstest

namespace pstest {
namespace {

// Reader "FromA" of secured group RG1 (security group SG1): writer 11 of publisher 7,
// group 3, its DINT into Task.R2.
std::string SecuredReader(const std::string& url, const std::string& profile, const std::string& queue) {
  const std::string profileText = profile.empty() ? "" : R"(, "profile": ")" + profile + R"(")";
  const std::string queueText = queue.empty() ? "" : R"(, "queueName": ")" + queue + R"(")";
  return R"({"namespaces": ["urn:dev"], "publishedDataSets": [],
  "connections": [{"name": "Keyed", "publisherId": 101, "url": ")" + url + R"(")" + profileText + R"(,
     "readerGroups": [{"name": "RG1", "securityMode": 3, "securityGroupId": "SG1", "readers": [
       {"name": "FromA", "publisherId": 7, "writerGroupId": 3, "writerId": 11, "dataSet": "InA", "major": 0)" +
         queueText + R"(,
        "fields": [{"name": "T2", "builtInType": 6, "dataType": 6}], "targets": [{"ns": 1, "id": "Task.R2"}]}]}]}]})";
}

// A plain MQTT client of the test that publishes at QoS 1. At the broker's pace, each
// publish waits (bounded) for the broker's acknowledgement of its message, so a long
// stream never runs ahead of the broker; else a publish only hands the message to the
// client's own thread.
class MqttSender {
 public:
  enum class Pace { Free, BrokerAck };
  explicit MqttSender(Pace pace) : m_pace(pace) {}
  ~MqttSender() {
    if (m_client == nullptr) return;
    const int disconnected = mosquitto_disconnect(m_client);
    EXPECT_TRUE(disconnected == MOSQ_ERR_SUCCESS || disconnected == MOSQ_ERR_NO_CONN) << disconnected;
    EXPECT_EQ(mosquitto_loop_stop(m_client, false), MOSQ_ERR_SUCCESS);
    mosquitto_destroy(m_client);
  }
  MqttSender(const MqttSender&) = delete;
  MqttSender& operator=(const MqttSender&) = delete;

  bool Connect(uint16_t port) {
    if (mosquitto_lib_init() != MOSQ_ERR_SUCCESS) return false;
    m_client = mosquitto_new(nullptr, true, this);
    if (m_client == nullptr) return false;
    mosquitto_publish_callback_set(m_client, [](mosquitto*, void* self, int mid) {
      auto* me = static_cast<MqttSender*>(self);
      std::lock_guard<std::mutex> g(me->m_mutex);
      me->m_acked = mid;
      me->m_ack.notify_all();
    });
    return mosquitto_connect(m_client, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS &&
           mosquitto_loop_start(m_client) == MOSQ_ERR_SUCCESS;
  }
  bool Send(const char* topic, const void* payload, size_t length) {
    int mid = 0;
    // Held from the publish on, so that an acknowledgement arriving at once is not missed.
    std::unique_lock<std::mutex> g(m_mutex);
    if (mosquitto_publish(m_client, &mid, topic, int(length), payload, 1, false) != MOSQ_ERR_SUCCESS) return false;
    return m_pace == Pace::Free || m_ack.wait_for(g, std::chrono::seconds(10), [&] { return m_acked == mid; });
  }
  bool Send(const char* topic, const Bytes& payload) { return Send(topic, payload.data(), payload.size()); }

 private:
  const Pace m_pace;
  mosquitto* m_client = nullptr;
  std::mutex m_mutex;
  std::condition_variable m_ack;
  int m_acked = 0;
};

// Keys of security group SG1 are written through the device again and again while the
// subscriber's own MQTT client receives, on its own thread, a stream of secured messages
// of token 1, which the first write replaces: each write changes the key sets that
// thread checks the messages with, and trims the past key sets by asking the replay
// records (which that thread updates) whether token 1 is still sent. Every message is
// taken with the kept keys of token 1. Run under ThreadSanitizer, this shows the writes
// and the reception never touch the keys or the records at once.
TEST_F(OwnMqttClient, KeyWritesWhileTheOwnClientReceivesSecuredMessagesAreSerialisedWithTheReception) {
  dztest::MosquittoBroker broker;
  std::string error;
  if (!broker.Start(&error)) DZ_SKIP_MISSING_TOOL() << "no mosquitto broker: " << error;
  ASSERT_NO_FATAL_FAILURE(StartWithUdpDataSets([](const std::string& url) { return SecuredReader(url, "", ""); }));
  constexpr char kTopic[] = "dz/own/keyed";
  const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.Port());
  COpcUaPubSubConnection* sub =
      MakeConnection(1, false, 1001, ConnectionBlob(SecuredReader(url, kMqttUadp, kTopic)), broker.Port());
  ASSERT_NE(sub, nullptr);
  ASSERT_EQ(Result(Write(OpcUaPsGroup::SecurityKeys, 0, GroupKeys(128, 1, 1))), 0u);
  now += 25000000;
  ASSERT_TRUE(CycleUntil([&] { return sub->IsOperational(); }, 10000, 1000)) << ::testing::PrintToString(Log());

  uadptest::Publisher a;
  a.AddGroup(3, kRxNm, kUadpSecuritySignAndEncrypt);
  a.AddWriter(11, "int32");
  uadptest::InstallKeys(a.security, 128, 1, 1, 600000);
  ASSERT_EQ(a.Prepare(), MX_OK);
  constexpr int32_t kMessages = 400;
  std::vector<Bytes> messages;
  for (int32_t v = 1; v <= kMessages; ++v) {
    uadptest::SetValue(a.writers[0].fields[0], std::to_string(v));
    ASSERT_EQ(a.Publish(), MX_OK);
    messages.push_back(a.sent.back());
  }

  // The receiving thread reads the clock: from here on the test's clock stands still.
  auto value = [&] { return ImageDint(sub, 8); };
  auto cycleUntilTaken = [&](std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (value() == 0 && std::chrono::steady_clock::now() < deadline) {
      Cycle();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return value() != 0;
  };
  MqttSender sender(MqttSender::Pace::Free);
  ASSERT_TRUE(sender.Connect(broker.Port()));
  // One message at a time until the subscription takes one (those sent before the broker
  // had it are lost), then the rest at once.
  size_t sent = 0;
  bool taken = false;
  while (!taken && sent < 20) {
    ASSERT_TRUE(sender.Send(kTopic, messages[sent++]));
    taken = cycleUntilTaken(std::chrono::seconds(2));
  }
  ASSERT_TRUE(taken) << ::testing::PrintToString(Log());
  while (sent < messages.size()) ASSERT_TRUE(sender.Send(kTopic, messages[sent++]));
  uint32_t token = 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (value() != kMessages && std::chrono::steady_clock::now() < deadline) {
    ++token;
    ASSERT_EQ(Result(Write(OpcUaPsGroup::SecurityKeys, 0, GroupKeys(128, token, uint8_t(token)))), 0u);
  }
  EXPECT_EQ(value(), kMessages) << ::testing::PrintToString(Log());
  EXPECT_GT(token, 2u);
  EXPECT_EQ(TokenOf(sub->Security().CurrentKeySet()), token);
  EXPECT_TRUE(sub->Security().IsPastToken(1));
  EXPECT_EQ(sub->Counters().verificationsFailed, 0u);
  EXPECT_EQ(sub->Counters().replayDropped, 0u);
  // Gone before the broker: the client reports a lost broker on its own thread.
  Remove(1);
}

}  // namespace
}  // namespace pstest

namespace pstest {
namespace {

// Reader "FromA" (writer 11 of publisher 7, group 3: its DINT into Task.R2 through dataset
// InA) on queue `queue` (over UDP the connection's own port stands for the queue). With a
// queue `ahead`, a disabled group comes first whose reader of the same writer is on it.
std::string StreamReader(const std::string& url, const std::string& profile, const std::string& queue,
                         const std::string& ahead, bool json) {
  const std::string masks = json ? R"(, "jsonNm": 11, "jsonDsm": 1919)" : "";
  auto reader = [&](const char* name, const std::string& q) {
    return std::string(R"({"name": ")") + name + R"(", "publisherId": 7, "writerGroupId": 3, "writerId": 11,
        "dataSet": "InA", "major": 0)" + (q.empty() ? "" : R"(, "queueName": ")" + q + R"(")") + masks + R"(,
        "fields": [{"name": "T2", "builtInType": 6, "dataType": 6}], "targets": [{"ns": 1, "id": "Task.R2"}]})";
  };
  const std::string disabled =
      ahead.empty() ? "" : R"({"name": "RG0", "enabled": false, "readers": [)" + reader("Gone", ahead) + "]}, ";
  const std::string profileText = profile.empty() ? "" : R"(, "profile": ")" + profile + R"(")";
  return R"({"namespaces": ["urn:dev"], "publishedDataSets": [],
  "connections": [{"name": "Stream", "publisherId": 101, "url": ")" + url + R"(")" + profileText + R"(,
     "readerGroups": [)" + disabled + R"({"name": "RG1", "readers": [)" + reader("FromA", queue) + "]}]}]}";
}

// Delivers message i = 1, 2, ... from a thread of its own until stopped, at most
// kMaxMessages (the UADP sequence numbers stay below their wrap): odd ones carry +i to
// the first destination, even ones -i to the second, so a value's sign tells where it
// went. `deliver` returns false on a failure, which ends the stream.
class AlternatingStream {
 public:
  static constexpr int32_t kMaxMessages = 60000;
  using Deliver = std::function<bool(int32_t i, int32_t value)>;
  explicit AlternatingStream(Deliver deliver) : m_deliver(std::move(deliver)) {
    m_thread = std::thread([this] {
      for (int32_t i = 1; i <= kMaxMessages && !m_stop.load(); ++i)
        if (!m_deliver(i, i % 2 == 1 ? i : -i)) {
          m_failed.store(true);
          return;
        }
    });
  }
  ~AlternatingStream() { Stop(); }
  void Stop() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
  }
  bool Failed() const { return m_failed.load(); }

 private:
  Deliver m_deliver;
  std::atomic<bool> m_stop{false}, m_failed{false};
  std::thread m_thread;
};

struct StreamCase {
  const char* name;
  uint32_t transport;
  const char* profile;
};

const StreamCase kStreamCases[] = {
    {"UadpOverMqtt", kPsTransportMqttUadp, kMqttUadp},
    {"JsonOverMqtt", kPsTransportMqttJson, "http://opcfoundation.org/UA-Profile/Transport/pubsub-mqtt-json"},
    {"UadpOverUdp", kPsTransportUdp, ""},
};

class ConfigurationWhileReceiving : public OwnMqttClient, public testing::WithParamInterface<StreamCase> {};

// A subscriber receives a stream of messages on the thread of its own MQTT client (over
// UDP: on a thread other than the connection's task, as the device's poller runs in a
// task of its own) while its task applies new configurations again and again: the
// reader alternates between the two destinations of the stream, and the second
// configuration keeps the first destination only for a reader of a disabled group. After
// each switch the reader takes the messages of its new destination only, with every
// value the stream sends there. Run under ThreadSanitizer, this shows a configuration is
// swapped only while reception is not reading it.
TEST_P(ConfigurationWhileReceiving, EachSwitchTakesTheNewDestinationOnly) {
  const StreamCase& c = GetParam();
  const bool udp = c.transport == kPsTransportUdp;
  const bool json = c.transport == kPsTransportMqttJson;
  dztest::MosquittoBroker broker;
  std::string error;
  if (!udp && !broker.Start(&error)) DZ_SKIP_MISSING_TOOL() << "no mosquitto broker: " << error;
  ASSERT_NO_FATAL_FAILURE(
      StartWithUdpDataSets([](const std::string& url) { return StreamReader(url, "", "", "", false); }));
  // The two destinations: queues, or the connection's UDP ports.
  const uint16_t ports[2] = {FreeLoopbackUdpPort(), FreeLoopbackUdpPort()};
  ASSERT_NE(ports[0], ports[1]);
  const std::string queues[2] = {"dz/own/stream/a", "dz/own/stream/b"};
  auto url = [&](int d) {
    return udp ? "opc.udp://127.0.0.1:" + std::to_string(ports[d]) : "mqtt://127.0.0.1:" + std::to_string(broker.Port());
  };
  const Bytes blobs[2] = {ConnectionBlob(StreamReader(url(0), c.profile, udp ? "" : queues[0], "", json)),
                          ConnectionBlob(StreamReader(url(1), c.profile, udp ? "" : queues[1], udp ? "" : queues[0], json))};
  ASSERT_FALSE(blobs[0].empty());
  ASSERT_FALSE(blobs[1].empty());
  COpcUaPubSubConnection* sub =
      MakeConnection(1, false, 1001, blobs[0], udp ? 0 : broker.Port(), true, c.transport);
  ASSERT_NE(sub, nullptr);
  now += 25000000;
  ASSERT_TRUE(CycleUntil([&] { return sub->IsOperational(); }, 10000, 1000)) << ::testing::PrintToString(Log());
  const uint32_t local = static_cast<COpcUaSubscriber*>(sub)->LocalAddress();

  uadptest::Publisher a;
  a.AddGroup(3, kRxNm);
  a.AddWriter(11, "int32");
  ASSERT_EQ(a.Prepare(), MX_OK);
  MqttSender mqtt(MqttSender::Pace::BrokerAck);
  if (!udp) {
    ASSERT_TRUE(mqtt.Connect(broker.Port()));
  }
  auto* receiver = static_cast<IMxUdpReceiveCallback*>(static_cast<COpcUaSubscriber*>(sub));
  // Over UDP one datagram a cycle, as a sender at the task's pace (until the test ends).
  std::atomic<uint64_t> cycles{0};
  std::atomic<bool> ending{false};
  auto nextCycle = [&] {
    const uint64_t seen = cycles.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (cycles.load() == seen && !ending.load()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  AlternatingStream stream([&](int32_t i, int32_t value) {
    const int d = i % 2 == 1 ? 0 : 1;
    if (json) {
      const std::string text = R"({"MessageId":"m-)" + std::to_string(i) +
                               R"(","MessageType":"ua-data","PublisherId":"7","Messages":[{"DataSetWriterId":11,)"
                               R"("Payload":{"T2":)" + std::to_string(value) + "}}]}";
      return mqtt.Send(queues[d].c_str(), text.data(), text.size());
    }
    uadptest::SetValue(a.writers[0].fields[0], std::to_string(value));
    if (a.Publish() != MX_OK) return false;
    const Bytes m = a.sent.back();
    a.sent.clear();
    if (!udp) return mqtt.Send(queues[d].c_str(), m.data(), m.size());
    if (!nextCycle()) return false;
    // Taken, or not meant for the connection: either is an answer of reception.
    const MxResult r = receiver->OnUdpReceive(local, ports[d], m.data(), uint32_t(m.size()), 0x7F000001u, 50000);
    return r == MX_OK || r == MX_S_NOTHING_DONE || r == MX_E_INVALID_STATE;
  });

  // R2's value; 0 while a new configuration has no image yet.
  auto value = [&] {
    int32_t v = 0;
    uint32_t length = 4;
    void* p = &v;
    return MxSucceeded(sub->GetObjPara(0x80000008u, &length, &p, 0)) ? v : 0;
  };
  // Cycles (1 ms of the test's clock each) until done or the real time is up; every
  // value seen on the way must pass check.
  auto cycleUntil = [&](auto done, auto check, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      now += 10000;
      Cycle();
      ++cycles;
      if (!check(value())) return false;
      if (done()) return true;
      std::this_thread::yield();
    }
    return false;
  };
  auto any = [](int32_t) { return true; };
  constexpr int kSwitches = 12;
  for (int s = 1; s <= kSwitches && !HasFatalFailure(); ++s) {
    SCOPED_TRACE(s);
    const int d = s % 2;  // the first switch goes to the second destination
    auto ofDestination = [d](int32_t v) { return d == 0 ? v > 0 : v < 0; };
    auto* object = static_cast<IOpcUaPubSubObject*>(sub);
    ASSERT_EQ(object->StopForUpdate(), MX_OK);
    ASSERT_EQ(sub->SetObjPara(OpcUaConnPid::Connection, uint32_t(blobs[d].size()), blobs[d].data(), 0), MX_OK);
    ASSERT_EQ(object->EndUpdate(true), MX_OK);
    ASSERT_TRUE(cycleUntil([&] { return sub->IsOperational() && ofDestination(value()); }, any, std::chrono::seconds(30)))
        << value() << " " << stream.Failed() << ::testing::PrintToString(Log());
    // From here on only this destination's values, and they keep coming.
    const int32_t first = value();
    EXPECT_TRUE(cycleUntil([&] { return std::abs(value()) >= std::abs(first) + 40; }, ofDestination,
                           std::chrono::seconds(30)))
        << first << " then " << value() << " " << stream.Failed();
  }
  ending.store(true);
  stream.Stop();
  EXPECT_FALSE(stream.Failed());
  // Gone before the broker: the client reports a lost broker on its own thread.
  Remove(1);
}

INSTANTIATE_TEST_SUITE_P(Transports, ConfigurationWhileReceiving, testing::ValuesIn(kStreamCases),
                         [](const testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace pstest

namespace pstest {
namespace {

class DiagnosticsWhileExchanging : public OwnMqttClient, public testing::WithParamInterface<StreamCase> {};

// A publisher and a subscriber exchange messages through a real broker (sent by the
// cycle, received on the subscriber's own client thread) while a thread of the test reads
// both connections' diagnostics records through the device's request path again and
// again, as the runtime's messaging context does; the broker is killed and restarted on
// the way, so the connections go through their start-up states meanwhile. Every count in
// a record stays or rises from one read to the next, the start-up state is one there is,
// and the records show the messages flowing before and after. Run under
// ThreadSanitizer, this shows a record is read only while neither the cycle nor the
// reception writes what it reports.
TEST_P(DiagnosticsWhileExchanging, RecordsReadFromAnotherThreadNeverGoBack) {
  const StreamCase& c = GetParam();
  dztest::MosquittoBroker broker;
  std::string error;
  if (!broker.Start(&error)) DZ_SKIP_MISSING_TOOL() << "no mosquitto broker: " << error;
  // Combined image mode: the device hands a command to its connection on the thread
  // that delivers it, not in its cycle.
  ASSERT_NO_FATAL_FAILURE(StartWithUdpDataSets(
      nullptr, {{0, OpcUaPsPid::Mode, U32(1)}, {0, OpcUaPsPid::ImageSizes, ImageSizes(64, 32, 32)}}));
  const bool json = c.transport == kPsTransportMqttJson;
  const Bytes blob =
      ConnectionBlob(Config("mqtt://127.0.0.1:" + std::to_string(broker.Port()), c.profile, "dz/own/diag", json));
  ASSERT_FALSE(blob.empty());
  COpcUaPubSubConnection* pub = MakeConnection(0, true, 1000, blob, broker.Port(), true, c.transport);
  COpcUaPubSubConnection* sub = MakeConnection(1, false, 1001, blob, broker.Port(), true, c.transport);
  ASSERT_NE(pub, nullptr);
  ASSERT_NE(sub, nullptr);
  now += 25000000;
  ASSERT_TRUE(CycleUntil([&] { return pub->IsOperational() && sub->IsOperational(); }, 10000, 1000))
      << ::testing::PrintToString(Log());

  // The record: the counters one word each (sent first, received third), the start-up
  // state last.
  constexpr size_t kWords = kPubSubDiagnosticsSize / 4;
  const uint16_t ports[2] = {pub->GetPort(), sub->GetPort()};
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> reads{0}, sent{0}, received{0};
  std::string fault;  // the reader's first finding; read after it has ended
  std::thread reader([&] {
    uint32_t last[2][kWords] = {};
    uint32_t invokeId = 0x70000000;
    while (!stop.load() && fault.empty()) {
      for (int k = 0; k < 2 && fault.empty(); ++k) {
        Bytes request;
        Put32(request, 0x80000001u);
        Put32(request, 0);
        Put32(request, kPubSubDiagnosticsSize);
        dev->OnHopCommand(peer->Build(HopAddr_Make(kNetId, ports[k]), LnkCmd::Read, ++invokeId, request));
        // Answered at once, on this thread.
        const Bytes record = ReadData(peer->Answer(invokeId));
        peer->blocks.clear();
        const std::string who = k == 0 ? "publisher" : "subscriber";
        if (record.size() != kPubSubDiagnosticsSize) {
          fault = who + ": a record of " + std::to_string(record.size()) + " bytes";
          break;
        }
        for (size_t w = 0; w + 1 < kWords; ++w) {
          const uint32_t v = Get32(record.data() + 4 * w);
          if (v < last[k][w] && fault.empty())
            fault = who + ": word " + std::to_string(w) + " went from " + std::to_string(last[k][w]) + " to " +
                    std::to_string(v);
          last[k][w] = v;
        }
        const uint32_t state = Get32(record.data() + kPubSubDiagnosticsSize - 4);
        if (state > PsStartup::Stopped && fault.empty()) fault = who + ": state " + std::to_string(state);
      }
      sent.store(last[0][0]);
      received.store(last[1][2]);
      reads.fetch_add(1);
    }
  });
  struct Join {
    std::thread& thread;
    std::atomic<bool>& stop;
    ~Join() {
      stop.store(true);
      if (thread.joinable()) thread.join();
    }
  } join{reader, stop};

  // Cycles (1 ms of the test's clock each, or `step` ticks: a message every 10 ms, with a
  // new value) until done, or the real time is up.
  int32_t value = 0;
  auto cycleUntil = [&](auto done, int64_t step = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      ++value;
      if (pub->SetObjPara(0x80000000u, 4, &value, 0) != MX_OK) return false;
      now += step;
      Cycle();
      if (done()) return true;
      std::this_thread::yield();
    }
    return false;
  };
  // The reader has seen the messages flow; then the broker goes and comes back, which
  // takes both connections through their start-up states while the reader reads them, and
  // the messages flow again.
  constexpr uint32_t kEnough = 50;
  auto flowing = [&](uint32_t more) {
    const uint32_t reads0 = reads.load(), sent0 = sent.load(), received0 = received.load();
    return cycleUntil([&] {
      return reads.load() >= reads0 + 4 * more && sent.load() >= sent0 + more && received.load() >= received0 + more;
    });
  };
  EXPECT_TRUE(flowing(kEnough)) << reads.load() << " reads, " << sent.load() << " sent, " << received.load()
                                << " received, " << fault;
  broker.Kill();
  EXPECT_TRUE(cycleUntil([&] { return !pub->IsOperational() && !sub->IsOperational(); }));
  ASSERT_TRUE(broker.Restart(&error)) << error;
  // A connection whose attempt failed waits its retry interval (3 s of the test's clock)
  // before the next: 100 ms a cycle, so that a machine that runs few cycles a second still
  // gets there.
  EXPECT_TRUE(cycleUntil([&] { return pub->IsOperational() && sub->IsOperational(); }, 1000000))
      << ::testing::PrintToString(Log());
  EXPECT_TRUE(flowing(kEnough / 5)) << reads.load() << " reads, " << sent.load() << " sent, " << received.load()
                                    << " received, " << fault;
  stop.store(true);
  reader.join();
  EXPECT_EQ(fault, "");
  // Gone before the broker: a client reports a lost broker on its own thread.
  Remove(0);
  Remove(1);
}

INSTANTIATE_TEST_SUITE_P(Transports, DiagnosticsWhileExchanging, testing::Values(kStreamCases[0], kStreamCases[1]),
                         [](const testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace pstest
