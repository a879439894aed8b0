// The MQTT client stand-in against a real mosquitto broker on a free loopback port:
// creation by class id under its name, parameters, connection state with the error
// number, publish and subscribe with QoS and retain, and reconnection after the broker
// was killed and started again.
#include "runtime/mqtt_client.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mosquitto_broker.h"
#include "runtime/runtime.h"
#include "tests/support/result_print.h"

namespace {

using namespace std::chrono_literals;

// Waits until the condition holds, at most the given time (an upper bound for a
// failing test; a passing one returns as soon as it holds).
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
  // The condition is checked every 2 ms and at least once; a condition with side effects, such as
  // Poll asking to connect, therefore runs many times. Past the deadline it returns false without
  // a last check.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct Message {
  std::string topic;
  std::string payload;
  uint32_t qos;
  uint32_t retain;
};

// refs starts at 1 for the test's own hold, so the test can see the client's AddRef and Release;
// Release never deletes, the callbacks live on the test stack. The lists are guarded by the mutex
// because calls may come from another thread than the test's.
class CCallback final : public IMqttClientCallback {
 public:
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  MxResult QueryInterface(const MxGuid&, void**) override { return MX_E_NOINTERFACE; }
  // The payload is copied by its length, so zero bytes and 0xFF survive and an empty payload reads
  // as "".
  MxResult OnMessage(const char* topic, const uint8_t* payload, uint32_t length, uint32_t qos,
                     uint32_t retain) override {
    std::lock_guard<std::mutex> g(mutex);
    messages.push_back({topic, std::string(reinterpret_cast<const char*>(payload), length), qos, retain});
    return MX_OK;
  }
  // Only counted; tests wait for the count to rise after each Subscribe.
  MxResult OnSubscribed(int32_t) override {
    ++subscribed;
    return MX_OK;
  }
  // Ids are kept so that a test can wait for the acknowledgement of one particular message.
  MxResult OnPublished(int32_t messageId) override {
    std::lock_guard<std::mutex> g(mutex);
    publishedIds.push_back(messageId);
    ++published;
    return MX_OK;
  }
  // Whether the broker acknowledged the message of this id (QoS 1 and 2; QoS 0 once sent).
  bool Published(int32_t messageId) {
    std::lock_guard<std::mutex> g(mutex);
    return std::find(publishedIds.begin(), publishedIds.end(), messageId) != publishedIds.end();
  }
  // Kept in order of arrival: tests read the first as the connection and the second as its loss.
  MxResult OnConnectionState(uint32_t connected, int32_t error) override {
    std::lock_guard<std::mutex> g(mutex);
    states.push_back({connected, error});
    return MX_OK;
  }
  // Returns a copy taken under the lock, so a test can index it while messages keep arriving.
  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> g(mutex);
    return messages;
  }
  std::vector<std::pair<uint32_t, int32_t>> States() {
    std::lock_guard<std::mutex> g(mutex);
    return states;
  }
  std::atomic<uint32_t> refs{1};
  std::atomic<int> subscribed{0}, published{0};

 private:
  std::vector<int32_t> publishedIds;
  std::mutex mutex;
  std::vector<Message> messages;
  std::vector<std::pair<uint32_t, int32_t>> states;
};

// One client as the PubSub device makes it: through the object factory under its
// name, parameters, then walked to OP.
class Client {
 public:
  // Each Client holds two references, the IMqttClient and the IMxObject queried from it, and
  // releases both in its destructor. Parameters are set while the object is in PREOP, before any
  // connection.
  Client(mxrt::CRuntime& rt, uint16_t port, const char* name = kMqttClientObjectName) : m_rt(rt) {
    void* out = nullptr;
    EXPECT_EQ(rt.Server().CreateObject(MxClsids::MqttClient, MxIids::MqttClient, &out, name, 0x3130010, 0xFFFFFFFF,
                                       kMxStatePreop),
              MX_OK);
    client = static_cast<IMqttClient*>(out);
    EXPECT_EQ(client->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&object)), MX_OK);
    // Written as 4-byte values, the size the port, retry delay and keep alive accept.
    const uint32_t p = port, retry = 20, keepAlive = 5;
    EXPECT_EQ(object->SetObjPara(kMqttPidPort, 4, &p, 0), MX_OK);
    EXPECT_EQ(object->SetObjPara(kMqttPidRetryDelay, 4, &retry, 0), MX_OK);
    EXPECT_EQ(object->SetObjPara(kMqttPidKeepAlive, 4, &keepAlive, 0), MX_OK);
  }
  // Walks the object down to INIT before releasing; that walk is what lets the client give up a
  // callback (see ConnectsOnlyInOpAndWhenAsked).
  ~Client() {
    EXPECT_EQ(object->SetObjState(kMxStateInit, &m_rt.Server(), nullptr, 0), MX_OK);
    object->Release();
    client->Release();
  }
  MxResult To(uint32_t state) { return object->SetObjState(state, &m_rt.Server(), nullptr, 0); }
  // error starts at 99 so a call that writes nothing shows. connect 1 asks the client to connect,
  // 0 only reports, as ConnectsOnlyInOpAndWhenAsked shows.
  int32_t Poll(IMqttClientCallback* cb = nullptr, uint32_t connect = 1) {
    int32_t error = 99;
    EXPECT_EQ(client->GetConnectionState(cb, connect, &error), MX_OK);
    return error;
  }
  // Polls with connect 1 until the state is success, at most the 5 s of WaitFor.
  bool Connect(IMqttClientCallback* cb = nullptr) {
    EXPECT_EQ(To(kMxStateOp), MX_OK);
    return WaitFor([&] { return Poll(cb) == kMqttErrSuccess; });
  }

  IMqttClient* client = nullptr;
  IMxObject* object = nullptr;

 private:
  mxrt::CRuntime& m_rt;
};

