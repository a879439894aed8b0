// The PubSub device against open62541 over loopback, as a project runs it: a
// configuration file written to the device creates the connection objects, the keys
// of security group "SG1" arrive through the device's key write (current and next set,
// as a security key service hands them out), and the datagrams travel over real UDP
// sockets, unicast or through a multicast group on the loopback interface. Both
// directions, every field value checked on the receiving side, a key rotation during
// the run of every secured case.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "connection_fixture.h"
#include "peer_process.h"
#include "required_tool.h"
#include "uadp_test_support.h"

namespace pstest {
namespace {

using namespace std::chrono_literals;

struct Field {
  const char* plcType;
  const char* peerType;
  uint8_t builtIn;
  uint32_t size;
};
// Published at their offsets in the writer's image, received at kReceived + offset.
constexpr Field kFields[] = {{"LREAL", "double", 11, 8}, {"DINT", "int32", 6, 4},  {"LINT", "int64", 8, 8},
                             {"REAL", "float", 10, 4},   {"UINT", "uint16", 5, 2}, {"UDINT", "uint32", 7, 4}};
constexpr uint32_t kOffsets[] = {0, 8, 16, 24, 28, 32};
constexpr uint32_t kReceived = 40;
constexpr size_t kFieldCount = std::size(kFields);
const std::vector<std::string> kValues1 = {"2.5", "-42", "-9000000000", "1.25", "65535", "2147483649"};
const std::vector<std::string> kValues2 = {"-0.125", "77", "123456789012", "3.5", "7", "4294967295"};
// Longer than three rounds of at most 12 s of device time each: keys run out only
// where a test moves the clock on.
constexpr uint32_t kLifetimeMs = 60000;

struct Case {
  const char* name;
  uint32_t securityMode;  // MessageSecurityMode: 1 None, 2 Sign, 3 SignAndEncrypt
  uint32_t aes;
  bool multicast;
  const char* stringId = nullptr;  // a String PublisherId on both sides instead of UInt16 100 and 7
  uint32_t nmMask = 127;            // the publishing side's NetworkMessageContentMask (ours or the peer's)
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
const char* PeerMode(uint32_t mode) { return mode == 3 ? "encrypt" : mode == 2 ? "sign" : "none"; }

// A field's value text in the image's little-endian bytes.
Bytes ValueBytes(const Field& f, const std::string& text) {
  uint8_t b[8] = {};
  switch (f.builtIn) {
    case 11: { const double v = std::stod(text); std::memcpy(b, &v, 8); break; }
    case 10: { const float v = std::stof(text); std::memcpy(b, &v, 4); break; }
    case 8: { const int64_t v = std::stoll(text); std::memcpy(b, &v, 8); break; }
    case 6: { const int32_t v = int32_t(std::stol(text)); std::memcpy(b, &v, 4); break; }
    case 7: { const uint32_t v = uint32_t(std::stoul(text)); std::memcpy(b, &v, 4); break; }
    case 5: { const uint16_t v = uint16_t(std::stoul(text)); std::memcpy(b, &v, 2); break; }
  }
  return Bytes(b, b + f.size);
}

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& e : v) s += (s.empty() ? "" : ",") + e;
  return s;
}
std::string PeerTypes() {
  std::vector<std::string> t;
  for (const Field& f : kFields) t.push_back(f.peerType);
  return Join(t);
}
std::string Hex(const std::vector<uint8_t>& v) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) s += {digits[b >> 4], digits[b & 15]};
  return s;
}

// The key write of security group SG1: current set (token) and next set (token + 1),
// each valid for kLifetimeMs.
Bytes KeyRecord(uint32_t aes, uint32_t token) {
  Bytes r;
  Put32(r, 2);
  Put32(r, token);
  for (uint32_t lifetime : {kLifetimeMs, kLifetimeMs}) {  // value A (current), value B (next)
    Put32(r, lifetime);
    Put32(r, 0);
  }
  Put32(r, 4);
  r.insert(r.end(), {'S', 'G', '1', 0});
  for (uint32_t t : {token, token + 1}) {
    const std::vector<uint8_t> k = uadptest::KeyMaterial(aes, uint8_t(t));
    Put32(r, uint32_t(k.size()));
    r.insert(r.end(), k.begin(), k.end());
  }
  return r;
}

