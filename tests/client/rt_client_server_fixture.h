// The own client device with its real session against a real OPC UA server (the
// node-opcua test server or our open62541 server peer, by the test's parameter), cycle
// by cycle through the runtime stand-in. EndpointUrl() may lead through a proxy.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/opcua_method.h"
#include "client/opcua_node.h"
#include "client/opcua_rt_client.h"
#include "client/opcua_rt_session.h"
#include "module/messaging/hop_addr.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/io_parent.h"
#include "runtime/project.h"
#include "runtime/runtime.h"
#include "tests/support/variant_builders.h"
#include "ua_test_server.h"
#include "rt_client_probe.h"
#include "tests/support/result_print.h"

namespace rtserver {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends v in little-endian order, low byte first; for example 0x01020304 becomes 04 03 02 01.
// Every multi-byte field the helpers below build goes through here.
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// A single 32-bit value as a fresh four-byte little-endian vector, for parameters that take one
// word.
Bytes U32(uint32_t v) {
  Bytes b;
  Put32(b, v);
  return b;
}
// Only the characters: no terminator and no length prefix, so the parameter's own length carries
// the size.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
template <typename T>
Bytes Raw(T v) {
  // Copies the object representation in host byte order. The expected values in the tests are
  // built this way, so they match the images byte for byte.
  Bytes b(sizeof(T));
  std::memcpy(b.data(), &v, sizeof(T));
  return b;
}
Bytes StringBlock(uint16_t ns, const std::string& id) {
  // Layout: the namespace index as 16 bits little-endian, two zero bytes, the word 1, the
  // identifier length, then its characters. For ns 2 and "Methods" this is 12 + 7 = 19 bytes.
  Bytes b = {uint8_t(ns), uint8_t(ns >> 8), 0, 0};
  Put32(b, 1);
  Put32(b, uint32_t(id.size()));
  b.insert(b.end(), id.begin(), id.end());
  return b;
}
Bytes Context(uint32_t inOffset, uint32_t inSize, uint32_t outOffset, uint32_t outSize) {
  Bytes b;
  // Eight words, 32 bytes: the input offset and size are words 2 and 3, and the output offset and
  // size are words 6 and 7. Word 5 is 1 and the rest are 0.
  for (uint32_t v : {0u, 0u, inOffset, inSize, 0u, 1u, outOffset, outSize}) Put32(b, v);
  return b;
}
// Argument record: data type, array length (scalar), three dimensions, value size.
inline Bytes Record(uint32_t type, uint32_t size) {
  // Six words make 24 bytes per record. A descriptor list is a count word followed by its records,
  // so two records give 4 + 48 = 52 bytes.
  Bytes b = U32(type);
  Put32(b, 0xFFFFFFFFu);
  for (int i = 0; i < 3; ++i) Put32(b, 0);
  Put32(b, size);
  return b;
}
inline Bytes Padded(const std::string& s, size_t n) {
  // A longer string is cut to n bytes and a shorter one is zero-filled; "P1" with n 81 gives 2
  // characters and 79 zeros.
  Bytes b(s.begin(), s.end());
  b.resize(n, 0);
  return b;
}

// The children of the client get kClientId + 1 + their position, so the first child is kClientId +
// 2.
constexpr uint32_t kTaskId = 0x3000011;
constexpr uint32_t kParentId = 0x3000100;
constexpr uint32_t kClientId = 0x3130400;
// The parent's input image and output image each have this size; the area offsets used by the
// tests must stay below it.
constexpr uint32_t kImageSize = 8192;

using ServerKind = dztest::UaTestServer::Kind;

// Parameterized on the server kind. Each test gets a fresh runtime, I/O parent and client, while
// the test servers are kept across tests and restarted only when a test left them down.
class RtClientServer : public ::testing::TestWithParam<ServerKind> {
 protected:
  // The string is static, so the pointer passed by c_str() stays valid for the whole suite.
  static void SetUpTestSuite() {
    // The session's security provider keeps its PKI store under the boot project.
    static const std::string boot = std::string(DZ_BINARY_DIR) + "/rt_client_boot";
    std::filesystem::create_directories(boot);
    MxOsControl::SetBootProjectPath(boot.c_str());
  }
  static void TearDownTestSuite() {
    // Runs once after all tests of a suite. It resets the slots to null so that a later suite,
    // such as SteadyAnswers, which shares the array, starts new servers.
    for (auto*& s : s_servers) {
      delete s;
      s = nullptr;
    }
  }

