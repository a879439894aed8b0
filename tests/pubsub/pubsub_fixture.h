// The PubSub device in the runtime stand-in: task, process image, readiness object,
// deferred call, system ports, stand-in UDP endpoint and MQTT client objects, a
// class factory for the device and dataset classes, and a peer port from which the
// tests send device-messaging requests.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fake_connection.h"
#include "module/messaging/hop_addr.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "pubsub/opcua_dataset.h"
#include "pubsub/opcua_security_group.h"
#include "pubsub/pubsub_device.h"
#include "runtime/project.h"
#include "runtime/pubsub_runtime.h"
#include "runtime/runtime.h"
#include "tests/support/result_print.h"

namespace pstest {

using Bytes = std::vector<uint8_t>;

// Little-endian helpers: Put32(b, 0x01020304) appends 04 03 02 01, and Get32 reads the same order
// back.
inline void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void Put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
// The top byte is widened to uint32_t before the shift by 24, so a byte of 0x80 or more never
// shifts into an int's sign bit.
inline uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
inline Bytes U32(uint32_t v) {
  Bytes b;
  Put32(b, v);
  return b;
}
inline Bytes U16(uint16_t v) {
  Bytes b;
  Put16(b, v);
  return b;
}
// Only the characters, with no length prefix or terminator.
inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// A structure in its binary encoding (a structure parameter of an object).
inline Bytes EncodedStructure(const OpcUaExtensionObject& o) {
  // Encodes twice: first with a null buffer and kOpcUaMeasureUnbounded to measure the size, then
  // into a buffer of exactly that size, with at starting at 0.
  uint32_t size = 0;
  EXPECT_EQ(o.Encode(nullptr, &size, kOpcUaMeasureUnbounded), MX_OK);
  Bytes b(size);
  uint32_t at = 0;
  EXPECT_EQ(o.Encode(b.data(), &at, size), MX_OK);
  return b;
}
// A 32-bit count, then each string as a 32-bit length and its bytes: {"ab"} gives 01 00 00 00 02
// 00 00 00 'a' 'b'.
inline Bytes StringArray(const std::vector<std::string>& v) {
  Bytes b;
  Put32(b, uint32_t(v.size()));
  for (const auto& s : v) {
    Put32(b, uint32_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  }
  return b;
}

// Stand-in of the runtime's UDP endpoint object.
class FakeUdp final : public IMxObject, public IMxUdpEndpoint, public IMxUdpPort {
 public:
  // Starts at 1 for the fixture's own hold; Release only counts down, since the object is a
  // fixture member and is never deleted.
  uint32_t refs = 1;
  uint32_t state = kMxStateInit;
  // Every parameter write is kept in order, repeats included.
  std::vector<std::pair<uint32_t, Bytes>> params;
  // Receive callbacks keyed by port, and by group address and port, as the device opened them; a
  // close erases the entry or answers MX_E_NOT_FOUND.
  std::map<uint16_t, IMxUdpReceiveCallback*> ports;
  std::map<std::pair<uint32_t, uint16_t>, IMxUdpReceiveCallback*> groupPorts;
  uint64_t polls = 0;
  // A failure here makes both OpenPort and OpenGroupPort refuse with it.
  MxResult openResult = MX_OK;
  uint32_t ip = 0x7F000001;
  MxResult ipResult = MX_OK;

  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    if (iid == MxIids::Object || iid == MxIids::Base || iid == MxIids::Object2)
      *out = static_cast<IMxObject*>(this);
    else if (iid == OpcUaPsTransport::UdpEndpointIid)
      *out = static_cast<IMxUdpEndpoint*>(this);
    else if (iid == OpcUaPsTransport::UdpPortIid)
      *out = static_cast<IMxUdpPort*>(this);
    else
      return *out = nullptr, MX_E_NOINTERFACE;
    // Each successful query adds a reference that the caller pairs with a Release.
    ++refs;
    return MX_OK;
  }
  MxResult GetClassId(MxGuid*) override { return MX_OK; }
  MxResult GetObjectId(uint32_t* id) override { return *id = 0x3001000, MX_OK; }
  MxResult GetObjectName(char* b, uint32_t n) override { return std::snprintf(b, n, "Udp"), MX_OK; }
  MxResult SetObjectId(uint32_t) override { return MX_OK; }
  MxResult SetObjectName(const char*) override { return MX_OK; }
  MxResult SetObjState(uint32_t s, IMxObjectServer*, const uint8_t*, uint32_t) override { return state = s, MX_OK; }
  MxResult GetObjState(uint32_t* s) override { return *s = state, MX_OK; }
  MxResult GetObjPara(uint32_t id, uint32_t* length, void** data, uint32_t) override {
    if (id != OpcUaPsTransport::PidUdpDiagnostics) return MX_E_PARAM_NOT_SERVED;
    // Diagnostics are the pattern 1, 2, 3, … of at most 96 bytes: a 10-byte buffer receives 1 to
    // 10 and a length of 10.
    uint32_t n = *length < 96 ? *length : 96;
    for (uint32_t i = 0; i < n; ++i) static_cast<uint8_t*>(*data)[i] = uint8_t(i + 1);
    *length = n;
    return MX_OK;
  }
  MxResult SetObjPara(uint32_t id, uint32_t length, const void* data, uint32_t) override {
    auto* p = static_cast<const uint8_t*>(data);
    params.emplace_back(id, Bytes(p, p + length));
    return MX_OK;
  }
  MxResult GetParentId(uint32_t* p) override { return *p = 0, MX_OK; }
  MxResult SetParentId(uint32_t) override { return MX_OK; }
  MxResult OpenPort(uint16_t port, IMxUdpReceiveCallback* cb) override {
    if (MxFailed(openResult)) return openResult;
    ports[port] = cb;
    return MX_OK;
  }
  MxResult ClosePort(uint16_t port) override { return ports.erase(port) ? MX_OK : MX_E_NOT_FOUND; }
  MxResult OpenGroupPort(uint32_t group, uint16_t port, IMxUdpReceiveCallback* cb) override {
    if (MxFailed(openResult)) return openResult;
    groupPorts[{group, port}] = cb;
    return MX_OK;
  }
  MxResult CloseGroupPort(uint32_t group, uint16_t port) override {
    return groupPorts.erase({group, port}) ? MX_OK : MX_E_NOT_FOUND;
  }
  // Only counts the calls; nothing is received.
  MxResult Poll() override { return ++polls, MX_OK; }
  MxResult Open(uint32_t, uint32_t, uint32_t) override { return MX_OK; }
  MxResult SendTo(uint32_t, uint16_t, uint16_t, uint32_t, const uint8_t*, uint32_t, const uint32_t*) override {
    return MX_OK;
  }
  MxResult GetLocalAddress(uint32_t* out) override { return *out = ip, ipResult; }
  MxResult JoinGroup(uint32_t) override { return MX_OK; }
  MxResult LeaveGroup(uint32_t) override { return MX_OK; }
};

// Stand-in of the runtime's MQTT client object.
class FakeMqtt final : public IMxObject, public IMqttClient {
 public:
  uint32_t refs = 1;
  uint32_t state = kMxStateInit;
  std::map<uint32_t, Bytes> params;
  // Answer of GetConnectionState when asked with connect nonzero; with connect zero it always
  // answers 4.
  int32_t error = -1;
  uint32_t stateCalls = 0;
  std::vector<std::string> subscribed, unsubscribed;
  MxResult subscribeResult = MX_OK;
  MxResult clientIdResult = MX_OK;  // what a write of the client id answers

  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    if (iid == MxIids::Object || iid == MxIids::Base || iid == MxIids::Object2)
      *out = static_cast<IMxObject*>(this);
    else if (iid == OpcUaPsTransport::MqttClientIid)
      *out = static_cast<IMqttClient*>(this);
    else
      return *out = nullptr, MX_E_NOINTERFACE;
    ++refs;
    return MX_OK;
  }
  MxResult GetClassId(MxGuid*) override { return MX_OK; }
  MxResult GetObjectId(uint32_t* id) override { return *id = 0x3001001, MX_OK; }
  MxResult GetObjectName(char* b, uint32_t n) override { return std::snprintf(b, n, "Mqtt"), MX_OK; }
  MxResult SetObjectId(uint32_t) override { return MX_OK; }
  MxResult SetObjectName(const char*) override { return MX_OK; }
  MxResult SetObjState(uint32_t s, IMxObjectServer*, const uint8_t*, uint32_t) override { return state = s, MX_OK; }
  MxResult GetObjState(uint32_t* s) override { return *s = state, MX_OK; }
  MxResult GetObjPara(uint32_t id, uint32_t* length, void** data, uint32_t) override {
    auto it = params.find(id);
    const Bytes v = it != params.end() ? it->second : Bytes();
    // A buffer shorter than the stored value gets MX_E_SIZE with nothing copied; an id never
    // written reads as zero bytes.
    if (*length < v.size()) return MX_E_SIZE;
    if (!v.empty()) std::memcpy(*data, v.data(), v.size());
    *length = uint32_t(v.size());
    return MX_OK;
  }
  MxResult SetObjPara(uint32_t id, uint32_t length, const void* data, uint32_t) override {
    // While clientIdResult is a failure, a client id write is refused and not stored; every other
    // write replaces any earlier value for its id.
    if (id == kMqttPidClientId && MxFailed(clientIdResult)) return clientIdResult;
    auto* p = static_cast<const uint8_t*>(data);
    params[id] = Bytes(p, p + length);
    return MX_OK;
  }
  MxResult GetParentId(uint32_t* p) override { return *p = 0, MX_OK; }
  MxResult SetParentId(uint32_t) override { return MX_OK; }
  MxResult GetConnectionState(IMqttClientCallback*, uint32_t connect, int32_t* e) override {
    ++stateCalls;
    *e = connect ? error : 4;
    return MX_OK;
  }
  MxResult Publish(const char*, const void*, uint32_t, uint32_t, uint32_t, int32_t*, uint32_t, uint32_t,
                   uint32_t) override {
    return MX_OK;
  }
  // A failing subscribeResult refuses the topic without recording it.
  MxResult Subscribe(const char* topic, uint32_t) override {
    if (MxFailed(subscribeResult)) return subscribeResult;
    subscribed.emplace_back(topic);
    return MX_OK;
  }
  MxResult Unsubscribe(const char* topic) override { return unsubscribed.emplace_back(topic), MX_OK; }
};