std::string FieldsJson() {
  std::string s;
  for (size_t i = 0; i < kFieldCount; ++i)
    s += std::string(i == 0 ? "" : ", ") + R"({"name": "F)" + std::to_string(i) + R"(", "builtInType": )" +
         std::to_string(kFields[i].builtIn) + R"(, "dataType": )" + std::to_string(kFields[i].builtIn) + "}";
  return "[" + s + "]";
}
std::string ItemsJson(const char* prefix) {
  std::string s;
  for (size_t i = 0; i < kFieldCount; ++i)
    s += std::string(i == 0 ? "" : ", ") + R"({"ns": 1, "id": "Task.)" + prefix + std::to_string(i) + R"("})";
  return "[" + s + "]";
}

class DeviceInterop : public ConnectionTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    if (access(uadptest::PeerPath("open62541_subscriber").c_str(), X_OK) != 0 ||
        access(uadptest::PeerPath("open62541_publisher").c_str(), X_OK) != 0)
      DZ_SKIP_MISSING_TOOL() << "open62541 test peers not built";
    ConnectionTest::SetUp();
    const Case& c = GetParam();
    port = FreeLoopbackUdpPort();
    // A group of its own per process and case, so that parallel test programs do not meet.
    address = c.multicast ? "239.255.72." + std::to_string(getpid() % 200 + 20) : "127.0.0.1";
    ASSERT_EQ(Create(Params({{0, PID_PubSubUdpPort, U16(FreeLoopbackUdpPort())}})), MX_OK);
    dztest::LnkTableBuilder t;
    for (size_t i = 0; i < kFieldCount; ++i) {
      t.Symbol("Task.T" + std::to_string(i), kFields[i].plcType, 0xF030, kOffsets[i], kFields[i].size);
      t.Symbol("Task.R" + std::to_string(i), kFields[i].plcType, 0xF020, kReceived + kOffsets[i], kFields[i].size);
    }
    InstallSymbols(t);
    if (Secured()) {
      // The project's security group object names the policy, and with it the key lengths.
      const Bytes list =
          mxrt::BuildParamList({{0, OpcUaSgPid::Group, SecurityGroupRecord("SG1", PubSubPolicyUri(c.aes))}});
      ASSERT_EQ(rt->Server().CreateObject(MxClsid(0x0313008F), MxIids::Object, reinterpret_cast<void**>(&group), "SG1",
                                          kDeviceId, 0, kMxStateSafeop, list.data(), uint32_t(list.size())), MX_OK);
    }
  }
  void TearDown() override {
    if (group != nullptr) {
      EXPECT_EQ(group->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0), MX_OK);
      EXPECT_EQ(group->Release(), 0u);
    }
    if (rt != nullptr) ConnectionTest::TearDown();
  }
  bool Secured() const { return GetParam().securityMode != 1; }
  std::string GroupSecurity() const {
    return Secured() ? R"(, "securityMode": )" + std::to_string(GetParam().securityMode) + R"(, "securityGroupId": "SG1")"
                     : "";
  }

  std::vector<std::string> PeerArgs(const std::string& publisherId, const char* writerGroupId, const char* writerIds) {
    const Case& c = GetParam();
    std::vector<std::string> a = {"--address", address, "--port", std::to_string(port), "--opc-port",
                                  std::to_string(uadptest::FreePort(false)), "--publisher-id", publisherId,
                                  "--publisher-id-type", c.stringId != nullptr ? "string" : "uint16",
                                  "--publisher-id-string", c.stringId != nullptr ? c.stringId : "",
                                  "--writer-group-id", writerGroupId, "--writer-ids", writerIds, "--types",
                                  PeerTypes(), "--security", PeerMode(c.securityMode), "--aes", std::to_string(c.aes),
                                  "--key", Hex(uadptest::KeyMaterial(c.aes, 1)), "--token", "1"};
    if (c.multicast) a.push_back("--multicast");
    return a;
  }

  // Loads the configuration, gives the group its keys and runs until the connection is up.
  void Start(const std::string& config, uint32_t kind) {
    ASSERT_EQ(Load(config), 0u);
    CreateMappedProvider();
    now += 25000000;  // past the connections' start-up wait
    if (Secured()) {
      ASSERT_EQ(Result(Write(OpcUaPsGroup::SecurityKeys, 0, KeyRecord(GetParam().aes, 1))), 0u);
    }
    ASSERT_TRUE(CycleUntil([&] { return Connection(kind) != nullptr && Connection(kind)->IsOperational(); }))
        << ::testing::PrintToString(Log());
  }

  // Token 2 comes from the first key write's next set; before token 3 the key service
  // hands out its next round (current 2, next 3), written to the device as before.
  void NextKeyRound(uadptest::PeerProcess& peer, uint32_t token) {
    if (token == 3) {
      ASSERT_EQ(Result(Write(OpcUaPsGroup::SecurityKeys, 0, KeyRecord(GetParam().aes, 2))), 0u);
    }
    ASSERT_TRUE(peer.Send("rotate " + std::to_string(token) + " " + Hex(uadptest::KeyMaterial(GetParam().aes, uint8_t(token)))));
    // The peer's earlier answers are still in its lines: wait for this one.
    const auto before = std::count(peer.lines.begin(), peer.lines.end(), "OK rotate");
    std::ptrdiff_t answers = 0;
    ASSERT_TRUE(peer.WaitFor([&](const std::string& l) { return l == "OK rotate" && ++answers > before; }, 5s));
  }
  static const std::vector<std::string>& Round(uint32_t token) { return token % 2 == 0 ? kValues2 : kValues1; }

  Bytes Image(COpcUaPubSubConnection* c, uint32_t offset, uint32_t length) {
    Bytes b(length);
    void* p = b.data();
    EXPECT_EQ(c->GetObjPara(0x80000000u | offset, &length, &p, 0), MX_OK);
    b.resize(length);
    return b;
  }

  // The PublisherId of a configuration (JSON) and of the peer's options.
  std::string ConfigId(const char* number) const {
    return GetParam().stringId != nullptr ? std::string("\"") + GetParam().stringId + "\"" : number;
  }

  uint16_t port = 0;
  std::string address;
  IMxObject* group = nullptr;
};

