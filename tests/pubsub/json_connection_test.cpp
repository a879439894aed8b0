// Publisher and subscriber objects with the JSON mapping, created by a configuration
// and talking through a real mosquitto broker: task values published as "ua-data"
// messages reach the subscriber's image under every message layout; the metadata,
// connection and status announcements travel too; every message a third client sees
// parses and carries the fields JSON messages must carry, every data message holds
// each field of the announced metadata in the OPC UA JSON form of its built-in type,
// and open62541's JSON decoder reads the values back; data messages of the standard
// as other publishers send them (mosquitto_pub) reach the image; a message the
// writer fails is not published; a message cut short writes
// nothing and does not keep the reader alive past its receive time-out; the broker
// killed and started again: publishing and announcing resume.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>

#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "../support/table.h"
#include "config_builder.h"
#include "connection_fixture.h"
#include "json_message_validator.h"
#include "mosquitto_broker.h"
#include "peer_process.h"
#include "pubsub/pubsub_subscriber_json.h"
#include "required_tool.h"
#include "runtime/json_writer.h"
#include "pubsub_device_probe.h"

namespace pstest {
namespace {

using namespace std::chrono_literals;

// One layout of the messages: the group's and reader's JSON NetworkMessageContentMask,
// the writer's and reader's DataSetMessageContentMask and the DataSetFieldContentMask.
struct JsonLayout {
  const char* name;
  uint32_t networkMask;
  uint32_t dataSetMask;
  uint32_t fieldMask;
};

const JsonLayout kLayouts[] = {
    {"AllHeadersVariantFields", 0x0B, 0x77F, 0x00},  // every header field but reversible encoding
    {"SingleMessageReversibleDataValues", 0x0F, 0x0AD, 0x07},
    {"BarePayloadsRawFields", 0x00, 0x000, 0x20},
    {"DataSetHeadersOnlyWithClassId", 0x12, 0x025, 0x00},
    {"ReversibleVariantFields", 0x0B, 0x08D, 0x00},
    {"DataValuesWithPicoseconds", 0x0B, 0x00D, 0x1F},
};

// Dataset "Temps": T1 LREAL, T2 DINT, T3 LINT (a JSON string), T4 REAL, T5 a structure
// {x INT, y REAL}, T6 a plain BOOL, T7 a LINT of DateTime ticks, T8 an enumeration;
// read back into R1..R8.
std::string JsonConfig(uint16_t brokerPort, const JsonLayout& l, const std::string& readerQueue = "dz/json/wg1") {
  const std::string url = "mqtt://127.0.0.1:" + std::to_string(brokerPort);
  const std::string fields =
      R"([{"name": "T1", "builtInType": 11, "dataType": 11}, {"name": "T2", "builtInType": 6, "dataType": 6},
          {"name": "T3", "builtInType": 8, "dataType": 8}, {"name": "T4", "builtInType": 10, "dataType": 10},
          {"name": "T5", "builtInType": 22, "dataType": 22}, {"name": "T6", "builtInType": 1, "dataType": 1},
          {"name": "T7", "builtInType": 13, "dataType": 13}, {"name": "T8", "builtInType": 6, "dataType": 29}])";
  const std::string nm = std::to_string(l.networkMask), dsm = std::to_string(l.dataSetMask),
                    fm = std::to_string(l.fieldMask);
  return R"({"namespaces": ["urn:dev"],
  "publishedDataSets": [{"name": "Temps", "major": 3, "fields": )" + fields + R"(,
     "items": [{"ns": 1, "id": "Task.T1"}, {"ns": 1, "id": "Task.T2"}, {"ns": 1, "id": "Task.T3"},
       {"ns": 1, "id": "Task.T4"}, {"ns": 1, "id": "Task.T5"}, {"ns": 1, "id": "Task.T6"},
       {"ns": 1, "id": "Task.T7"}, {"ns": 1, "id": "Task.T8"}]}],
  "connections": [{"name": "Json", "publisherId": 4711, "url": ")" + url + R"(",
     "profile": "http://opcfoundation.org/UA-Profile/Transport/pubsub-mqtt-json",
     "writerGroups": [{"name": "WG1", "id": 1, "interval": 10, "queueName": "dz/json/wg1", "guarantee": 2,
       "jsonNm": )" + nm + R"(, "writers": [{"name": "W1", "id": 7, "dataSet": "Temps", "jsonDsm": )" + dsm +
         R"(, "fieldMask": )" + fm + R"(, "metaQueueName": "dz/json/meta"}]}],
     "readerGroups": [{"name": "RG1", "readers": [
       {"name": "R1", "publisherId": 4711, "writerGroupId": 1, "writerId": 7, "dataSet": "TempsIn", "major": 3,
        "timeout": 200,
        "queueName": ")" + readerQueue + R"(", "guarantee": 2, "jsonNm": )" + nm + R"(, "jsonDsm": )" + dsm +
         R"(, "fieldMask": )" + fm + R"(, "fields": )" + fields + R"(,
        "targets": [{"ns": 1, "id": "Task.R1"}, {"ns": 1, "id": "Task.R2"}, {"ns": 1, "id": "Task.R3"},
          {"ns": 1, "id": "Task.R4"}, {"ns": 1, "id": "Task.R5"}, {"ns": 1, "id": "Task.R6"},
          {"ns": 1, "id": "Task.R7"}, {"ns": 1, "id": "Task.R8"}]}]}]}]})";
}