  void SetUp() override {
    // Slot 0 holds the node-opcua server and slot 1 the open62541 one. Each is created and started
    // the first time a test needs it.
    auto*& slot = s_servers[GetParam() == ServerKind::NodeOpcua ? 0 : 1];
    if (slot == nullptr) {
      slot = new dztest::UaTestServer(GetParam());
      ASSERT_TRUE(slot->Start()) << slot->Name() << " test server did not start";
    }
    s_server = slot;
    // A test that killed its server leaves it stopped. The server is started again on the same
    // port so that the URL stays the same.
    if (!s_server->Running()) {
      ASSERT_TRUE(s_server->Start(s_server->Port()));
    }
    // The block count before the runtime exists, which TearDown compares against to find leaks.
    m_live = MxOsControl::LiveBlocks();
    rt = std::make_unique<mxrt::CRuntime>();
    // Queued routing means messages move only when PumpAll runs, in Cycle and TearDown, so each
    // cycle is deterministic.
    rt->Router().SetQueued(true);
    task = rt->AddTask(kTaskId, 1000000);
    parent = std::make_unique<mxrt::CIoParent>(rt->Router(), kParentId, kImageSize, kImageSize);
    ASSERT_EQ(parent->Attach(&rt->Server(), task), MX_OK);
    // The client creates its session through this class id, so the factory has to be registered
    // before CreateClient.
    rt->Server().RegisterRuntimeClass(OpcUaClsids::RtSession, [](const MxGuid& iid, void** out) {
      return CreateOpcUaRtSession(OpcUaClsids::RtSession, iid, out);
    });
    // Keeps only the responses addressed to kTestPort. These are the answers to the
    // device-messaging requests a test sends as Source(); other traffic is ignored.
    rt->Router().SetTap([this](const uint8_t* block) {
      if (HopCmd_IsResponse(block) && HopCmd_Target(block).port == kTestPort) {
        taps.emplace_back(block, block + HopCmd_Size(block));
      }
    });
    ns = Namespace(dztest::UaTestServer::kNamespace);
    // 0xFFFF is the value Namespace returns when the URI is not listed on the server.
    ASSERT_NE(ns, 0xFFFF);
  }