TEST_P(DeviceInterop, OurPublisherToOpen62541Subscriber) {
  const Case& c = GetParam();
  uadptest::PeerProcess peer;
  ASSERT_TRUE(peer.Start(uadptest::PeerPath("open62541_subscriber"), PeerArgs("100", "1", "1,2")));
  ASSERT_TRUE(peer.WaitFor([](const std::string& l) { return l == "READY"; }, 10s));
  Start(R"({"namespaces": ["urn:dev"],
  "publishedDataSets": [{"name": "Values", "major": 0, "fields": )" + FieldsJson() + R"(, "items": )" + ItemsJson("T") + R"(}],
  "connections": [{"name": "ToPeer", "publisherId": )" + ConfigId("100") + R"(, "url": "opc.udp://)" + address + ":" + std::to_string(port) + R"(",
     "writerGroups": [{"name": "WG1", "id": 1, "interval": 10, "nmMask": )" + std::to_string(c.nmMask) + R"()" + GroupSecurity() + R"(,
       "writers": [{"name": "W1", "id": 1, "dataSet": "Values"}, {"name": "W2", "id": 2, "dataSet": "Values"}]}]}]})",
        OpcUaPsKind::Publisher);
  COpcUaPubSubConnection* pub = Connection(OpcUaPsKind::Publisher);
  ASSERT_NE(pub, nullptr);

  // Cycles until the peer has printed every field value of both writers.
  auto deliver = [&](const std::vector<std::string>& values) {
    for (size_t i = 0; i < kFieldCount; ++i) {
      const Bytes b = ValueBytes(kFields[i], values[i]);
      EXPECT_EQ(pub->SetObjPara(0x80000000u | kOffsets[i], uint32_t(b.size()), b.data(), 0), MX_OK);
    }
    std::set<std::string> expected;
    for (int writer : {1, 2})
      for (size_t i = 0; i < kFieldCount; ++i)
        expected.insert("VALUE " + std::to_string(writer) + " " + std::to_string(i) + " " + values[i]);
    const size_t from = peer.lines.size();
    const bool done = CycleUntil([&] {
      peer.Drain();
      for (size_t k = from; k < peer.lines.size(); ++k) expected.erase(peer.lines[k]);
      return expected.empty();
    }, 12000, 250);
    for (const std::string& e : expected) ADD_FAILURE() << "not received: " << e;
    return done;
  };
  for (uint32_t token = 1; token <= 3; ++token) {
    if (token > 1 && Secured()) {
      // Each side takes the next token from the key service: the peer at once, ours
      // when its current set's lifetime is over.
      ASSERT_NO_FATAL_FAILURE(NextKeyRound(peer, token));
      now += int64_t{kLifetimeMs + 1} * 10000;
    }
    ASSERT_TRUE(deliver(Round(token))) << "token " << token << " " << ::testing::PrintToString(Log());
    if (Secured()) {
      EXPECT_EQ(pub->Security().GetCurrentTokenId(), token);
    }
  }
  const UadpCounters& n = pub->Counters();
  if (Secured()) {
    EXPECT_GT(n.signatures, 0u);
    EXPECT_EQ(n.encryptions > 0, c.securityMode == 3);
  }
  EXPECT_EQ(n.sendFailed, 0u);
  EXPECT_EQ(Count("no valid security keys"), 0) << ::testing::PrintToString(Log());
}