dztest::LnkTableBuilder JsonTaskSymbols() {
  dztest::LnkTableBuilder t;
  t.Symbol("Task.T1", "LREAL", 0xF030, 0, 8);
  t.Symbol("Task.T2", "DINT", 0xF030, 8, 4);
  t.Symbol("Task.T3", "LINT", 0xF030, 16, 8);
  t.Symbol("Task.T4", "REAL", 0xF030, 24, 4);
  t.Symbol("Task.R1", "LREAL", 0xF020, 32, 8);
  t.Symbol("Task.R2", "DINT", 0xF020, 40, 4);
  t.Symbol("Task.R3", "LINT", 0xF020, 48, 8);
  t.Symbol("Task.R4", "REAL", 0xF020, 56, 4);
  t.Struct("ST_Pos", 8).Member("x", "INT", 0, 2).Member("y", "REAL", 4, 4);
  t.Symbol("Task.T5", "ST_Pos", 0xF030, 64, 8);
  t.Symbol("Task.R5", "ST_Pos", 0xF020, 72, 8);
  t.Symbol("Task.T6", "BOOL", 0xF030, 80, 1);
  t.Symbol("Task.R6", "BOOL", 0xF020, 81, 1);
  // {18071995-0000-0000-0000-000000000046}: a LINT holding DateTime ticks.
  const std::vector<uint8_t> ticks = {0x95, 0x19, 0x07, 0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x46};
  t.Symbol("Task.T7", "LINT", 0xF030, 88, 8).Guid(ticks);
  t.Symbol("Task.R7", "LINT", 0xF020, 96, 8).Guid(ticks);
  t.EnumType("E_Mode", "INT", 2).Enum("Off", 0).Enum("On", 1).Enum("Auto", 2);
  t.Symbol("Task.T8", "E_Mode", 0xF030, 104, 2);
  t.Symbol("Task.R8", "E_Mode", 0xF020, 106, 2);
  return t;
}

template <typename T>
void Put(COpcUaPubSubConnection* c, uint32_t offset, T v) {
  ASSERT_EQ(c->SetObjPara(0x80000000u | offset, sizeof(T), &v, 0), MX_OK);
}

template <typename T>
T Get(COpcUaPubSubConnection* c, uint32_t offset) {
  T v{};
  uint32_t length = sizeof(T);
  void* p = &v;
  EXPECT_EQ(c->GetObjPara(0x80000000u | offset, &length, &p, 0), MX_OK);
  return v;
}

// A third MQTT client on the broker that keeps every message it sees ("#"), as a
// mosquitto_sub would.
class Observer final : public IMqttClientCallback {
 public:
  Observer(mxrt::CRuntime& rt, uint16_t port) : m_rt(rt) {
    void* out = nullptr;
    EXPECT_EQ(rt.Server().CreateObject(MxClsids::MqttClient, MxIids::MqttClient, &out, kMqttClientObjectName,
                                       0x3130010, 0xFFFFFFFF, kMxStatePreop),
              MX_OK);
    client = static_cast<IMqttClient*>(out);
    EXPECT_EQ(client->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&m_object)), MX_OK);
    const uint32_t p = port, retry = 20;
    EXPECT_EQ(m_object->SetObjPara(kMqttPidPort, 4, &p, 0), MX_OK);
    EXPECT_EQ(m_object->SetObjPara(kMqttPidRetryDelay, 4, &retry, 0), MX_OK);
    EXPECT_EQ(m_object->SetObjState(kMxStateOp, &rt.Server(), nullptr, 0), MX_OK);
    EXPECT_EQ(client->Subscribe("#", 1), MX_OK);
  }
  ~Observer() {
    EXPECT_EQ(m_object->SetObjState(kMxStateInit, &m_rt.Server(), nullptr, 0), MX_OK);
    m_object->Release();
    client->Release();
  }
  // Polled from the test's cycle: connects and delivers.
  void Poll() {
    int32_t error = 0;
    EXPECT_EQ(client->GetConnectionState(this, 1, &error), MX_OK);
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  MxResult QueryInterface(const MxGuid&, void**) override { return MX_E_NOINTERFACE; }
  MxResult OnMessage(const char* topic, const uint8_t* payload, uint32_t length, uint32_t, uint32_t) override {
    std::lock_guard<std::mutex> g(m_mutex);
    m_seen.emplace_back(topic, std::string(reinterpret_cast<const char*>(payload), length));
    return MX_OK;
  }
  MxResult OnSubscribed(int32_t) override { return MX_OK; }
  MxResult OnPublished(int32_t) override { return MX_OK; }
  MxResult OnConnectionState(uint32_t, int32_t) override { return MX_OK; }

  std::vector<std::pair<std::string, std::string>> Seen() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_seen;
  }
  // Messages whose text holds "MessageType":"<type>" (or, for data without a
  // network header, that came on the topic).
  int Count(const std::string& topic, const std::string& type = "") {
    int n = 0;
    for (const auto& [t, text] : Seen())
      n += t == topic && (type.empty() || text.find("\"MessageType\":\"" + type + "\"") != std::string::npos) ? 1 : 0;
    return n;
  }
  IMqttClient* client = nullptr;

 private:
  mxrt::CRuntime& m_rt;
  IMxObject* m_object = nullptr;
  std::mutex m_mutex;
  std::vector<std::pair<std::string, std::string>> m_seen;
};