// A broker is started for each test; tests that need it away call Kill or Stop themselves. Clients
// are locals of the test bodies, so they are gone before rt and broker.
class MqttClientTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(broker.Start(&error)) << error;
  }
  dztest::MosquittoBroker broker;
  mxrt::CRuntime rt;
};

TEST_F(MqttClientTest, CreatedUnderItsNameWithParametersOfExactLength) {
  Client c(rt, broker.Port(), "OPC UA Pub/Sub MQTT Client:1");
  char name[64];
  ASSERT_EQ(c.object->GetObjectName(name, sizeof name), MX_OK);
  EXPECT_STREQ(name, "OPC UA Pub/Sub MQTT Client:1");
  uint32_t id = 0, parent = 0;
  EXPECT_EQ(c.object->GetObjectId(&id), MX_OK);
  EXPECT_EQ(c.object->GetParentId(&parent), MX_OK);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, 0xFFFFFFFFu);
  // The parent is the one given to CreateObject.
  EXPECT_EQ(parent, 0x3130010u);
  void* byId = nullptr;
  // GetObject hands out a reference of its own, released at once.
  ASSERT_EQ(rt.Server().GetObject(id, MxIids::MqttClient, &byId), MX_OK);  // found by its id
  static_cast<IMqttClient*>(byId)->Release();

  // An empty client id reads back empty (the PubSub device then sets its own).
  char buffer[300];
  void* p = buffer;
  uint32_t n = sizeof buffer;
  // n goes in as the buffer size and comes back as the length written.
  ASSERT_EQ(c.object->GetObjPara(kMqttPidClientId, &n, &p, 0), MX_OK);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(c.object->SetObjPara(kMqttPidClientId, 15, "10.1.2.3.1.1_Dv", 0), MX_OK);
  n = sizeof buffer;
  ASSERT_EQ(c.object->GetObjPara(kMqttPidClientId, &n, &p, 0), MX_OK);
  EXPECT_EQ(std::string(buffer, n), "10.1.2.3.1.1_Dv");
  n = 3;
  // Three bytes are too few for the 15-byte id: MX_E_SIZE, with n set to the length needed.
  EXPECT_EQ(c.object->GetObjPara(kMqttPidClientId, &n, &p, 0), MX_E_SIZE);
  EXPECT_EQ(n, 15u);

  // The password is taken but never given back.
  EXPECT_EQ(c.object->SetObjPara(kMqttPidPassword, 6, "secret", 0), MX_OK);
  n = sizeof buffer;
  EXPECT_EQ(c.object->GetObjPara(kMqttPidPassword, &n, &p, 0), MxModuleError(LnkErr::AccessRefused));

  const std::string longText(256, 'x');
  // Two little-endian bytes, 0x5B then 0x07, value 0x075B.
  const uint8_t two[4] = {0x5B, 0x07, 0, 0};
  struct {
    uint32_t id;
    uint32_t length;
    const void* data;
    MxResult expected;
  } writes[] = {
      {kMqttPidClientId, 256, longText.data(), MX_E_SIZE},
      {kMqttPidHost, 0, "", MX_E_SIZE},
      {kMqttPidHost, 4, "a\0bc", MX_E_INVALID_PARAM},
      {kMqttPidPort, 2, two, MX_OK},
      {kMqttPidPort, 3, two, MX_E_SIZE},
      {kMqttPidKeepAlive, 2, two, MX_E_SIZE},
      {kMqttPidKeepAlive, 4, "\x04\0\0\0", MX_E_INVALID_PARAM},
      {kMqttPidRetryDelay, 4, "\x05\0\0\0", MX_E_INVALID_PARAM},
      {kMqttPidCleanSession, 4, two, MX_E_SIZE},
      {0x202011E, 3, "abc", MX_OK},
      {0x202011E, 1025, longText.data(), MX_E_SIZE},
      {0x2020102, 1, "a", MX_E_PARAM_NOT_SERVED},
      {0x2020120, 1, "a", MX_E_PARAM_NOT_SERVED},
  };
  for (const auto& w : writes) {
    // The 1025-byte row would read past longText's 256 bytes, so it gets a buffer of its own
    // length.
    if (w.length > longText.size()) {
      std::vector<uint8_t> big(w.length, 'x');
      EXPECT_EQ(c.object->SetObjPara(w.id, w.length, big.data(), 0), w.expected) << std::hex << w.id;
    } else {
      EXPECT_EQ(c.object->SetObjPara(w.id, w.length, w.data, 0), w.expected) << std::hex << w.id;
    }
  }
  n = sizeof buffer;
  ASSERT_EQ(c.object->GetObjPara(kMqttPidPort, &n, &p, 0), MX_OK);
  EXPECT_EQ(n, 4u);
  // The port written with 2 bytes reads back as 4 with the same value: 0x5B | 0x07 << 8 is 0x075B.
  EXPECT_EQ(buffer[0] | buffer[1] << 8, 0x075B);
  n = sizeof buffer;
  ASSERT_EQ(c.object->GetObjPara(0x202011E, &n, &p, 0), MX_OK);
  EXPECT_EQ(std::string(buffer, n), "abc");
}