// Serves the module classes that these tests create (device and datasets).
class TestClassFactory final : public IMxClassFactory {
 public:
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  MxResult QueryInterface(const MxGuid&, void** out) override { return *out = nullptr, MX_E_NOINTERFACE; }
  MxResult CreateInstance(const MxGuid* classId, const MxGuid* iid, void** out) override {
    for (uint32_t k = 0x03130091; k <= 0x03130094; ++k)
      if (*classId == MxClsid(k)) return CreateOpcUaDataSet(*classId, *iid, out);
    if (*classId == MxClsid(0x0313007E)) return CreateOpcUaPubSubDevice(*classId, *iid, out);
    if (*classId == MxClsid(0x0313008F)) return CreateOpcUaSecurityGroup(*classId, *iid, out);
    if (*classId == MxClsid(0x0313008D) || *classId == MxClsid(0x0313008E)) return CreateFakeConnection(*classId, *iid, out);
    return MX_E_CLASS_NOT_SERVED;
  }
  MxResult NextClassId(uint32_t*, MxGuid*) override { return MX_S_NOTHING_DONE; }
  MxResult GetClassName(const MxGuid*, const char**) override { return MX_E_NOTIMPL; }
};

// A routing port of the test: sends requests and keeps every block it receives.
class Peer {
 public:
  static constexpr uint16_t kPort = 40000;
  explicit Peer(mxrt::CRouter& router) : m_router(router) {
    // Thunk expects this Peer as its port argument and casts it back.
    m_receive.port = this;
    m_receive.fn = &Peer::Thunk;
  }
  // Closing the port removes the router's record of m_receive before that member is destroyed with
  // the Peer.
  ~Peer() { EXPECT_EQ(m_router.ClosePort(kPort), MX_OK); }
  void Open() {
    // The port goes little-endian into bytes 4 and 5, the name at 16, and the address of m_receive
    // as 8 little-endian bytes at 48; the other set bytes are passed as given.
    uint8_t record[56] = {};
    record[0] = 1;
    record[4] = uint8_t(kPort);
    record[5] = uint8_t(kPort >> 8);
    record[6] = 80;
    record[8] = 4;
    record[12] = 3;
    std::memcpy(record + 16, "TestPeer", 8);
    const uint64_t receive = reinterpret_cast<uintptr_t>(&m_receive);
    for (int i = 0; i < 8; ++i) record[48 + i] = static_cast<uint8_t>(receive >> (8 * i));
    ASSERT_NE(m_router.OpenPort(record), 0u);
  }
  HopAddr Address() {
    uint8_t local[8] = {};
    EXPECT_EQ(m_router.GetLocalAddress(local), MX_OK);
    return HopAddr_Make(local, kPort);
  }
  // A request block (header and data) from this port.
  uint8_t* Build(const HopAddr& target, uint16_t cmd, uint32_t invokeId, const Bytes& data) {
    // A 32-byte header followed by the data; the header carries data.size() and the invoke id that
    // Answer and CountFor later match at byte 28.
    uint8_t* b = m_router.AllocCmd(uint32_t(32 + data.size()));
    HopCmd_Init(b, target, Address(), cmd, kHopFlagLnkCommand, uint32_t(data.size()), 0, invokeId);
    if (!data.empty()) std::memcpy(b + 32, data.data(), data.size());
    return b;
  }
  void Send(const HopAddr& target, uint16_t cmd, uint32_t invokeId, const Bytes& data) {
    EXPECT_EQ(m_router.Route(Build(target, cmd, invokeId, data)), MX_OK);
  }
  // The latest answer with that invoke id (header and data), empty when none.
  Bytes Answer(uint32_t invokeId) {
    // Searches from the newest block, so a repeated invoke id yields its latest answer.
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
      if (Get32(it->data() + 28) == invokeId) return *it;
    return {};
  }
  size_t CountFor(uint32_t invokeId) {
    size_t n = 0;
    for (auto& b : blocks)
      if (Get32(b.data() + 28) == invokeId) ++n;
    return n;
  }
  std::vector<Bytes> blocks;