// The runtime's writer object that fails the key "Payload" while told to: a data
// message then breaks off half written (the announcements have no such key).
class BreakingWriter final : public IJsonSaxWriter {
 public:
  BreakingWriter(IJsonSaxWriter* inner, std::atomic<bool>* breaking) : m_inner(inner), m_breaking(breaking) {}
  ~BreakingWriter() { m_inner->Release(); }
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    const uint32_t n = --m_refs;
    if (n == 0) delete this;
    return n;
  }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    if (iid != kIidJsonSaxWriter) return *out = nullptr, MX_E_NOINTERFACE;
    AddRef();
    return *out = this, MX_OK;
  }
  MxResult Key(const char* name) override {
    if (*m_breaking && name != nullptr && std::strcmp(name, "Payload") == 0) return MX_E_NO_MEMORY;
    return m_inner->Key(name);
  }
  MxResult StartObject() override { return m_inner->StartObject(); }
  MxResult EndObject() override { return m_inner->EndObject(); }
  MxResult StartArray() override { return m_inner->StartArray(); }
  MxResult EndArray() override { return m_inner->EndArray(); }
  MxResult String(const char* t) override { return m_inner->String(t); }
  MxResult Int(int32_t v) override { return m_inner->Int(v); }
  MxResult Uint(uint32_t v) override { return m_inner->Uint(v); }
  MxResult Int64(int64_t v) override { return m_inner->Int64(v); }
  MxResult Uint64(uint64_t v) override { return m_inner->Uint64(v); }
  MxResult Float(float v) override { return m_inner->Float(v); }
  MxResult Double(double v) override { return m_inner->Double(v); }
  MxResult Bool(bool v) override { return m_inner->Bool(v); }
  MxResult Null() override { return m_inner->Null(); }
  MxResult Bytes(const uint8_t* d, uint32_t n) override { return m_inner->Bytes(d, n); }
  MxResult BytesEx(const uint8_t* d, uint32_t n, bool s) override { return m_inner->BytesEx(d, n, s); }
  MxResult DateTimeSeconds(uint32_t v) override { return m_inner->DateTimeSeconds(v); }
  MxResult DateTimeNanoseconds(int64_t v) override { return m_inner->DateTimeNanoseconds(v); }
  MxResult DateTimeTicks(uint64_t v) override { return m_inner->DateTimeTicks(v); }
  MxResult RawObject(const char* j) override { return m_inner->RawObject(j); }
  MxResult RawArray(const char* j) override { return m_inner->RawArray(j); }
  MxResult KeyString(const char* k, const char* t) override { return m_inner->KeyString(k, t); }
  MxResult KeyInt(const char* k, int32_t v) override { return m_inner->KeyInt(k, v); }
  MxResult KeyDouble(const char* k, double v) override { return m_inner->KeyDouble(k, v); }
  MxResult KeyBool(const char* k, bool v) override { return m_inner->KeyBool(k, v); }
  MxResult KeyNull(const char* k) override { return m_inner->KeyNull(k); }
  MxResult KeyDateTimeSeconds(const char* k, uint32_t v) override { return m_inner->KeyDateTimeSeconds(k, v); }
  MxResult KeyDateTimeNanoseconds(const char* k, int64_t v) override { return m_inner->KeyDateTimeNanoseconds(k, v); }
  MxResult KeyDateTimeTicks(const char* k, uint64_t v) override { return m_inner->KeyDateTimeTicks(k, v); }
  MxResult GetString(const char** text, uint32_t r) override { return m_inner->GetString(text, r); }
  MxResult CopyString(char* b, uint32_t* n) override { return m_inner->CopyString(b, n); }
  MxResult Reset() override { return m_inner->Reset(); }

 private:
  IJsonSaxWriter* m_inner;
  std::atomic<bool>* m_breaking;
  uint32_t m_refs = 1;
};

