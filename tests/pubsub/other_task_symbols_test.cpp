// Fields resolved through a symbol server whose symbols belong to another task: each
// connection registers them with one relay object of that task (created on demand,
// taken to OP, lowered and released when the connection leaves OP); symbols of the
// connection's own I/O task are bound at the symbol server directly.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "config_builder.h"
#include "connection_fixture.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "tests/support/symbol_relay.h"
#include "pubsub_device_probe.h"
#include "tests/support/variant_builders.h"

namespace pstest {
namespace {

constexpr uint32_t kOtherTask = 0x3000022;

std::string LoopbackConfig(const std::string& url) {
  return R"({"namespaces": ["urn:dev"],
  "publishedDataSets": [{"name": "Temps", "major": 1,
     "fields": [{"name": "T1", "builtInType": 11, "dataType": 11}, {"name": "T2", "builtInType": 6, "dataType": 6}],
     "items": [{"ns": 1, "id": "Task.T1"}, {"ns": 1, "id": "Task.T2"}]}],
  "connections": [{"name": "Loop", "publisherId": 100, "url": ")" +
         url + R"(",
     "writerGroups": [{"name": "WG1", "id": 1, "interval": 10, "writers": [{"name": "W1", "id": 1, "dataSet": "Temps"}]}],
     "readerGroups": [{"name": "RG1", "readers": [
       {"name": "R1", "publisherId": 100, "writerGroupId": 1, "writerId": 1, "dataSet": "TempsIn", "major": 1,
        "fields": [{"name": "T1", "builtInType": 11, "dataType": 11}, {"name": "T2", "builtInType": 6, "dataType": 6}],
        "targets": [{"ns": 1, "id": "Task.R1"}, {"ns": 1, "id": "Task.R2"}]}]}]}]})";
}

class OtherTaskSymbols : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    rt->Server().RegisterRuntimeClass(MxClsids::SymbolRelayObject, [this](const MxGuid& iid, void** out) {
      return mxrt::CreateSymbolRelayObject(&rt->Server(), iid, out);
    });
    ASSERT_EQ(Create(Params({{0, PID_PubSubUdpPort, U16(FreeLoopbackUdpPort())}})), MX_OK);
    dztest::LnkTableBuilder t;
    t.Symbol("Task.T1", "LREAL", 0xF030, 0, 8);
    t.Symbol("Task.T2", "DINT", 0xF030, 8, 4);
    t.Symbol("Task.R1", "LREAL", 0xF020, 16, 8);
    t.Symbol("Task.R2", "DINT", 0xF020, 24, 4);
    InstallSymbols(t);
  }
  // Loads the configuration with a forwarding provider and answers the symbol
  // server's information requests until both connections are operational (or one
  // parks in its error state).
  bool Start() {
    EXPECT_EQ(Load(LoopbackConfig("opc.udp://127.0.0.1:" + std::to_string(FreeLoopbackUdpPort()))), 0u);
    uint32_t n = 0;
    const uint16_t* table = PubSubDeviceProbe::NamespaceIndexTable(dev, &n);
    EXPECT_GE(n, 1u);
    CreateProvider(table[0], false);
    now += 25000000;
    return CycleUntil([&] {
      symbols->DeliverPending();
      pub = Connection(OpcUaPsKind::Publisher);
      sub = Connection(OpcUaPsKind::Subscriber);
      if (pub == nullptr || sub == nullptr) return false;
      if (pub->StartupState() == PsStartup::Error || sub->StartupState() == PsStartup::Error) return true;
      return pub->IsOperational() && sub->IsOperational();
    });
  }
  // Handles bound at the symbol server and not given back: the publisher binds T1 and
  // T2, the subscriber R1 and R2.
  size_t BoundOut(std::initializer_list<const char*> names) {
    size_t n = 0;
    for (const char* name : names) n += symbols->BoundHandlesOut(name);
    return n;
  }
  size_t PubBound() { return BoundOut({"Task.T1", "Task.T2"}); }
  size_t SubBound() { return BoundOut({"Task.R1", "Task.R2"}); }
  using HandleLists = std::vector<std::pair<uint32_t, uint32_t>>;
  COpcUaPubSubConnection* pub = nullptr;
  COpcUaPubSubConnection* sub = nullptr;
};

