// The PubSub device with the real publisher, subscriber and namespace provider
// classes, the runtime's real UDP endpoint and MQTT client, and a symbol server
// holding a task's symbol table.
#pragma once
#include <chrono>
#include <memory>
#include <thread>

#include "config_builder.h"
#include "lnk_table_builder.h"
#include "pubsub/opcua_provider.h"
#include "pubsub/opcua_security_group.h"
#include "pubsub/pubsub_connection.h"
#include "pubsub_fixture.h"
#include "pubsub_group_record.h"
#include "runtime/mqtt_client.h"
#include "runtime/symbol_server.h"
#include "runtime/udp_endpoint.h"
#include "tests/support/must.h"
#include "pubsub_device_probe.h"

namespace pstest {

constexpr uint32_t kSymbolServerId = 0x3500010;
constexpr uint32_t kProviderId = 0x3130400;

// Creates the connection and provider classes for real, everything else as before.
class ConnectionClassFactory final : public IMxClassFactory {
 public:
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  MxResult QueryInterface(const MxGuid&, void** out) override { return *out = nullptr, MX_E_NOINTERFACE; }
  MxResult CreateInstance(const MxGuid* classId, const MxGuid* iid, void** out) override {
    if (*classId == MxClsid(0x0313008D)) return CreateOpcUaSubscriber(*classId, *iid, out);
    if (*classId == MxClsid(0x0313008E)) return CreateOpcUaPublisher(*classId, *iid, out);
    if (*classId == MxClsid(0x03130095)) return CreateOpcUaProviderObject(*classId, *iid, out);
    if (*classId == MxClsid(0x03130096)) return CreateOpcUaLnkProviderObject(*classId, *iid, out);
    return MX_E_CLASS_NOT_SERVED;
  }
  MxResult NextClassId(uint32_t*, MxGuid*) override { return MX_S_NOTHING_DONE; }
  MxResult GetClassName(const MxGuid*, const char**) override { return MX_E_NOTIMPL; }
};

// The task symbols of the connection tests: two published (T1, T2) and two received
// (R1, R2) values.
inline dztest::LnkTableBuilder TaskSymbols() {
  dztest::LnkTableBuilder t;
  t.Symbol("Task.T1", "LREAL", 0xF030, 0, 8);
  t.Symbol("Task.T2", "DINT", 0xF030, 8, 4);
  t.Symbol("Task.R1", "LREAL", 0xF020, 16, 8);
  t.Symbol("Task.R2", "DINT", 0xF020, 24, 4);
  return t;
}

using dztest::PubSubPolicyUri;
using dztest::SecurityGroupRecord;

class ConnectionTest : public PubSubDeviceTest {
 protected:
  void SetUp() override {
    PubSubDeviceTest::SetUp();
    for (uint32_t k : {0x0313008Du, 0x0313008Eu}) DZ_MUST(rt->Server().UnregisterClass(MxClsid(k)));
    for (uint32_t k : {0x0313008Du, 0x0313008Eu, 0x03130095u, 0x03130096u})
      DZ_MUST(rt->Server().RegisterClass(MxClsid(k), &connFactory));
    rt->Server().RegisterRuntimeClass(MxClsids::UdpEndpoint, CreateUdpEndpointObject);
    rt->Server().RegisterRuntimeClass(MxClsids::MqttClient, CreateMqttClientObject);
    symbols = std::make_unique<mxrt::CSymbolServer>(&rt->Server(), kSymbolServerId);
    ASSERT_EQ(symbols->Attach(), MX_OK);
  }
  void TearDown() override {
    // The children give their symbol handles back while provider and server live.
    Destroy();
    DestroyProvider();
    symbols.reset();
    PubSubDeviceTest::TearDown();
  }

  // The task's symbols: values live at their index offsets in a connection's image.
  void InstallSymbols(const dztest::LnkTableBuilder& t) { ASSERT_TRUE(symbols->SetTables(t.SymbolTable(), t.TypeTable())); }

  // A namespace provider under the device for namespace index ns.
  void CreateProvider(uint16_t ns, bool lnk = true) {
    void* out = nullptr;
    ASSERT_EQ(lnk ? CreateOpcUaLnkProviderObject(MxClsid(0x03130096), MxIids::Object, &out)
                  : CreateOpcUaProviderObject(MxClsid(0x03130095), MxIids::Object, &out),
              MX_OK);
    provider = static_cast<IMxObject*>(out);
    DZ_MUST(provider->SetObjectId(kProviderId));
    DZ_MUST(provider->SetObjectName("Provider"));
    DZ_MUST(provider->SetParentId(kDeviceId));
    const Bytes params = mxrt::BuildParamList({{0, OpcUaProvPid::NamespaceIndex, U16(ns)},
                                               {0, OpcUaProvPid::Target, U32(kSymbolServerId)}});
    ASSERT_EQ(provider->SetObjState(kMxStateSafeop, &rt->Server(), params.data(), uint32_t(params.size())), MX_OK);
    ASSERT_EQ(provider->SetObjState(kMxStateOp, &rt->Server(), nullptr, 0), MX_OK);
  }
  void DestroyProvider() {
    if (provider == nullptr) return;
    DZ_MUST(provider->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0));
    provider->Release();
    provider = nullptr;
  }

  // The connection objects the configuration created.
  COpcUaPubSubConnection* Connection(uint32_t kind) {
    for (uint32_t id : ports->Created()) {
      void* p = nullptr;
      if (MxFailed(rt->Server().GetObject(id, OpcUaPsIids::Box, &p)) || p == nullptr) continue;
      auto* box = static_cast<IOpcUaPubSubBox*>(p);
      const uint32_t k = box->GetKind();
      box->Release();
      if (k == kind) return static_cast<COpcUaPubSubConnection*>(box);
    }
    return nullptr;
  }

  uint32_t Load(const std::string& description) {
    std::string error;
    const Bytes blob = BuildConfigBlob(description, &error);
    EXPECT_FALSE(blob.empty()) << error;
    return Result(Write(OpcUaPsGroup::Configuration, 0, blob, 40));
  }

  // Cycles with the clock running on (and a short real pause for the sockets).
  template <typename F>
  bool CycleUntil(F done, int limit = 3000, int pauseMicroseconds = 0) {
    for (int i = 0; i < limit; ++i) {
      now += 10000;  // 1 ms
      Cycle();
      if (done()) return true;
      if (pauseMicroseconds != 0)
        std::this_thread::sleep_for(std::chrono::microseconds(pauseMicroseconds));
      else if (i % 4 == 3)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
  }

  // The provider of the configuration's namespace 1, as the device maps it.
  void CreateMappedProvider() {
    uint32_t n = 0;
    const uint16_t* table = PubSubDeviceProbe::NamespaceIndexTable(dev, &n);
    ASSERT_GE(n, 1u);
    CreateProvider(table[0]);
  }
  bool BothOperational() {
    COpcUaPubSubConnection* pub = Connection(OpcUaPsKind::Publisher);
    COpcUaPubSubConnection* sub = Connection(OpcUaPsKind::Subscriber);
    return pub != nullptr && sub != nullptr && pub->IsOperational() && sub->IsOperational();
  }

  ConnectionClassFactory connFactory;
  std::unique_ptr<mxrt::CSymbolServer> symbols;
  IMxObject* provider = nullptr;
};

uint16_t FreeLoopbackUdpPort();

}  // namespace pstest