class JsonConnections : public ConnectionTest, public testing::WithParamInterface<JsonLayout> {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    std::string error;
    if (!broker.Start(&error)) DZ_SKIP_MISSING_TOOL() << "no mosquitto broker: " << error;
  }
  void TearDown() override {
    observer.reset();  // its client belongs to the runtime
    ConnectionTest::TearDown();
  }
  // Device, symbols, configuration and provider; both connections operational.
  void StartConnections(const JsonLayout& layout, const std::string& readerQueue = "dz/json/wg1") {
    ASSERT_EQ(Create(Params({{0, PID_PubSubUdpPort, U16(FreeLoopbackUdpPort())},
                             {0, PID_PubSubCreateMqttClient, {1}},
                             {0, 0x2020103, Text("127.0.0.1")},
                             {0, 0x2020104, U16(broker.Port())},
                             {0, 0x2020116, U32(50)}})), MX_OK);
    InstallSymbols(JsonTaskSymbols());
    ASSERT_EQ(Load(JsonConfig(broker.Port(), layout, readerQueue)), 0u);
    uint32_t n = 0;
    const uint16_t* table = PubSubDeviceProbe::NamespaceIndexTable(dev, &n);
    ASSERT_GE(n, 1u);
    CreateProvider(table[0]);
    observer = std::make_unique<Observer>(*rt, broker.Port());
    now += 25000000;  // the connections wait 2 s before they start
    ASSERT_TRUE(Until([&] { return BothOperational(); })) << ::testing::PrintToString(Log());
    pub = Connection(OpcUaPsKind::Publisher);
    sub = Connection(OpcUaPsKind::Subscriber);
    ASSERT_EQ(pub->TransportKind(), kPsTransportMqttJson);
  }
  bool BothOperational() {
    COpcUaPubSubConnection* p = Connection(OpcUaPsKind::Publisher);
    COpcUaPubSubConnection* s = Connection(OpcUaPsKind::Subscriber);
    return p != nullptr && s != nullptr && p->IsOperational() && s->IsOperational();
  }
  template <typename F>
  bool Until(F done, int limit = 10000) {
    return CycleUntil(
        [&] {
          if (observer) observer->Poll();
          return done();
        },
        limit, 1000);
  }
  void PutValues(double t1, int32_t t2, int64_t t3, float t4, int16_t x = 0, float y = 0, bool t6 = false,
                 int64_t t7 = 0) {
    Put(pub, 80, uint8_t(t6 ? 1 : 0));
    Put(pub, 104, int16_t(t6 ? 2 : 0));  // E_Mode Auto with the first values
    Put(pub, 88, t7);
    Put(pub, 64, x);
    Put(pub, 68, y);
    Put(pub, 0, t1);
    Put(pub, 8, t2);
    Put(pub, 16, t3);
    Put(pub, 24, t4);
  }
  const JsonReceiveCounters& RxCounters() {
    return static_cast<COpcUaSubscriber*>(sub)->JsonReception()->reader.Counters();
  }

  dztest::MosquittoBroker broker;
  std::unique_ptr<Observer> observer;
  COpcUaPubSubConnection* pub = nullptr;
  COpcUaPubSubConnection* sub = nullptr;
};

// 2024-01-02T03:04:05.5Z in ticks since 1601.
constexpr int64_t kT7Ticks = 133486382455000000LL;

// What open62541's JSON decoder makes of each field of the first values PutValues
// sets in the tests below (the structure has no built-in form and is left out).
const std::pair<const char*, const char*> kDecodedFields[] = {
    {"T1", "Double:21.5"},           {"T2", "Int32:-77"},   {"T3", "Int64:-9007199254740993"},
    {"T4", "Float:inf"},             {"T6", "Boolean:true"}, {"T7", "DateTime:133486382455000000"},
    {"T8", "Int32:2"}};

// The decoder is a test peer, built where open62541 is installed (required under DZ_REQUIRE_PEERS=1).
bool DecoderBuilt() {
  return dztest::ToolPresent(access(uadptest::PeerPath("open62541_json_decoder").c_str(), X_OK) == 0,
                             "open62541 JSON decoder peer");
}

// A JSON value as open62541 decodes it as the named type: "OK <value>" or "ERR ...".
std::string Decode(uadptest::PeerProcess& decoder, const char* typeName, const rapidjson::Value& v) {
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  v.Accept(writer);
  decoder.lines.clear();
  if (!decoder.Send(std::string(typeName) + " " + text.GetString())) return "no decoder";
  if (!decoder.WaitFor([](const std::string&) { return true; }, 5000ms)) return "no answer";
  return decoder.lines.back();
}

// A field's value as open62541 decodes it: the Variant form (the raw value under the
// metadata's built-in type when the encoding is not reversible), or the DataValue
// with such a Variant as its Value. "OK <value>" or "ERR ...".
std::string DecodeField(uadptest::PeerProcess& decoder, const rapidjson::Value& v, uint32_t builtInType,
                        const JsonLayout& layout) {
  const bool reversible = (layout.dataSetMask & 0x80) != 0;
  const bool dataValue = (layout.fieldMask & 0x20) == 0 && (layout.fieldMask & 0x1F) != 0;
  rapidjson::Document d;
  d.CopyFrom(v, d.GetAllocator());
  auto wrap = [&](rapidjson::Value& raw) {
    rapidjson::Value variant(rapidjson::kObjectType);
    variant.AddMember("Type", builtInType, d.GetAllocator());
    variant.AddMember("Body", raw, d.GetAllocator());
    raw = variant;
  };
  if (dataValue) {
    if (!reversible && d.IsObject() && d.HasMember("Value")) wrap(d["Value"]);
  } else if (!reversible) {
    wrap(d);
  }
  std::string answer = Decode(decoder, dataValue ? "DataValue" : "Variant", d);
  // A DataValue's status (0 whenever it is sent) before its value.
  const std::string good = "OK status=00000000 ";
  if (dataValue && answer.rfind(good, 0) == 0) answer = "OK " + answer.substr(good.size());
  return answer;
}