TEST_F(OtherTaskSymbols, EachConnectionRegistersWithOneRelayOfTheOwningTask) {
  symbols->SetOwnerTask(kOtherTask);
  ASSERT_TRUE(Start()) << ::testing::PrintToString(Log());
  ASSERT_TRUE(pub->IsOperational() && sub->IsOperational()) << ::testing::PrintToString(Log());
  EXPECT_EQ(PubBound(), 2u);
  EXPECT_EQ(SubBound(), 2u);
  EXPECT_EQ(mxrt::SymbolRelayLog::Live(), 2u);  // one per connection for the one task
  EXPECT_EQ(mxrt::SymbolRelayLog::LastTask(), kOtherTask);
  EXPECT_EQ(mxrt::SymbolRelayLog::Names(), (std::set<std::string>{"Task.T1", "Task.T2", "Task.R1", "Task.R2"}));
  EXPECT_EQ(symbols->BindCount(), 4u);
  // The forwarding provider names the owning task of a symbol.
  IOpcUaProvider* forwarding = dev->GetProvider(pub->DataSetRecord(0)->fields[0].provider->GetNamespaceIndex());
  ASSERT_NE(forwarding, nullptr);
  OpcUaNodeId node;
  EXPECT_EQ(dztest::SetString(node, 1, "Task.T1"), MX_OK);
  EXPECT_EQ(forwarding->GetSymbolOwner(&node), kOtherTask);
  EXPECT_EQ(dztest::SetString(node, 1, "Task.Missing"), MX_OK);
  EXPECT_EQ(forwarding->GetSymbolOwner(&node), 0u);
  forwarding->Release();

  // Leaving OP lowers and releases the relays and gives every handle back.
  EXPECT_EQ(static_cast<IMxObject*>(pub)->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0), MX_OK);
  EXPECT_EQ(symbols->HandleLists(), (HandleLists{{pub->ObjectId(), 2u}}));
  EXPECT_EQ(mxrt::SymbolRelayLog::Live(), 1u);
  symbols->DeliverPending();
  EXPECT_EQ(PubBound(), 0u);
  EXPECT_EQ(SubBound(), 2u);
  Destroy();
  EXPECT_EQ(mxrt::SymbolRelayLog::Live(), 0u);
  symbols->DeliverPending();  // the server's answers to the handle lists
  EXPECT_EQ(symbols->HandlesOut(), 0u);
}

TEST_F(OtherTaskSymbols, SymbolsOfTheOwnTaskAreBoundAtTheServerDirectly) {
  symbols->SetOwnerTask(kTaskId);
  ASSERT_TRUE(Start());
  ASSERT_TRUE(pub->IsOperational() && sub->IsOperational()) << ::testing::PrintToString(Log());
  EXPECT_EQ(PubBound(), 2u);
  EXPECT_EQ(SubBound(), 2u);
  EXPECT_EQ(mxrt::SymbolRelayLog::Live(), 0u);
  EXPECT_EQ(symbols->BindCount(), 4u);
  Destroy();
  symbols->DeliverPending();
  EXPECT_EQ(symbols->HandlesOut(), 0u);
}

TEST_F(OtherTaskSymbols, ASymbolWithoutOwnerCannotBeResolved) {
  symbols->SetOwnerTask(0);  // the server names no owning task
  ASSERT_TRUE(Start());
  EXPECT_EQ(pub->StartupState(), PsStartup::Error);
  EXPECT_EQ(Count("Could not resolve field info of node 1:Task.T1"), 1);
  EXPECT_EQ(mxrt::SymbolRelayLog::Live(), 0u);
  Destroy();
  EXPECT_EQ(symbols->HandlesOut(), 0u);
}

