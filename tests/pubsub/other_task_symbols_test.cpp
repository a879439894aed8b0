// Fields resolved through a symbol server whose symbols belong to another task: each
// connection registers them with one relay object of that task (created on demand,
// taken to OP, lowered and released when the connection leaves OP); symbols of the
// connection's own I/O task are bound at the symbol server directly.
#include "config_builder.h"
#include "connection_fixture.h"
#include "runtime/symbol_relay.h"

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
    ASSERT_EQ(Create(Params({{0, OpcUaPsPid::UdpPort, U16(FreeLoopbackUdpPort())}})), 0);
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
    const uint16_t* table = dev->NamespaceIndexTable(&n);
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
  COpcUaPubSubConnection* pub = nullptr;
  COpcUaPubSubConnection* sub = nullptr;
};

TEST_F(OtherTaskSymbols, EachConnectionRegistersWithOneRelayOfTheOwningTask) {
  symbols->SetOwnerTask(kOtherTask);
  ASSERT_TRUE(Start()) << ::testing::PrintToString(Log());
  ASSERT_TRUE(pub->IsOperational() && sub->IsOperational()) << ::testing::PrintToString(Log());
  EXPECT_EQ(pub->DynSymbolCount(), 2u);
  EXPECT_EQ(sub->DynSymbolCount(), 2u);
  EXPECT_EQ(mxrt::SymbolRelayLog::Live(), 2u);  // one per connection for the one task
  EXPECT_EQ(mxrt::SymbolRelayLog::LastTask(), kOtherTask);
  EXPECT_EQ(mxrt::SymbolRelayLog::Names(), (std::set<std::string>{"Task.T1", "Task.T2", "Task.R1", "Task.R2"}));
  EXPECT_EQ(symbols->BindCount(), 4u);
  // The forwarding provider names the owning task of a symbol.
  IOpcUaProvider* forwarding = dev->GetProvider(pub->DataSetRecord(0)->fields[0].provider->GetNamespaceIndex());
  ASSERT_NE(forwarding, nullptr);
  OpcUaNodeId node;
  node.SetString(1, "Task.T1");
  EXPECT_EQ(forwarding->GetSymbolOwner(&node), kOtherTask);
  node.SetString(1, "Task.Missing");
  EXPECT_EQ(forwarding->GetSymbolOwner(&node), 0u);
  forwarding->Release();

  // Leaving OP lowers and releases the relays and gives every handle back.
  static_cast<IMxObject*>(pub)->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0);
  EXPECT_EQ(pub->DynSymbolCount(), 0u);
  EXPECT_EQ(mxrt::SymbolRelayLog::Live(), 1u);
  Destroy();
  EXPECT_EQ(mxrt::SymbolRelayLog::Live(), 0u);
  EXPECT_EQ(symbols->HandlesOut(), 0u);
}

TEST_F(OtherTaskSymbols, SymbolsOfTheOwnTaskAreBoundAtTheServerDirectly) {
  symbols->SetOwnerTask(kTaskId);
  ASSERT_TRUE(Start());
  ASSERT_TRUE(pub->IsOperational() && sub->IsOperational()) << ::testing::PrintToString(Log());
  EXPECT_EQ(pub->DynSymbolCount(), 2u);
  EXPECT_EQ(mxrt::SymbolRelayLog::Live(), 0u);
  EXPECT_EQ(symbols->BindCount(), 4u);
  Destroy();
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

}  // namespace
}  // namespace pstest