// A connection is only made in OP and only when a poll asks for it with connect 1.
TEST_F(MqttClientTest, ConnectsOnlyInOpAndWhenAsked) {
  CCallback cb;  // callbacks outlive the clients that hold them
  Client c(rt, broker.Port());
  EXPECT_EQ(c.Poll(&cb, 1), kMqttErrNoConn);  // PREOP: nothing happens
  ASSERT_EQ(c.To(kMxStateOp), MX_OK);
  EXPECT_EQ(c.Poll(&cb, 0), kMqttErrNoConn);  // only a report
  const int32_t first = c.Poll(&cb, 1);
  // The first asking poll may already connect or leave the attempt pending.
  EXPECT_TRUE(first == kMqttErrConnPending || first == kMqttErrSuccess) << first;
  ASSERT_TRUE(WaitFor([&] { return c.Poll() == kMqttErrSuccess; }));
  ASSERT_TRUE(WaitFor([&] { return !cb.States().empty(); }));
  EXPECT_EQ(cb.States()[0], std::make_pair(1u, kMqttErrSuccess));
  // The client holds a reference of its own to the callback given to Poll.
  EXPECT_EQ(cb.refs, 2u);  // the client keeps the callback

  // Leaving OP disconnects; the way down to INIT lets the callback go.
  ASSERT_EQ(c.To(kMxStateSafeop), MX_OK);
  // SAFEOP drops the connection and does not connect again even when asked.
  EXPECT_EQ(c.Poll(nullptr, 1), kMqttErrNoConn);
  ASSERT_EQ(c.To(kMxStateInit), MX_OK);
  // After INIT the client holds no reference: back to the test's own one.
  EXPECT_EQ(cb.refs, 1u);
}