// The values of the other task travel cycle by cycle: its T1/T2 reach the publisher's
// dataset through the publisher's relay, go over the loopback to the subscriber, and
// its R1/R2 receive them through the subscriber's relay. The connections' own image
// never takes them.
TEST_F(OtherTaskSymbols, ValuesOfTheOtherTaskAreRelayedBothWays) {
  symbols->SetOwnerTask(kOtherTask);
  ASSERT_TRUE(Start()) << ::testing::PrintToString(Log());
  ASSERT_TRUE(pub->IsOperational() && sub->IsOperational()) << ::testing::PrintToString(Log());
  uint8_t other[32] = {};  // the other task's image: T1 at 0, T2 at 8, R1 at 16, R2 at 24
  const PsDataSetRecord* out = pub->DataSetRecord(0);
  const PsDataSetRecord* in = sub->DataSetRecord(0);
  ASSERT_TRUE(out != nullptr && in != nullptr && out->fieldCount == 2 && in->fieldCount == 2);
  auto dataset = [](const PsDataSetRecord* rec, uint32_t f, void* value, size_t size) {
    std::memcpy(value, rec->imageA + rec->fields[f].datasetOffset, size);
  };
  const struct {
    double t1;
    int32_t t2;
  } steps[] = {{21.5, 7}, {-3.25, -70000}, {0.0, 0}, {1e300, 0x7FFFFFFF}};
  for (const auto& step : steps) {
    std::memcpy(other + 0, &step.t1, 8);
    std::memcpy(other + 8, &step.t2, 4);
    double t1 = 0, r1 = 0;
    int32_t t2 = 0, r2 = 0;
    // One cycle of the other task, then the connections' cycles until the values
    // have come back through the subscriber.
    ASSERT_TRUE(CycleUntil(
        [&] {
          mxrt::RunSymbolRelays(kOtherTask, other, sizeof(other));
          dataset(out, 0, &t1, 8);
          dataset(out, 1, &t2, 4);
          std::memcpy(&r1, other + 16, 8);
          std::memcpy(&r2, other + 24, 4);
          return t1 == step.t1 && t2 == step.t2 && r1 == step.t1 && r2 == step.t2;
        },
        2000, 200))
        << step.t1 << " " << t1 << " " << r1 << " / " << step.t2 << " " << t2 << " " << r2;
    double received = 0;
    dataset(in, 0, &received, 8);
    EXPECT_EQ(received, step.t1);
  }
  // Nothing written to the connections' own image at the other task's offsets.
  for (COpcUaPubSubConnection* c : {pub, sub}) {
    uint8_t area[32] = {};
    const uint8_t* image = c->TaskImage();
    if (image != nullptr) std::memcpy(area, image, std::min<uint32_t>(c->TaskImageSize(), sizeof(area)));
    EXPECT_EQ(std::vector<uint8_t>(area, area + 32), std::vector<uint8_t>(32, 0));
  }
}

// Leaving OP takes every relay and registration away again: the relays copy nothing
// more, and a second round through OP ends with the runtime's allocator where the
// first one left it.
TEST_F(OtherTaskSymbols, LeavingOpLeavesNothingRegistered) {
  symbols->SetOwnerTask(kOtherTask);
  ASSERT_TRUE(Start()) << ::testing::PrintToString(Log());
  ASSERT_TRUE(pub->IsOperational() && sub->IsOperational()) << ::testing::PrintToString(Log());
  uint8_t other[32] = {};
  int64_t left = 0;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(CycleUntil(
        [&] {
          symbols->DeliverPending();
          return mxrt::RunSymbolRelays(kOtherTask, other, sizeof(other)) == 4;
        },
        500))
        << "round " << round << ", start-up state " << pub->StartupState();
    for (COpcUaPubSubConnection* c : {pub, sub})
      ASSERT_EQ(static_cast<IMxObject*>(c)->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0), MX_OK);
    EXPECT_EQ(mxrt::RunSymbolRelays(kOtherTask, other, sizeof(other)), 0u);
    // Each connection handed all its bound handles back in one list.
    const HandleLists lists = symbols->HandleLists();
    ASSERT_EQ(lists.size(), 2u * (round + 1));
    EXPECT_EQ(HandleLists(lists.end() - 2, lists.end()), (HandleLists{{pub->ObjectId(), 2u}, {sub->ObjectId(), 2u}}));
    EXPECT_EQ(mxrt::SymbolRelayLog::Live(), 0u);
    EXPECT_EQ(mxrt::SymbolRelayLog::Registered(), 0u);
    symbols->DeliverPending();
    EXPECT_EQ(PubBound() + SubBound(), 0u);
    EXPECT_EQ(symbols->HandlesOut(), 0u);
    if (round == 0) {
      left = MxOsControl::LiveBlocks();
      for (COpcUaPubSubConnection* c : {pub, sub})
        ASSERT_EQ(static_cast<IMxObject*>(c)->SetObjState(kMxStateOp, &rt->Server(), nullptr, 0), MX_OK);
      now += 25000000;  // past the start-up's wait
    }
  }
  EXPECT_EQ(MxOsControl::LiveBlocks(), left);
}