TEST_P(JsonConnections, TaskValuesTravelAsJsonIntoTheSubscribersImage) {
  const JsonLayout& layout = GetParam();
  StartConnections(layout);
  if (HasFatalFailure()) return;

  PutValues(21.5, -77, -9007199254740993LL, std::numeric_limits<float>::infinity(), -3, 0.75f, true, kT7Ticks);
  ASSERT_TRUE(Until([&] { return Get<int32_t>(sub, 40) == -77; })) << ::testing::PrintToString(Log());
  EXPECT_EQ(Get<int16_t>(sub, 72), -3);  // the structure, member by member
  EXPECT_EQ(Get<float>(sub, 76), 0.75f);
  EXPECT_EQ(Get<double>(sub, 32), 21.5);
  EXPECT_EQ(Get<int64_t>(sub, 48), -9007199254740993LL);  // beyond a double: travels as text
  EXPECT_EQ(Get<float>(sub, 56), std::numeric_limits<float>::infinity());
  EXPECT_EQ(Get<uint8_t>(sub, 81), 1);                    // a plain BOOL
  EXPECT_EQ(Get<int64_t>(sub, 96), kT7Ticks);             // DateTime ticks, as ISO 8601 text on the way
  EXPECT_EQ(Get<int16_t>(sub, 106), 2);                   // the enumeration's value

  // Every field of the metadata is in the message, in the form of its built-in type,
  // and open62541's decoder reads the values that were put in.
  const bool header = (layout.networkMask & 0x01) != 0, dsHeader = (layout.networkMask & 0x02) != 0;
  ASSERT_TRUE(Until([&] { return observer->Count("dz/json/meta", "ua-metadata") > 0; }));
  std::vector<dztest::JsonMetaField> fields;
  for (const auto& [topic, text] : observer->Seen())
    if (topic == "dz/json/meta") fields = dztest::JsonMessageValidator::MetaDataFields(text);
  ASSERT_EQ(fields.size(), 8u);
  uadptest::PeerProcess decoder;
  const bool decoding = DecoderBuilt() && decoder.Start(uadptest::PeerPath("open62541_json_decoder"), {});
  if (DecoderBuilt() && !decoding) ADD_FAILURE() << "open62541 JSON decoder not started";
  const bool reversible = (layout.dataSetMask & 0x80) != 0;
  int checked = 0, decoded = 0;
  size_t next = 0;  // each message once
  ASSERT_TRUE(Until([&] {
    const auto seen = observer->Seen();
    for (; next < seen.size(); ++next) {
      const auto& [topic, text] = seen[next];
      if (topic != "dz/json/wg1") continue;
      EXPECT_EQ(dztest::JsonMessageValidator::CheckFields(text, fields, header, dsHeader, layout.fieldMask, reversible),
                "")
          << text;
      ++checked;
      rapidjson::Document d;
      d.Parse(text.c_str(), text.size());
      for (const rapidjson::Value* p : dztest::JsonMessageValidator::Payloads(d, header, dsHeader)) {
        // The values of this test: decoded, field by field.
        if (!decoding || !p->IsObject() || !p->HasMember("T2") ||
            DecodeField(decoder, (*p)["T2"], 6, layout) != "OK Int32:-77")
          continue;
        for (const auto& [name, expected] : kDecodedFields) {
          uint32_t type = 0;
          for (const auto& f : fields)
            if (f.name == name) type = f.builtInType;
          if (!p->HasMember(name)) {
            ADD_FAILURE() << name << " missing in " << text;
            continue;
          }
          EXPECT_EQ(DecodeField(decoder, (*p)[name], type, layout), std::string("OK ") + expected) << name << " in " << text;
        }
        ++decoded;
      }
    }
    return decoded > 0 || !decoding;
  })) << "no message of the values seen";
  EXPECT_GT(checked, 0);

  // The next values follow, a NaN among them.
  PutValues(-0.25, 123456, 5, std::numeric_limits<float>::quiet_NaN());
  ASSERT_TRUE(Until([&] { return Get<int32_t>(sub, 40) == 123456; }));
  EXPECT_EQ(Get<double>(sub, 32), -0.25);
  EXPECT_EQ(Get<int64_t>(sub, 48), 5);
  EXPECT_TRUE(std::isnan(Get<float>(sub, 56)));
  EXPECT_EQ(RxCounters().refused, 0u);
  EXPECT_GT(RxCounters().received, 0u);

  // What a third client sees: every message is JSON with the fields it must carry.
  ASSERT_TRUE(Until([&] { return observer->Count("opcua/json/status/4711", "ua-status") > 0; }));
  int data = 0;
  for (const auto& [topic, text] : observer->Seen()) {
    if (topic == "dz/json/wg1") {
      ++data;
      EXPECT_EQ(dztest::JsonMessageValidator::Check(text, header, dsHeader), "") << text;
      if (header) {
        EXPECT_NE(text.find("\"PublisherId\":\"4711\""), std::string::npos) << text;
      }
    } else {
      EXPECT_EQ(dztest::JsonMessageValidator::Check(text), "") << topic << ": " << text;
    }
  }
  EXPECT_GT(data, 0);
  EXPECT_EQ(observer->Count("dz/json/meta", "ua-metadata"), 1);
  EXPECT_EQ(observer->Count("opcua/json/connection/4711", "ua-connection"), 1);
  EXPECT_EQ(observer->Count("opcua/json/status/4711", "ua-status"), 1);
}