 private:
  static void Thunk(void* port, uint8_t* block) {
    auto* self = static_cast<Peer*>(port);
    // Copies the header plus the data length read from byte 20, then frees the router's block, so
    // blocks holds its own copy.
    self->blocks.emplace_back(block, block + 32 + Get32(block + 20));
    self->m_router.FreeCmd(block);
  }
  mxrt::CRouter& m_router;
  HopReceiveRecord m_receive{};
};

constexpr uint32_t kTaskId = 0x3000011;
constexpr uint32_t kImageId = 0x3000200;
constexpr uint32_t kDeviceId = 0x3130200;
constexpr uint8_t kNetId[6] = {10, 1, 2, 3, 1, 1};

class PubSubDeviceTest : public ::testing::Test {
 protected:
  // The clock is installed in SetUp with SetClock, so time moves only when a test changes now.
  static int64_t Clock(void* ctx) { return static_cast<std::atomic<int64_t>*>(ctx)->load(); }

  void SetUp() override {
    // Live block count of the OS layer, compared again at the end of TearDown to catch blocks not
    // freed.
    m_live = MxOsControl::LiveBlocks();
    MxOsControl::SetClock(&Clock, &now);
    rt = std::make_unique<mxrt::CRuntime>();
    task = rt->AddTask(kTaskId, 1000000);
    image = std::make_unique<mxrt::CProcessImage>();
    // The image is registered under kImageId, the id that Params passes as ImageObject.
    ASSERT_EQ(rt->Server().RegisterObject(kImageId, static_cast<IMxProcessImage*>(image.get())), MX_OK);
    ASSERT_EQ(rt->Server().RegisterObject(kMxReadinessOid, &ready), MX_OK);
    rt->Server().SetServiceInterface(MxIids::DeferredCall, &deferred);
    // The same class ids TestClassFactory serves.
    for (uint32_t k : {0x0313007Eu, 0x0313008Du, 0x0313008Eu, 0x0313008Fu, 0x03130091u, 0x03130092u, 0x03130093u, 0x03130094u})
      EXPECT_EQ(rt->Server().RegisterClass(MxClsid(k), &factory), MX_OK);
    rt->Server().RegisterRuntimeClass(OpcUaPsTransport::UdpEndpointClass, [this](const MxGuid& iid, void** out) {
      return udpFails ? MX_E_FAIL : udp.QueryInterface(iid, out);
    });
    rt->Server().RegisterRuntimeClass(OpcUaPsTransport::MqttClientClass,
                                      [this](const MxGuid& iid, void** out) { return mqtt.QueryInterface(iid, out); });
    ports = std::make_unique<mxrt::CSystemPorts>(rt->Server(), rt->Router());
    ASSERT_EQ(ports->Open(), MX_OK);
    peer = std::make_unique<Peer>(rt->Router());
    peer->Open();
  }