TEST_F(MqttClientTest, PublishedMessagesReachSubscribersWithQosAndRetain) {
  CCallback pubCb, subCb;
  CCallback lateCb;
  Client pub(rt, broker.Port()), sub(rt, broker.Port());
  ASSERT_TRUE(pub.Connect(&pubCb));
  ASSERT_TRUE(sub.Connect(&subCb));
  // The # filter takes every topic below dz/data, at most QoS 2.
  ASSERT_EQ(sub.client->Subscribe("dz/data/#", 2), MX_OK);
  ASSERT_TRUE(WaitFor([&] { return subCb.subscribed.load() == 1; }));

  const std::string binary("\x00\x01\xFF{}", 5);
  int32_t mid = -1;
  // The arguments read as topic, payload, length, QoS and retain, then the message id out; this
  // one is QoS 0.
  ASSERT_EQ(pub.client->Publish("dz/data/a", binary.data(), 5, 0, 0, &mid, 0, 0, 0), MX_OK);
  ASSERT_EQ(pub.client->Publish("dz/data/b", "q1", 2, 1, 0, nullptr, 0, 0, 0), MX_OK);
  ASSERT_EQ(pub.client->Publish("dz/data/c", "q2", 2, 2, 0, nullptr, 0, 0, 0), MX_OK);
  // Does not match dz/data/#, so four of the five messages should arrive.
  ASSERT_EQ(pub.client->Publish("dz/other", "no", 2, 0, 0, nullptr, 0, 0, 0), MX_OK);
  // An empty payload may come as a null pointer with length 0; only a non-zero length with null is
  // refused.
  ASSERT_EQ(pub.client->Publish("dz/data/empty", nullptr, 0, 0, 0, nullptr, 0, 0, 0), MX_OK);
  // A message id is given for QoS 0 too, and is positive.
  EXPECT_GT(mid, 0);
  ASSERT_TRUE(WaitFor([&] { return subCb.Messages().size() == 4; }));
  // Messages of different QoS may overtake each other: compared by topic.
  std::map<std::string, Message> got;
  for (const auto& m : subCb.Messages()) got[m.topic] = m;
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got["dz/data/a"].payload, binary);
  EXPECT_EQ(got["dz/data/a"].qos, 0u);
  EXPECT_EQ(got["dz/data/b"].payload, "q1");
  EXPECT_EQ(got["dz/data/b"].qos, 1u);
  EXPECT_EQ(got["dz/data/c"].payload, "q2");
  EXPECT_EQ(got["dz/data/c"].qos, 2u);
  EXPECT_EQ(got["dz/data/empty"].payload, "");
  EXPECT_EQ(got["dz/data/empty"].retain, 0u);
  // At least two, since QoS 0 messages may count once sent.
  EXPECT_TRUE(WaitFor([&] { return pubCb.published.load() >= 2; }));  // QoS 1 and 2 acknowledged

  // A retained message reaches a subscriber that comes later, marked retained.
  // Its acknowledgement (QoS 1) says the broker holds it; only then is the later
  // subscriber's copy sure to come from what the broker retained, not as a live message.
  int32_t retainedId = -1;
  // QoS 1 with retain 1.
  ASSERT_EQ(pub.client->Publish("dz/status/x", "up", 2, 1, 1, &retainedId, 0, 0, 0), MX_OK);
  ASSERT_TRUE(WaitFor([&] { return pubCb.Published(retainedId); }));
  Client late(rt, broker.Port());
  ASSERT_TRUE(late.Connect(&lateCb));
  ASSERT_EQ(late.client->Subscribe("dz/status/+", 1), MX_OK);
  ASSERT_TRUE(WaitFor([&] { return lateCb.Messages().size() == 1; }));
  EXPECT_EQ(lateCb.Messages()[0].payload, "up");
  EXPECT_EQ(lateCb.Messages()[0].retain, 1u);

  // Unsubscribed topics are no longer delivered.
  ASSERT_EQ(sub.client->Unsubscribe("dz/data/#"), MX_OK);
  // The client keeps its own list of filters: a second Unsubscribe finds none.
  EXPECT_EQ(sub.client->Unsubscribe("dz/data/#"), MX_E_NOT_FOUND);
  ASSERT_EQ(sub.client->Subscribe("dz/fence", 1), MX_OK);
  ASSERT_TRUE(WaitFor([&] { return subCb.subscribed.load() == 2; }));
  // Both QoS 1 from one publisher, the unsubscribed topic first; five messages with the fence as
  // the fifth show that "late" was not delivered.
  ASSERT_EQ(pub.client->Publish("dz/data/a", "late", 4, 1, 0, nullptr, 0, 0, 0), MX_OK);
  ASSERT_EQ(pub.client->Publish("dz/fence", "f", 1, 1, 0, nullptr, 0, 0, 0), MX_OK);
  ASSERT_TRUE(WaitFor([&] { return subCb.Messages().size() == 5; }));
  EXPECT_EQ(subCb.Messages()[4].topic, "dz/fence");
}