INSTANTIATE_TEST_SUITE_P(Layouts, JsonConnections, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<JsonLayout>& i) { return std::string(i.param.name); });

// Messages of other publishers, as the standard has them, reach the image through the
// broker; a message is only taken whole, so each one's marker shows it was; a network
// message's Timestamp reaches the subscriber's header output.
class JsonStandardMessages : public JsonConnections {};

TEST_P(JsonStandardMessages, AreTakenIntoTheImage) {
  const JsonLayout& layout = GetParam();
  if (std::system("command -v mosquitto_pub > /dev/null 2>&1") != 0) DZ_SKIP_MISSING_TOOL() << "no mosquitto_pub";
  StartConnections(layout);
  if (HasFatalFailure()) return;
  EXPECT_EQ(pub->SetStarted(0), MX_OK);  // only the messages below
  // The network message's Timestamp and the dataset message's SequenceNumber as header
  // outputs of the subscriber (at bytes 8 and 16).
  const uint32_t headerMask = 0x80 | 0x20;
  ASSERT_EQ(sub->SetObjPara(OpcUaConnPid::ReaderGroupMessage, 4, &headerMask, 0), MX_OK);
  // One file per process: both layouts run at once under a parallel test run.
  const std::string file = ::testing::TempDir() + "dz_json_standard_message_" + std::to_string(getpid()) + ".json";
  int cases = 0;
  for (const auto& row : dztest::LoadTable("json_standard_messages.txt")) {
    if (row[1] != layout.name) continue;
    SCOPED_TRACE(row[0]);
    ++cases;
    const int32_t marker = int32_t(dztest::Int(row[2]));
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(row[7].c_str(), f);
    std::fclose(f);
    const std::string command = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.Port()) +
                                " -q 1 -t dz/json/wg1 -f " + file;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    ASSERT_TRUE(Until([&] { return Get<int32_t>(sub, 40) == marker; }))
        << "refused: " << RxCounters().refused << " " << ::testing::PrintToString(Log());
    EXPECT_EQ(Get<uint8_t>(sub, 81), uint8_t(dztest::Int(row[3])));
    EXPECT_EQ(Get<int64_t>(sub, 96), dztest::Int(row[4]));
    if (row[5] != "-") {
      EXPECT_EQ(Get<uint64_t>(sub, 8), uint64_t(dztest::Int(row[5])));
    }
    if (row[6] != "-") {
      EXPECT_EQ(Get<uint16_t>(sub, 16), uint16_t(dztest::Int(row[6])));
    }
  }
  EXPECT_GT(cases, 0);
  EXPECT_EQ(RxCounters().refused, 0u);
  std::remove(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(Layouts, JsonStandardMessages, testing::Values(kLayouts[0], kLayouts[1]),
                         [](const testing::TestParamInfo<JsonLayout>& i) { return std::string(i.param.name); });

class JsonConnectionFaults : public JsonConnections {};

TEST_F(JsonConnectionFaults, AnnouncementsCarryTheDatasetAndTheConnectionAsConfigured) {
  StartConnections(kLayouts[0]);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Until([&] { return observer->Count("opcua/json/status/4711", "ua-status") > 0; }));
  // The announced structures are what open62541's decoder reads as those types.
  uadptest::PeerProcess decoder;
  const bool decoding = DecoderBuilt();
  if (decoding) {
    ASSERT_TRUE(decoder.Start(uadptest::PeerPath("open62541_json_decoder"), {}));
  }
  for (const auto& [topic, text] : observer->Seen()) {
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    ASSERT_FALSE(d.HasParseError()) << text;
    if (decoding && topic == "dz/json/meta") {
      EXPECT_EQ(Decode(decoder, "DataSetMetaDataType", d["MetaData"]).substr(0, 3), "OK ");
    }
    if (decoding && topic == "opcua/json/connection/4711") {
      EXPECT_EQ(Decode(decoder, "PubSubConnectionDataType", d["Connection"]).substr(0, 3), "OK ") << text;
    }
    if (topic == "dz/json/meta") {
      EXPECT_EQ(d["DataSetWriterId"].GetUint(), 7u);
      const auto& meta = d["MetaData"];
      EXPECT_STREQ(meta["Name"].GetString(), "Temps");
      ASSERT_EQ(meta["Fields"].Size(), 8u);
      EXPECT_STREQ(meta["Fields"][2]["Name"].GetString(), "T3");
      EXPECT_EQ(meta["ConfigurationVersion"]["MajorVersion"].GetUint(), 3u);
    } else if (topic == "opcua/json/connection/4711") {
      const auto& c = d["Connection"];
      EXPECT_STREQ(c["Name"].GetString(), "Json");
      EXPECT_FALSE(c.HasMember("Address"));       // left out of what is announced
      EXPECT_TRUE(!c.HasMember("ReaderGroups") || c["ReaderGroups"].Empty());
      ASSERT_TRUE(c.HasMember("WriterGroups"));
      EXPECT_EQ(c["WriterGroups"][0]["DataSetWriters"][0]["DataSetWriterId"].GetUint(), 7u);
    } else if (topic == "opcua/json/status/4711") {
      EXPECT_FALSE(d["IsCyclic"].GetBool());
      EXPECT_EQ(d["Status"].GetUint(), 2u);  // operational
    }
  }
}