// Leaving OP hands the symbol handles back to the symbol server in one list per
// connection, for symbols served through a relay and directly alike; they are free
// once the server's answer has reached the connection, and only then.
TEST_F(OtherTaskSymbols, LeavingOpHandsTheHandlesBackInOneListPerConnection) {
  for (const uint32_t owner : {kOtherTask, kTaskId}) {
    SCOPED_TRACE(owner);
    if (owner == kTaskId) {
      TearDown();
      SetUp();
    }
    symbols->SetOwnerTask(owner);
    ASSERT_TRUE(Start()) << ::testing::PrintToString(Log());
    ASSERT_TRUE(pub->IsOperational() && sub->IsOperational()) << ::testing::PrintToString(Log());
    // The type resolution holds a handle per field besides the bound symbols'.
    const size_t out = symbols->HandlesOut();
    ASSERT_EQ(out, 8u);
    ASSERT_TRUE(symbols->HandleLists().empty());
    ASSERT_EQ(static_cast<IMxObject*>(pub)->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0), MX_OK);
    ASSERT_EQ(static_cast<IMxObject*>(sub)->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0), MX_OK);
    const std::vector<std::pair<uint32_t, uint32_t>> lists = {{pub->ObjectId(), 2u}, {sub->ObjectId(), 2u}};
    EXPECT_EQ(symbols->HandleLists(), lists);
    EXPECT_EQ(symbols->HandlesOut(), 4u);  // the bound symbols' stay out until the answer
    EXPECT_EQ(symbols->DeliverPending(), 2u);
    EXPECT_EQ(symbols->HandlesOut(), 0u);
    EXPECT_EQ(Count("released one by one"), 0);
    // Back to OP: the start-up runs again and binds anew.
    for (COpcUaPubSubConnection* c : {pub, sub})
      ASSERT_EQ(static_cast<IMxObject*>(c)->SetObjState(kMxStateOp, &rt->Server(), nullptr, 0), MX_OK);
    now += 25000000;
    ASSERT_TRUE(CycleUntil([&] {
      symbols->DeliverPending();
      return pub->IsOperational() && sub->IsOperational();
    })) << ::testing::PrintToString(Log());
    EXPECT_EQ(symbols->HandlesOut(), out);
  }
}

// A namespace that neither the connection nor the device serves is named in the log,
// and the field it holds is not resolved.
TEST_F(OtherTaskSymbols, ANamespaceWithoutProviderIsNamed) {
  ASSERT_EQ(Load(LoopbackConfig("opc.udp://127.0.0.1:" + std::to_string(FreeLoopbackUdpPort()))), 0u);
  now += 25000000;
  CycleUntil([&] {
    pub = Connection(OpcUaPsKind::Publisher);
    return pub != nullptr && pub->StartupState() == PsStartup::Error;
  });
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(pub->StartupState(), PsStartup::Error) << ::testing::PrintToString(Log());
  // Once per connection, under the namespace index the node names.
  EXPECT_EQ(Count("No provider configured for namespace 1"), 2) << ::testing::PrintToString(Log());
  EXPECT_EQ(symbols->BindCount(), 0u);
  EXPECT_EQ(mxrt::SymbolRelayLog::Registered(), 0u);
}

// A field whose provider names no symbol server: the message names the namespace,
// once while it stays the last one; a node that is no String NodeId is refused quietly.
TEST_F(OtherTaskSymbols, ApplicationIdOfAProviderWithoutServer) {
  symbols->SetOwnerTask(kOtherTask);
  ASSERT_TRUE(Start());
  const struct {
    uint16_t ns;
    bool stringId;
    int logged;  // times the message of ns stands in the log afterwards
  } cases[] = {{3, true, 1}, {3, true, 1}, {4, true, 1}, {3, true, 2}, {5, false, 0}};
  for (const auto& c : cases) {
    PsFieldRecord field;  // no provider: no server id
    OpcUaNodeId node;
    if (c.stringId)
      EXPECT_EQ(dztest::SetString(node, c.ns, "Task.T1"), MX_OK);
    else
      node.SetNumeric(c.ns, 6001);
    EXPECT_EQ(pub->ResolveApplicationId(&node, field), MX_E_INVALID_PARAM);
    EXPECT_EQ(field.dynSymbol, nullptr);
    EXPECT_EQ(Count("Unable to resolve application id for namespace " + std::to_string(c.ns)), c.logged) << c.ns;
  }
  // The refused fields neither bound nor registered anything.
  EXPECT_EQ(symbols->BindCount(), 4u);
  EXPECT_EQ(mxrt::SymbolRelayLog::Registered(), 4u);
  EXPECT_EQ(PubBound(), 2u);
}

}  // namespace
}  // namespace pstest