  void TearDown() override {
    // The device goes down first, while the runtime and its services still exist; the image is
    // reset only after the runtime it was registered in.
    Destroy();
    rt->Server().SetServiceInterface(MxIids::DeferredCall, nullptr);
    EXPECT_EQ(rt->Server().UnregisterObject(kImageId), MX_OK);
    EXPECT_EQ(rt->Server().UnregisterObject(kMxReadinessOid), MX_OK);
    ports.reset();
    peer.reset();
    rt.reset();
    image.reset();
    MxOsControl::SetClock(nullptr, nullptr);
    // Clears any allocation failure a test armed before counting live blocks.
    MxOsControl::FailAllocation(0);
    EXPECT_EQ(MxOsControl::LiveBlocks(), m_live);
  }

  // Six 32-bit words with a zero before each size: ImageSizes(64, 32) gives 0, 64, 0, 32, 0, 0.
  static Bytes ImageSizes(uint32_t in, uint32_t out, uint32_t second = 0) {
    Bytes b;
    for (uint32_t v : {0u, in, 0u, out, 0u, second}) Put32(b, v);
    return b;
  }

  // Base parameters of every device, all in group 0; extra entries are appended after them.
  std::vector<mxrt::ParamSpec> Params(std::vector<mxrt::ParamSpec> extra = {}) {
    std::vector<mxrt::ParamSpec> p = {
        {0, OpcUaPsPid::NetId, Bytes(kNetId, kNetId + 6)},
        {0, OpcUaPsPid::ImageObject, U32(kImageId)},
        {0, OpcUaPsPid::ImageSizes, ImageSizes(64, 32)},
        {0, OpcUaPsPid::TaskObject, U32(kTaskId)},
        {0, PID_PubSubAcceptConfiguration, {1}},
        {0, PID_PubSubNamespaceArray, StringArray({"http://opcfoundation.org/UA/", "urn:dev", "urn:other"})},
    };
    p.insert(p.end(), extra.begin(), extra.end());
    return p;
  }