// Received topics are matched exactly, so a reader's queue name with an MQTT wildcard
// is refused: not subscribed, logged once (not once per cycle), and nothing written.
TEST_F(JsonConnectionFaults, AReaderQueueWithAWildcardIsRefusedOnce) {
  StartConnections(kLayouts[0], "dz/json/#");
  if (HasFatalFailure()) return;
  PutValues(1.5, 11, 12, 13.0f);
  ASSERT_TRUE(Until([&] { return observer->Count("dz/json/wg1") >= 3; }));
  const char* refusal = "Dataset reader R1 - queue name refused: 0x";
  int refusals = 0;
  for (const auto& l : rt->Server().LogEntries())
    if (l.text.find(refusal) != std::string::npos) {
      ++refusals;
      EXPECT_EQ(l.level, kMxLogError);
    }
  EXPECT_EQ(refusals, 1) << ::testing::PrintToString(Log());
  EXPECT_EQ(RxCounters().received, 0u);
  EXPECT_EQ(Get<int32_t>(sub, 40), 0);
}

TEST_F(JsonConnectionFaults, AMessageTheWriterFailsIsNotPublished) {
  static std::atomic<bool> breaking;  // outlives the writer objects of the runtime
  breaking = true;
  rt->Server().RegisterRuntimeClass(kClsidJsonWriter, [](const MxGuid& iid, void** out) {
    void* inner = nullptr;
    const MxResult r = CreateJsonWriterObject(kIidJsonSaxWriter, &inner);
    if (MxFailed(r)) return r;
    auto* w = new BreakingWriter(static_cast<IJsonSaxWriter*>(inner), &breaking);
    const MxResult q = w->QueryInterface(iid, out);
    w->Release();
    return q;
  });
  StartConnections(kLayouts[0]);
  if (HasFatalFailure()) return;
  PutValues(1.5, 11, 12, 13.0f);
  ASSERT_TRUE(Until([&] { return pub->Counters().keyFramesFailed >= 5; }));
  ASSERT_TRUE(Until([&] { return observer->Count("opcua/json/status/4711", "ua-status") == 1; }));
  EXPECT_EQ(observer->Count("dz/json/wg1"), 0);  // nothing of a broken message went out
  EXPECT_EQ(pub->Counters().sent, 3u);           // the announcements
  EXPECT_EQ(pub->Counters().keyFrames, 0u);
  EXPECT_GE(pub->Counters().sendFailed, 5u);
  EXPECT_EQ(Get<int32_t>(sub, 40), 0);

  breaking = false;
  ASSERT_TRUE(Until([&] { return Get<int32_t>(sub, 40) == 11; }));
  EXPECT_GT(pub->Counters().keyFrames, 0u);
}

TEST_F(JsonConnectionFaults, BrokenMessagesWriteNothingAndTheBrokerComesBack) {
  StartConnections(kLayouts[0]);
  if (HasFatalFailure()) return;
  PutValues(1.5, 11, 12, 13.0f);
  ASSERT_TRUE(Until([&] { return Get<int32_t>(sub, 40) == 11; }));

  // The publisher pauses; copies of its last message with new values, cut short or
  // with one value of the wrong kind, come on the reader's queue and write nothing.
  ASSERT_TRUE(Until([&] { return observer->Count("dz/json/wg1") > 0; }));
  EXPECT_EQ(pub->SetStarted(0), MX_OK);
  // Without messages the reader's receive time-out runs out, logged as an error.
  ASSERT_TRUE(Until([&] { return Count("Dataset TempsIn - Message receive timeout expired.") == 1; }));
  for (const auto& l : rt->Server().LogEntries()) {
    if (l.text.find("Message receive timeout expired.") != std::string::npos) {
      EXPECT_EQ(l.level, kMxLogError);
    }
  }
  EXPECT_EQ(sub->DataSetRecord(0)->state.receiveState, 3u);
  std::string last;
  for (const auto& [topic, text] : observer->Seen())
    if (topic == "dz/json/wg1") last = text;
  const std::string changed = [&] {
    std::string s = last;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"\"T1\":1.5", "\"T1\":77.5"},
                                   std::pair<std::string, std::string>{"\"T2\":11", "\"T2\":99"}}) {
      const size_t at = s.find(from);
      EXPECT_NE(at, std::string::npos) << s;
      if (at != std::string::npos) s.replace(at, from.size(), to);
    }
    return s;
  }();
  const std::string wrongKind = [&] {
    std::string s = changed;
    const size_t at = s.find("\"T3\":\"12\"");
    EXPECT_NE(at, std::string::npos) << s;
    return s.replace(at, 9, "\"T3\":true");
  }();
  const uint64_t refused = RxCounters().refused;
  for (const std::string& bad : {changed.substr(0, changed.size() - 1), changed.substr(0, changed.find("\"T3\"")),
                                 wrongKind}) {
    ASSERT_EQ(observer->client->Publish("dz/json/wg1", bad.data(), uint32_t(bad.size()), 1, 0, nullptr, 0, 0, 0),
              MX_OK);
  }
  ASSERT_TRUE(Until([&] { return RxCounters().refused == refused + 3; })) << RxCounters().refused;
  EXPECT_EQ(sub->DataSetRecord(0)->state.receiveState, 3u);  // refused messages do not count as received
  EXPECT_EQ(Get<double>(sub, 32), 1.5);
  EXPECT_EQ(Get<int32_t>(sub, 40), 11);
  EXPECT_EQ(Get<int64_t>(sub, 48), 12);
  EXPECT_GE(sub->Counters().receiveErrors, 3u);
  // The same text whole is taken.
  ASSERT_EQ(observer->client->Publish("dz/json/wg1", changed.data(), uint32_t(changed.size()), 1, 0, nullptr, 0, 0, 0),
            MX_OK);
  ASSERT_TRUE(Until([&] { return Get<int32_t>(sub, 40) == 99; }));
  EXPECT_EQ(Get<double>(sub, 32), 77.5);
  EXPECT_EQ(sub->DataSetRecord(0)->state.receiveState, 2u);
  EXPECT_EQ(pub->SetStarted(1), MX_OK);
  ASSERT_TRUE(Until([&] { return Get<int32_t>(sub, 40) == 11; }));

  // Broker gone and back: the connections come back, publish again and announce again.
  const int statusBefore = observer->Count("opcua/json/status/4711", "ua-status");
  broker.Kill();
  ASSERT_TRUE(Until([&] { return !pub->IsOperational(); }));
  std::string error;
  ASSERT_TRUE(broker.Restart(&error)) << error;
  ASSERT_TRUE(Until([&] { return BothOperational(); }, 20000));
  PutValues(2.5, 815, 816, 817.0f);
  ASSERT_TRUE(Until([&] { return Get<int32_t>(sub, 40) == 815; }, 20000));
  EXPECT_EQ(Get<int64_t>(sub, 48), 816);
  ASSERT_TRUE(Until([&] { return observer->Count("opcua/json/status/4711", "ua-status") > statusBefore; }, 20000));
}

