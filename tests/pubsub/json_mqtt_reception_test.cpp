// JSON messages through a real mosquitto broker: "ua-data" messages written by our
// writer, published by one runtime MQTT client and received by a second one into the
// reception's reader, values checked in the image; the announcement messages travel
// and carry the fields JSON messages must carry, and the reader refuses them; the
// broker killed and started again: publishing resumes, and a message cut short on
// the way writes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json_message_validator.h"
#include "json_reader_dataset.h"
#include "mosquitto_broker.h"
#include "opcua/types/generated/opcua_structures.h"
#include "pubsub/json_message_announce.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/mqtt_client.h"
#include "runtime/runtime.h"
#include "../support/json_message_receive.h"
#include "tests/support/json_writer_object.h"
#include "tests/support/result_print.h"
#include "tests/support/variant_builders.h"

namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The receiving side: the reader of one dataset behind the subscriber's MQTT callback.
class CReception final : public IMqttClientCallback {
 public:
  CReception(dztest::JsonReaderDataset& ds, const char* queue) : m_queue(dztest::UaString(queue)) {
    m_target = ds.Target(&m_image);
    void* out = nullptr;
    EXPECT_EQ(CreateJsonReaderObject(MxIids::JsonReader, &out), MX_OK);
    m_parser = static_cast<IJsonSaxReader*>(out);
    EXPECT_EQ(m_reader.Configure(&m_target, 1, nullptr), MX_OK);
  }
  ~CReception() { m_parser->Release(); }

  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  MxResult QueryInterface(const MxGuid&, void**) override { return MX_E_NOINTERFACE; }
  MxResult OnMessage(const char* topic, const uint8_t* payload, uint32_t length, uint32_t, uint32_t) override {
    std::lock_guard<std::mutex> g(m_mutex);
    m_texts.emplace_back(reinterpret_cast<const char*>(payload), length);
    m_topics.emplace_back(topic);
    // Only the reader's own queue reaches the reader.
    if (!JsonTopicIsQueue(m_queue, topic, std::strlen(topic))) return MX_OK;
    m_results.push_back(
        dztest::ReceiveJson(m_reader, m_parser, 0, reinterpret_cast<const char*>(payload), length, ++m_cycle, nullptr));
    return MX_OK;
  }
  MxResult OnSubscribed(int32_t) override {
    ++subscribed;
    return MX_OK;
  }
  MxResult OnPublished(int32_t) override { return MX_OK; }
  MxResult OnConnectionState(uint32_t, int32_t) override { return MX_OK; }

  size_t Results() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_results.size();
  }
  MxResult Result(size_t i) {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_results.at(i);
  }
  std::vector<uint8_t> Image() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_image;
  }
  JsonReceiveCounters Counters() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_reader.Counters();
  }
  std::vector<std::pair<std::string, std::string>> Texts() {
    std::lock_guard<std::mutex> g(m_mutex);
    std::vector<std::pair<std::string, std::string>> v;
    for (size_t i = 0; i < m_texts.size(); ++i) v.emplace_back(m_topics[i], m_texts[i]);
    return v;
  }
  // A text of the reader's own queue read by hand (for messages of other topics).
  MxResult ReadOnly(const std::string& text) {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_reader.Read(m_parser, 0, text.data(), uint32_t(text.size()));
  }
  std::atomic<int> subscribed{0};

 private:
  OpcUaString m_queue;
  std::mutex m_mutex;
  std::vector<uint8_t> m_image;
  JsonReaderTarget m_target;
  CJsonMessageReader m_reader;
  IJsonSaxReader* m_parser = nullptr;
  uint32_t m_cycle = 0;
  std::vector<std::string> m_texts, m_topics;
  std::vector<MxResult> m_results;
};

// One MQTT client as the PubSub device makes it, connected.
class Client {
 public:
  Client(mxrt::CRuntime& rt, uint16_t port) : m_rt(rt) {
    void* out = nullptr;
    EXPECT_EQ(rt.Server().CreateObject(MxClsids::MqttClient, MxIids::MqttClient, &out, kMqttClientObjectName, 0x3130010,
                                       0xFFFFFFFF, kMxStatePreop),
              MX_OK);
    client = static_cast<IMqttClient*>(out);
    EXPECT_EQ(client->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&m_object)), MX_OK);
    const uint32_t p = port, retry = 20, keepAlive = 5;
    EXPECT_EQ(m_object->SetObjPara(kMqttPidPort, 4, &p, 0), MX_OK);
    EXPECT_EQ(m_object->SetObjPara(kMqttPidRetryDelay, 4, &retry, 0), MX_OK);
    EXPECT_EQ(m_object->SetObjPara(kMqttPidKeepAlive, 4, &keepAlive, 0), MX_OK);
  }
  ~Client() {
    EXPECT_EQ(m_object->SetObjState(kMxStateInit, &m_rt.Server(), nullptr, 0), MX_OK);
    m_object->Release();
    client->Release();
  }
  int32_t Poll(IMqttClientCallback* cb = nullptr) {
    int32_t error = 99;
    EXPECT_EQ(client->GetConnectionState(cb, 1, &error), MX_OK);
    return error;
  }
  bool Connect(IMqttClientCallback* cb = nullptr) {
    EXPECT_EQ(m_object->SetObjState(kMxStateOp, &m_rt.Server(), nullptr, 0), MX_OK);
    return WaitFor([&] { return Poll(cb) == kMqttErrSuccess; });
  }
  IMqttClient* client = nullptr;

 private:
  mxrt::CRuntime& m_rt;
  IMxObject* m_object = nullptr;
};