  // A target of OP goes first to SAFEOP with the parameter list and then to OP with none, so the
  // parameters always arrive in the first transition; any other target is reached in that one
  // step.
  MxResult Create(const std::vector<mxrt::ParamSpec>& params, uint32_t state = kMxStateOp) {
    void* out = nullptr;
    MxResult r = CreateOpcUaPubSubDevice(MxClsid(0x0313007E), MxIids::Object, &out);
    if (MxFailed(r)) return r;
    obj = static_cast<IMxObject*>(out);
    dev = static_cast<COpcUaPubSubDevice*>(obj);
    EXPECT_EQ(obj->SetObjectId(kDeviceId), MX_OK);
    EXPECT_EQ(obj->SetObjectName("PubSub"), MX_OK);
    list = mxrt::BuildParamList(params);
    r = obj->SetObjState(state == kMxStateOp ? kMxStateSafeop : state, &rt->Server(), list.data(),
                         uint32_t(list.size()));
    if (MxFailed(r) || state != kMxStateOp) return r;
    return obj->SetObjState(kMxStateOp, &rt->Server(), nullptr, 0);
  }

  // Walks the device down: OP to SAFEOP when needed, then ports->ShutdownCreated(), then INIT, and
  // finally expects the last reference to be released.
  void Destroy() {
    if (obj == nullptr) return;
    uint32_t s = 0;
    EXPECT_EQ(obj->GetObjState(&s), MX_OK);
    if (s == kMxStateOp) {
      EXPECT_EQ(obj->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0), MX_OK);
    }
    ports->ShutdownCreated();
    EXPECT_EQ(obj->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0), MX_OK);
    EXPECT_EQ(obj->Release(), 0u);
    obj = nullptr;
    dev = nullptr;
  }

  HopAddr DeviceAddress() { return dev->OwnRoutingAddress(); }

  // One task cycle, then the deferred calls.
  void Cycle(int n = 1) {
    // Each cycle steps the task once and then pumps the deferred calls.
    for (int i = 0; i < n; ++i) {
      task->Step();
      deferred.Pump();
    }
  }

  // Sends a read or write to the device and runs cycles until it is answered.
  Bytes Read(uint32_t group, uint32_t offset, uint32_t length, int cycles = 3) {
    // Request data is group, offset and length as little-endian 32-bit words; each request takes a
    // fresh invoke id, 101 for the first.
    Bytes d;
    Put32(d, group);
    Put32(d, offset);
    Put32(d, length);
    const uint32_t id = ++invoke;
    peer->Send(DeviceAddress(), LnkCmd::Read, id, d);
    // Stops cycling as soon as an answer with this id arrives or the cycles run out; an empty
    // Bytes means no answer came.
    for (int i = 0; i < cycles && peer->CountFor(id) == 0; ++i) Cycle();
    return peer->Answer(id);
  }
  Bytes Write(uint32_t group, uint32_t offset, const Bytes& data, int cycles = 6) {
    Bytes d;
    Put32(d, group);
    Put32(d, offset);
    Put32(d, uint32_t(data.size()));
    d.insert(d.end(), data.begin(), data.end());
    const uint32_t id = ++invoke;
    peer->Send(DeviceAddress(), LnkCmd::Write, id, d);
    for (int i = 0; i < cycles && peer->CountFor(id) == 0; ++i) Cycle();
    return peer->Answer(id);
  }
  // Result word of an answer (header error when set), 0xFFFFFFFF when none came.
  static uint32_t Result(const Bytes& a) {
    // The header error word at byte 24 wins; otherwise the result word at byte 32, or 0 for an
    // answer with no data.
    if (a.size() < 32) return 0xFFFFFFFFu;
    if (Get32(a.data() + 24) != 0) return Get32(a.data() + 24);
    return a.size() >= 36 ? Get32(a.data() + 32) : 0;
  }
  static Bytes ReadData(const Bytes& a) {
    if (a.size() < 40) return {};
    // A read answer holds its data length at byte 36 and the data from byte 40.
    return Bytes(a.begin() + 40, a.begin() + 40 + Get32(a.data() + 36));
  }

  std::vector<std::string> Log() {
    std::vector<std::string> out;
    for (const auto& l : rt->Server().LogEntries()) out.push_back(l.text);
    return out;
  }
  // Matches whole lines only; Count below matches substrings.
  bool Logged(const std::string& text) {
    for (const auto& l : Log())
      if (l == text) return true;
    return false;
  }
  // Lines that hold text.
  int Count(const std::string& text) {
    int n = 0;
    for (const auto& l : Log()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  // Atomic: the runtime's client threads read the clock while the test moves it on.
  std::atomic<int64_t> now{132000000000000000};
  std::unique_ptr<mxrt::CRuntime> rt;
  mxrt::CTask* task = nullptr;
  std::unique_ptr<mxrt::CProcessImage> image;
  mxrt::CReadinessObject ready;
  mxrt::CDeferredCalls deferred;
  TestClassFactory factory;
  FakeUdp udp;
  FakeMqtt mqtt;
  bool udpFails = false;
  std::unique_ptr<mxrt::CSystemPorts> ports;
  std::unique_ptr<Peer> peer;
  IMxObject* obj = nullptr;
  COpcUaPubSubDevice* dev = nullptr;
  Bytes list;
  // Last invoke id used; Read and Write increment it before each request.
  uint32_t invoke = 100;

 private:
  int64_t m_live = 0;
};

}  // namespace pstest