TEST_F(MqttClientTest, BadPublicationsAndSubscriptionsAreRefused) {
  Client c(rt, broker.Port());
  // Publish before any connection is refused, not queued.
  EXPECT_EQ(c.client->Publish("t", "x", 1, 0, 0, nullptr, 0, 0, 0), MX_E_NOT_READY);  // not connected
  ASSERT_TRUE(c.Connect());
  struct {
    const char* topic;
    uint32_t qos, retain;
  } bad[] = {{"", 0, 0}, {"a/+", 0, 0}, {"a/#", 0, 0}, {"t", 3, 0}, {"t", 0, 2}};
  for (const auto& b : bad) EXPECT_EQ(c.client->Publish(b.topic, "x", 1, b.qos, b.retain, nullptr, 0, 0, 0), MX_E_INVALID_PARAM) << b.topic;
  EXPECT_EQ(c.client->Publish(nullptr, "x", 1, 0, 0, nullptr, 0, 0, 0), MX_E_POINTER);
  EXPECT_EQ(c.client->Publish("t", nullptr, 1, 0, 0, nullptr, 0, 0, 0), MX_E_POINTER);
  // # may only end a filter.
  EXPECT_EQ(c.client->Subscribe("a/#/b", 0), MX_E_INVALID_PARAM);
  EXPECT_EQ(c.client->Subscribe("a", 3), MX_E_INVALID_PARAM);
  EXPECT_EQ(c.client->Subscribe("", 0), MX_E_INVALID_PARAM);
  // 256 distinct filters are taken; the 257th is refused, but a filter already held can still be
  // subscribed again at full count.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(c.client->Subscribe(("s/" + std::to_string(i)).c_str(), 0), MX_OK);
  EXPECT_EQ(c.client->Subscribe("s/256", 0), MxModuleError(LnkErr::NoMoreHandles));
  EXPECT_EQ(c.client->Subscribe("s/0", 1), MX_OK);  // the same filter again only changes its QoS
}

TEST_F(MqttClientTest, KilledBrokerIsReportedAndReconnectedWithSubscriptions) {
  CCallback subCb;
  Client pub(rt, broker.Port()), sub(rt, broker.Port());
  ASSERT_TRUE(pub.Connect());
  ASSERT_TRUE(sub.Connect(&subCb));
  ASSERT_EQ(sub.client->Subscribe("dz/x", 1), MX_OK);
  ASSERT_TRUE(WaitFor([&] { return subCb.subscribed.load() == 1; }));

  broker.Kill();
  int32_t error = 0;
  // error keeps the last polled value, so the checks below see why the connection was reported
  // lost.
  ASSERT_TRUE(WaitFor([&] { return (error = sub.Poll()) != kMqttErrSuccess; }));
  EXPECT_NE(error, kMqttErrConnPending);
  EXPECT_NE(error, kMqttErrNoConn);
  ASSERT_TRUE(WaitFor([&] { return subCb.States().size() == 2; }));
  // The second state report is the loss: not connected, with a failure code.
  EXPECT_EQ(subCb.States()[1].first, 0u);
  EXPECT_NE(subCb.States()[1].second, kMqttErrSuccess);
  ASSERT_TRUE(WaitFor([&] { return pub.Poll() != kMqttErrSuccess; }));
  EXPECT_EQ(pub.client->Publish("dz/x", "lost", 4, 0, 0, nullptr, 0, 0, 0), MX_E_NOT_READY);
  // While the broker is away every attempt fails with the network's error.
  ASSERT_TRUE(WaitFor([&] { return sub.Poll() == kMqttErrErrno; }));

  std::string why;
  ASSERT_TRUE(broker.Restart(&why)) << why;
  ASSERT_TRUE(WaitFor([&] { return sub.Poll() == kMqttErrSuccess && pub.Poll() == kMqttErrSuccess; }));
  // The second acknowledgement comes from the client subscribing dz/x again by itself after the
  // reconnection; the test does not call Subscribe again.
  ASSERT_TRUE(WaitFor([&] { return subCb.subscribed.load() == 2; }));  // made again by the client
  ASSERT_EQ(pub.client->Publish("dz/x", "back", 4, 1, 0, nullptr, 0, 0, 0), MX_OK);
  ASSERT_TRUE(WaitFor([&] { return subCb.Messages().size() == 1; }));
  EXPECT_EQ(subCb.Messages()[0].payload, "back");
  // The last state report is the reconnection.
  EXPECT_EQ(subCb.States().back(), std::make_pair(1u, kMqttErrSuccess));
}

TEST_F(MqttClientTest, AbsentBrokerGivesTheNetworkErrorUntilItComes) {
  // Stopped before the client exists, so no connection is ever made until the restart.
  broker.Stop();
  Client c(rt, broker.Port());
  ASSERT_EQ(c.To(kMxStateOp), MX_OK);
  // The first poll with connect 1 starts the attempts; the next polls report their outcome.
  c.Poll();
  ASSERT_TRUE(WaitFor([&] { return c.Poll() == kMqttErrErrno; }));
  ASSERT_TRUE(broker.Restart());
  EXPECT_TRUE(WaitFor([&] { return c.Poll() == kMqttErrSuccess; }));
}

}  // namespace