std::string TextOf(const JsonWriterPtr& w) {
  const char* text = nullptr;
  EXPECT_EQ(w->GetString(&text, 0), MX_OK);
  return text != nullptr ? text : "";
}

constexpr const char* kQueue = "plant/line4/json";

class JsonMqttReceptionTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(broker.Start(&error)) << error;
  }
  // Writes the dataset's data message with the given INT value and publishes it.
  MxResult PublishData(Client& pub, int16_t value, std::string* sent = nullptr) {
    std::memcpy(ds.image.data(), &value, 2);
    ++ds.message.sequenceNumber;
    JsonWriterPtr w = dztest::NewJsonWriter();
    const MxResult r = WriteJsonDataMessage(w, ds.network);
    if (MxFailed(r)) return r;
    const std::string text = TextOf(w);
    if (sent != nullptr) *sent = text;
    return pub.client->Publish(kQueue, text.data(), uint32_t(text.size()), 1, 0, nullptr, 0, 0, 0);
  }

  dztest::MosquittoBroker broker;
  mxrt::CRuntime rt;
  dztest::JsonReaderDataset ds;
};

TEST_F(JsonMqttReceptionTest, DataMessagesReachTheImageThroughTheBroker) {
  ds.network.contentMask = 0x0B;  // headers and PublisherId
  ds.message.contentMask = 0x7FF & ~JsonDataSetMask::ReversibleFieldEncoding;
  CReception sub(ds, kQueue);
  Client publisher(rt, broker.Port()), subscriber(rt, broker.Port());
  ASSERT_TRUE(publisher.Connect());
  ASSERT_TRUE(subscriber.Connect(&sub));
  char topic[64];
  ASSERT_EQ(JsonReaderTopic(dztest::UaString(kQueue), topic, sizeof topic), MX_OK);
  ASSERT_EQ(subscriber.client->Subscribe(topic, 1), MX_OK);
  ASSERT_EQ(subscriber.client->Subscribe("opcua/json/#", 1), MX_OK);
  ASSERT_TRUE(WaitFor([&] { return sub.subscribed.load() == 2; }));

  std::string sent;
  ASSERT_EQ(PublishData(publisher, -2, &sent), MX_OK);
  EXPECT_EQ(dztest::JsonMessageValidator::Check(sent), "");
  ASSERT_TRUE(WaitFor([&] { return sub.Results() == 1; }));
  EXPECT_EQ(sub.Result(0), MX_OK);
  EXPECT_EQ(dztest::ToHex(sub.Image()), dztest::ToHex(ds.image)) << "every type, arrays and structures";
  ASSERT_EQ(PublishData(publisher, 1234), MX_OK);
  ASSERT_TRUE(WaitFor([&] { return sub.Results() == 2; }));
  EXPECT_EQ(sub.Result(1), MX_OK);
  EXPECT_EQ(sub.Image()[0], 0xD2);
  EXPECT_EQ(sub.Image()[1], 0x04);
  EXPECT_EQ(sub.Counters().received, 2u);

  // The announcements travel too, carry the required fields, and are no data messages.
  DataSetMetaDataType md;
  ASSERT_EQ(md.Name.AssignCString("ds"), MX_OK);
  md.DataSetClassId = dztest::kReaderClassId;
  PubSubConnectionDataType connection;
  ASSERT_EQ(connection.Name.AssignCString("c1"), MX_OK);
  dztest::SetUInt16(connection.PublisherId, 7);
  const struct {
    const char* topic;
    std::function<MxResult(JsonWriterPtr)> write;
  } announcements[] = {
      {"opcua/json/metadata/7",
       [&](JsonWriterPtr w) { return WriteJsonMetaDataMessage(w, dztest::kReaderMessageId, ds.publisherId, 7, md); }},
      {"opcua/json/connection/7",
       [&](JsonWriterPtr w) {
         return WriteJsonConnectionMessage(w, dztest::kReaderMessageId, ds.publisherId, dztest::kReaderNow, connection);
       }},
      {"opcua/json/status/7",
       [&](JsonWriterPtr w) {
         return WriteJsonStatusMessage(w, dztest::kReaderMessageId, ds.publisherId, dztest::kReaderNow, 2);
       }},
  };
  for (const auto& a : announcements) {
    JsonWriterPtr w = dztest::NewJsonWriter();
    ASSERT_EQ(a.write(w), MX_OK) << a.topic;
    const std::string text = TextOf(w);
    ASSERT_EQ(publisher.client->Publish(a.topic, text.data(), uint32_t(text.size()), 1, 1, nullptr, 0, 0, 0), MX_OK);
  }
  ASSERT_TRUE(WaitFor([&] { return sub.Texts().size() == 5; }));
  for (const auto& [t, text] : sub.Texts()) {
    SCOPED_TRACE(t);
    EXPECT_EQ(dztest::JsonMessageValidator::Check(text), "");
    if (t == kQueue) continue;
    EXPECT_EQ(sub.ReadOnly(text), MX_E_FAIL) << "only data messages are read";
  }
  EXPECT_EQ(sub.Image()[0], 0xD2) << "nothing of them written";
}