// Malformed data messages on the reader's queue are refused, counted and write nothing,
// and each reason is said once in a line of the reader's name; the same message again
// only counts.
TEST_F(JsonConnectionFaults, EachRefusalReasonIsLoggedOnceThenCounted) {
  StartConnections(kLayouts[0]);
  if (HasFatalFailure()) return;
  PutValues(1.5, 11, 12, 13.0f);
  ASSERT_TRUE(Until([&] { return Get<int32_t>(sub, 40) == 11; }));
  ASSERT_TRUE(Until([&] { return observer->Count("dz/json/wg1") > 0; }));
  EXPECT_EQ(pub->SetStarted(0), MX_OK);
  std::string genuine;
  for (const auto& [topic, text] : observer->Seen())
    if (topic == "dz/json/wg1") genuine = text;
  // The genuine message with the value of the key from ("\"Key\":") replaced by to.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = genuine;
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from << " in " << t;
    if (at == std::string::npos) return t;
    const size_t value = at + from.size();
    return t.replace(value, t.find_first_of(",}", value) - value, to);
  };
  const std::pair<const char*, std::string> rows[] = {
      {"MessageId empty", replaced("\"MessageId\":", "\"\"")},
      {"MessageId a number", replaced("\"MessageId\":", "42")},
      {"cut short", genuine.substr(0, genuine.size() / 2)},
      {"MessageType ua-foo", replaced("\"MessageType\":", "\"ua-foo\"")},
      {"a string in an integer field", replaced("\"T2\":", "\"eleven\"")},
      {"an object as PublisherId", replaced("\"PublisherId\":", "{}")},
  };
  // Each row is refused for a reason of its own: its first refusal adds one line, the
  // second none. The reason is taken from that line (a genuine message still on its way
  // when the publisher stopped may be read after the row, so the reader's last text is no
  // witness).
  const std::string refusedLine = "Dataset TempsIn - JSON message refused: ";
  for (const auto& [name, text] : rows) {
    SCOPED_TRACE(name);
    const int linesBefore = Count(refusedLine);
    std::string reason;
    for (int round = 0; round < 2; ++round) {
      const uint64_t refused = RxCounters().refused;
      ASSERT_EQ(observer->client->Publish("dz/json/wg1", text.data(), uint32_t(text.size()), 1, 0, nullptr, 0, 0, 0),
                MX_OK);
      ASSERT_TRUE(Until([&] { return RxCounters().refused == refused + 1; })) << text;
      ASSERT_EQ(Count(refusedLine), linesBefore + 1) << ::testing::PrintToString(Log());
      if (round == 0) {
        for (const std::string& line : Log())
          if (line.find(refusedLine) != std::string::npos) reason = line.substr(line.find(refusedLine) + refusedLine.size());
      }
    }
    ASSERT_FALSE(reason.empty()) << text;
    EXPECT_EQ(Count(refusedLine + reason), 1) << ::testing::PrintToString(Log());
    EXPECT_EQ(Get<int32_t>(sub, 40), 11);
  }
}

}  // namespace
}  // namespace pstest