  void TearDown() override {
    if (rt == nullptr) return;  // the server did not start: SetUp failed the test before the runtime
    // Children are shut down in reverse creation order and before the client. Each one goes Safeop
    // then Init, and its final Release must reach zero.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      EXPECT_EQ((*it)->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0), MX_OK);
      EXPECT_EQ((*it)->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0), MX_OK);
      EXPECT_EQ((*it)->Release(), 0u);
    }
    children.clear();
    if (obj != nullptr) {
      EXPECT_EQ(obj->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0), MX_OK);
      // Delivers whatever the Safeop transition queued before the client drops to Init.
      rt->Router().PumpAll();
      EXPECT_EQ(obj->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0), MX_OK);
      EXPECT_EQ(obj->Release(), 0u);
    }
    rt->Router().SetTap(nullptr);
    // The parent was built on the runtime's router, so it goes first.
    parent.reset();
    rt.reset();
    EXPECT_EQ(MxOsControl::LiveBlocks(), m_live);
  }

  uint16_t Namespace(const std::string& uri) {
    // The server lists its namespace URIs separated by spaces, and the index is the position in
    // that list. For "A B C", looking up "C" returns 2. An empty list or an unknown URI returns
    // 0xFFFF.
    std::string all = s_server->Namespaces();
    uint16_t index = 0;
    for (size_t at = 0; at < all.size(); ++index) {
      size_t end = all.find(' ', at);
      if (end == std::string::npos) end = all.size();
      if (all.substr(at, end - at) == uri) return index;
      at = end + 1;
    }
    return 0xFFFF;
  }

  // Virtual so that a derived fixture can hand out another endpoint; CreateClient reads it once
  // per client.
  virtual std::string EndpointUrl() { return s_server->Url(); }

  void CreateClient(std::vector<mxrt::ParamSpec> extra = {}) {
    std::string url = EndpointUrl();
    // The client's own 16-byte area sits at offset 0 of both images. That is why m_next starts at
    // 16 and the tests read the client status from Input()[0].
    std::vector<mxrt::ParamSpec> p = {
        {0, OpcUaRtClientPid::EndpointUrl, Text(url)},
        {0, OpcUaRtClientPid::RuntimeContext, Context(0, 16, 0, 16)},
        {0, OpcUaRtClientPid::ReadInterval, U32(50)},
        {0, OpcUaRtClientPid::WriteInterval, U32(200)},
        {0, OpcUaRtClientPid::NodesPerList, U32(8)},
        {0, OpcUaRtClientPid::ConnectRetry, U32(3000)},
    };
    // Extra entries come after the defaults, so an id given in both, such as ReadInterval, appears
    // twice in the list.
    p.insert(p.end(), extra.begin(), extra.end());
    void* out = nullptr;
    ASSERT_EQ(CreateOpcUaRtClient(MxClsid(0x031300A0), MxIids::Object, &out), MX_OK);
    obj = static_cast<IMxObject*>(out);
    client = static_cast<COpcUaRtClient*>(obj);
    EXPECT_EQ(obj->SetObjectId(kClientId), MX_OK);
    EXPECT_EQ(obj->SetObjectName(clientName.c_str()), MX_OK);
    EXPECT_EQ(obj->SetParentId(kParentId), MX_OK);
    Bytes l = mxrt::BuildParamList(p);
    // The parameters are handed over on the transition to Safeop; Op then starts the cycle.
    ASSERT_EQ(obj->SetObjState(kMxStateSafeop, &rt->Server(), l.data(), uint32_t(l.size())), MX_OK);
    ASSERT_EQ(obj->SetObjState(kMxStateOp, &rt->Server(), nullptr, 0), MX_OK);
  }

  IMxObject* Child(MxResult (*create)(const MxGuid&, const MxGuid&, void**), const char* name,
                   const std::vector<mxrt::ParamSpec>& params) {
    void* out = nullptr;
    // EXPECT rather than ASSERT, so the object is still returned and recorded when a step fails.
    EXPECT_EQ(create(MxClsid(0x03130081), MxIids::Object, &out), MX_OK);
    auto* o = static_cast<IMxObject*>(out);
    // Recorded before it is configured, so TearDown releases it even if a later step fails. The id
    // is computed after the push, so the first child is kClientId + 2.
    children.push_back(o);
    EXPECT_EQ(o->SetObjectId(kClientId + 1 + uint32_t(children.size())), MX_OK);
    EXPECT_EQ(o->SetObjectName(name), MX_OK);
    EXPECT_EQ(o->SetParentId(kClientId), MX_OK);
    Bytes l = mxrt::BuildParamList(params);
    EXPECT_EQ(o->SetObjState(kMxStateSafeop, &rt->Server(), l.data(), uint32_t(l.size())), MX_OK);
    EXPECT_EQ(o->SetObjState(kMxStateOp, &rt->Server(), nullptr, 0), MX_OK);
    return o;
  }
  // A node on ns=test;s=id; its input area (and output area, when output) of size
  // bytes is placed after the last one. Returns the input offset.
  uint32_t Node(const std::string& id, uint32_t size, bool output = false, bool statusFlag = false,
                const Bytes& dimensions = {}) {
    // Each node's input and output areas share the same offset in their images, with 16 spare
    // bytes after them. For example, a 2-byte node at 16 moves m_next to 34.
    uint32_t at = m_next;
    m_next += size + 16;
    AddNode(id, Context(at, size, at, output ? size : 0), output, statusFlag, dimensions);
    return at;
  }
  // A node with the status flag and a value of valueSize bytes: its input area holds
  // {time stamp, status, value}, its output area (when output) {write status, value}.
  // Returns the offset of both areas.
  uint32_t StatusNode(const std::string& id, uint32_t valueSize, bool output) {
    // With valueSize 4, the input area is 8 + 4 + 4 = 16 bytes and the output area is 8 bytes, and
    // m_next advances by 32.
    uint32_t at = m_next;
    m_next += valueSize + 12 + 16;
    AddNode(id, Context(at, valueSize + 12, at, output ? valueSize + 4 : 0), output, true, {});
    return at;
  }
  // A read-only node under its own object name (several may read the same variable).
  uint32_t NamedNode(const std::string& name, const std::string& id, uint32_t size) {
    // The object name can differ from the node id, so two objects may read the same variable.
    uint32_t at = m_next;
    m_next += size + 16;
    AddNode(id, Context(at, size, at, 0), false, false, {}, name);
    return at;
  }
  void AddNode(const std::string& id, const Bytes& context, bool output, bool statusFlag, const Bytes& dimensions,
               const std::string& name = "") {
    // Monitoring: reporting, sampled every 50 ms, queue of 1, data change on status or value.
    Bytes monitoring = {2, 1, 1, 0};
    // The sampling interval and the queue size follow the four flag bytes, and the block is
    // zero-filled to 24 bytes.
    Put32(monitoring, 50);
    Put32(monitoring, 1);
    monitoring.resize(24, 0);
    std::vector<mxrt::ParamSpec> p = {
        {0, 0x3130000, StringBlock(ns, id)}, {0, 0x313800B, monitoring}, {0, 0x3000029, context}};
    // Only nodes without an output get the read-only parameter. The status flag and the dimensions
    // are added only when they are asked for.
    if (!output) p.push_back({0, 0x313800C, {1}});
    if (statusFlag) p.push_back({0, 0x3130005, {1}});
    if (!dimensions.empty()) p.push_back({0, 0x3130002, dimensions});
    Child(CreateOpcUaNode, name.empty() ? id.c_str() : name.c_str(), p);
  }

  void Cycle() {
    // One task step, then delivery of every message that step queued.
    task->Step();
    rt->Router().PumpAll();
  }
  // Cycles (1 ms apart) until pred holds; false after ms milliseconds.
  bool Until(const std::function<bool()>& pred, int ms = 15000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      Cycle();
      if (pred()) return true;
      usleep(1000);
    }
    return false;
  }
  // The client's cycle state, read through the probe.
  bool Operating() { return RtClientProbe::CycleState(client) == OpcUaRtCycle::Operating; }
  Bytes In(uint32_t offset, uint32_t n) { return Bytes(parent->Input() + offset, parent->Input() + offset + n); }
  uint8_t* Out(uint32_t offset) { return parent->Output() + offset; }
  void SetOut(uint32_t offset, const Bytes& b) { std::memcpy(Out(offset), b.data(), b.size()); }
  // Waits until the value in the input image equals want (some read lists later).
  bool Reads(uint32_t offset, const Bytes& want, int ms = 15000) {
    return Until([&] { return In(offset, uint32_t(want.size())) == want; }, ms);
  }

  // Reads Scalar.UInt32 through the pass-through service and checks its answer.
  void PassThroughReadOfUInt32(uint32_t invokeId) {
    ReadRequest request;
    EXPECT_EQ(request.NodesToRead.Resize(1), MX_OK);
    EXPECT_EQ(dztest::SetString(request.NodesToRead[0].NodeId, ns, "Scalar.UInt32"), MX_OK);
    // 13 is the Value attribute in OPC UA.
    request.NodesToRead[0].AttributeId = 13;
    OpcUaExtensionObject envelope;
    EXPECT_EQ(envelope.SetBody(&request), MX_OK);
    Bytes wire(512);
    uint32_t at = 0;
    ASSERT_EQ(envelope.Encode(wire.data(), &at, 512), MX_OK);
    // The buffer is trimmed to the encoded length, which is the size sent.
    wire.resize(at);
    EXPECT_EQ(envelope.SetBody(nullptr), MX_OK);
    // Cleared so that taps[0] is the answer to this request.
    taps.clear();
    client->LnkReadWriteInd(Source(), invokeId, OpcUaRtGroup::PassThrough, 0, 1000, uint32_t(wire.size()),
                            wire.data());
    ASSERT_TRUE(Until([&] { return !taps.empty(); }, 5000));
    const uint8_t* answer = taps[0].data();
    EXPECT_EQ(HopCmd_InvokeId(answer), invokeId);
    // After the hop header the answer holds a result word (0 is expected), a length word, and then
    // the encoded ReadResponse.
    const uint8_t* data = answer + kHopHeaderSize;
    ASSERT_EQ(HopGetU32(data), 0u);
    const uint32_t length = HopGetU32(data + 4);
    ReadResponse response;
    uint32_t off = 0;
    ASSERT_EQ(response.Decode(data + 8, &off, length), MX_OK);
    ASSERT_EQ(response.Results.Count(), 1);
    // The same value the read-list test expects for Scalar.UInt32.
    EXPECT_EQ(response.Results[0].value.Scalar<uint32_t>(), 3456789012u);
  }

  // A port of its own, so the tap in SetUp picks out only the answers to requests this fixture
  // sends.
  static constexpr uint16_t kTestPort = 0x7777;
  HopAddr Source() {
    // The router's local address with kTestPort is the reply address of every device-messaging
    // request.
    uint8_t local[8] = {};
    EXPECT_EQ(rt->Router().GetLocalAddress(local), MX_OK);
    return HopAddr_Make(local, kTestPort);
  }

  // Shared by all tests and by both parameterized suites, one slot for each server kind.
  static inline dztest::UaTestServer* s_servers[2] = {nullptr, nullptr};
  dztest::UaTestServer* s_server = nullptr;
  uint16_t ns = 0;
  std::unique_ptr<mxrt::CRuntime> rt;
  mxrt::CTask* task = nullptr;
  std::unique_ptr<mxrt::CIoParent> parent;
  IMxObject* obj = nullptr;
  COpcUaRtClient* client = nullptr;
  std::string clientName = "RtClient";
  std::vector<IMxObject*> children;
  std::vector<Bytes> taps;
  // The first node area begins after the client's 16-byte area at offset 0.
  uint32_t m_next = 16;
  // Snapshot of MxOsControl::LiveBlocks() taken in SetUp.
  int64_t m_live = 0;
};


}  // namespace
}  // namespace rtserver