TEST_F(JsonMqttReceptionTest, BrokerKilledAndRestartedPublishingResumesAndCutMessagesWriteNothing) {
  CReception sub(ds, kQueue);
  Client publisher(rt, broker.Port()), subscriber(rt, broker.Port());
  ASSERT_TRUE(publisher.Connect());
  ASSERT_TRUE(subscriber.Connect(&sub));
  ASSERT_EQ(subscriber.client->Subscribe(kQueue, 1), MX_OK);
  ASSERT_TRUE(WaitFor([&] { return sub.subscribed.load() == 1; }));
  ASSERT_EQ(PublishData(publisher, 100), MX_OK);
  ASSERT_TRUE(WaitFor([&] { return sub.Results() == 1; }));
  EXPECT_EQ(sub.Image()[0], 100);

  broker.Kill();
  ASSERT_TRUE(WaitFor([&] { return publisher.Poll() != kMqttErrSuccess; }));
  EXPECT_EQ(PublishData(publisher, 101), MX_E_NOT_READY) << "a failed publication is reported";

  std::string why;
  ASSERT_TRUE(broker.Restart(&why)) << why;
  ASSERT_TRUE(WaitFor([&] { return publisher.Poll() == kMqttErrSuccess && subscriber.Poll() == kMqttErrSuccess; }));
  ASSERT_TRUE(WaitFor([&] { return sub.subscribed.load() == 2; }));  // the subscription made again
  ASSERT_EQ(PublishData(publisher, 102), MX_OK);
  ASSERT_TRUE(WaitFor([&] { return sub.Results() == 2; }));
  EXPECT_EQ(sub.Result(1), MX_OK);
  EXPECT_EQ(sub.Image()[0], 102);

  // A message cut short on the way (a text that ends in the middle of a value), and
  // one whose last field is out of range: neither writes anything.
  const std::vector<uint8_t> before = sub.Image();
  std::string full;
  std::memcpy(ds.image.data(), "\x67\x00", 2);
  JsonWriterPtr w = dztest::NewJsonWriter();
  ASSERT_EQ(WriteJsonDataMessage(w, ds.network), MX_OK);
  full = TextOf(w);
  const std::string cut = full.substr(0, full.size() / 2);
  ASSERT_EQ(publisher.client->Publish(kQueue, cut.data(), uint32_t(cut.size()), 1, 0, nullptr, 0, 0, 0), MX_OK);
  std::string bad = full;
  const size_t at = bad.find("\"u8\":255");
  ASSERT_NE(at, std::string::npos);
  bad.replace(at, 8, "\"u8\":256");
  ASSERT_EQ(publisher.client->Publish(kQueue, bad.data(), uint32_t(bad.size()), 1, 0, nullptr, 0, 0, 0), MX_OK);
  ASSERT_TRUE(WaitFor([&] { return sub.Results() == 4; }));
  EXPECT_EQ(sub.Result(2), MX_E_DATA_INVALID);
  EXPECT_EQ(sub.Result(3), MX_E_DATA_INVALID);
  EXPECT_EQ(sub.Image(), before);
  const JsonReceiveCounters c = sub.Counters();
  EXPECT_EQ(c.received, 2u);
  EXPECT_EQ(c.refusedText, 1u);
  EXPECT_EQ(c.refusedValue, 1u);
}

}  // namespace