TEST_P(DeviceInterop, Open62541PublisherToOurSubscriber) {
  const Case& c = GetParam();
  Start(R"({"namespaces": ["urn:dev"], "publishedDataSets": [],
  "connections": [{"name": "FromPeer", "publisherId": 100, "url": "opc.udp://)" + address + ":" + std::to_string(port) + R"(",
     "readerGroups": [{"name": "RG1")" + GroupSecurity() + R"(, "readers": [
       {"name": "R1", "publisherId": )" + ConfigId("7") + R"(, "writerGroupId": 3, "writerId": 11, "dataSet": "FromPeer", "major": 0,
        "fields": )" + FieldsJson() + R"(, "targets": )" + ItemsJson("R") + R"(}]}]}]})",
        OpcUaPsKind::Subscriber);
  auto* sub = static_cast<COpcUaSubscriber*>(Connection(OpcUaPsKind::Subscriber));
  ASSERT_NE(sub, nullptr);
  if (c.multicast) {
    EXPECT_NE(sub->JoinedGroup(), 0u);
  }
  std::vector<std::string> args = PeerArgs("7", "3", "11");
  args.insert(args.end(), {"--values", Join(kValues1), "--interval", "10", "--nm-mask", std::to_string(c.nmMask)});
  // Our subscriber holds its unicast port: the peer sends from a port of its own.
  if (!c.multicast) args.insert(args.end(), {"--local-port", std::to_string(uadptest::FreePort(true))});
  uadptest::PeerProcess peer;
  ASSERT_TRUE(peer.Start(uadptest::PeerPath("open62541_publisher"), args));
  ASSERT_TRUE(peer.WaitFor([](const std::string& l) { return l == "READY"; }, 10s));

  // Cycles until the task's image holds every value.
  auto arrived = [&](const std::vector<std::string>& values) {
    auto all = [&] {
      peer.Drain();
      for (size_t i = 0; i < kFieldCount; ++i)
        if (Image(sub, kReceived + kOffsets[i], kFields[i].size) != ValueBytes(kFields[i], values[i])) return false;
      return true;
    };
    if (CycleUntil(all, 12000, 250)) return true;
    for (size_t i = 0; i < kFieldCount; ++i)
      EXPECT_EQ(Image(sub, kReceived + kOffsets[i], kFields[i].size), ValueBytes(kFields[i], values[i])) << "field " << i;
    return false;
  };
  for (uint32_t token = 1; token <= 3; ++token) {
    if (token > 1) {
      // The peer moves on to the next token; ours follows the token it receives.
      if (Secured()) {
        ASSERT_NO_FATAL_FAILURE(NextKeyRound(peer, token));
      }
      for (size_t i = 0; i < kFieldCount; ++i)
        ASSERT_TRUE(peer.Send("set " + std::to_string(i) + " " + Round(token)[i]));
    }
    ASSERT_TRUE(arrived(Round(token))) << "token " << token << " " << ::testing::PrintToString(Log());
    if (Secured()) {
      EXPECT_EQ(sub->Security().GetCurrentTokenId(), token);
    }
  }
  const UadpCounters& n = sub->Counters();
  if (Secured()) {
    EXPECT_GT(n.verifications, 0u);
    EXPECT_EQ(n.decryptions > 0, c.securityMode == 3);
  }
  EXPECT_EQ(n.verificationsFailed, 0u);
  EXPECT_EQ(n.unsecuredDropped, 0u);
  EXPECT_EQ(n.replayDropped, 0u);
}

INSTANTIATE_TEST_SUITE_P(Matrix, DeviceInterop,
                         ::testing::Values(Case{"None", 1, 128, false}, Case{"SignAes128", 2, 128, false},
                                           Case{"SignAndEncryptAes128", 3, 128, false},
                                           Case{"SignAes256", 2, 256, false},
                                           Case{"SignAndEncryptAes256", 3, 256, false},
                                           Case{"NoneMulticast", 1, 128, true},
                                           Case{"SignAes128Multicast", 2, 128, true},
                                           Case{"SignAndEncryptAes256Multicast", 3, 256, true},
                                           Case{"SignAndEncryptAes128StringId", 3, 128, false, "line-7"},
                                           Case{"NoneTimestamp", 1, 128, false, nullptr, 255},
                                           Case{"SignTimestamp", 2, 128, false, nullptr, 255},
                                           Case{"SignAndEncryptAes256MulticastTimestamp", 3, 256, true, nullptr, 231}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pstest
