// What a tool of the runtime reaches through the object server beside IMxObject: the
// parameter access of the device, a connection and a dataset, the device's parameter
// enumeration, and the identity of the module behind the device and its connections.
#include <cstdarg>

#include "connection_fixture.h"
#include "runtime/mx_param_access.h"

namespace pstest {
namespace {

std::string ReaderOnly(uint16_t port) {
  return R"({"namespaces": ["urn:dev"],
  "connections": [{"name": "In", "publisherId": 7, "url": "opc.udp://127.0.0.1:)" +
         std::to_string(port) + R"(",
     "readerGroups": [{"name": "RG1", "readers": [
       {"name": "R1", "writerGroupId": 1, "writerId": 1, "dataSet": "TempsIn", "major": 0,
        "fields": [{"name": "T2", "builtInType": 6, "dataType": 6}],
        "targets": [{"ns": 1, "id": "Task.R2"}]}]}]}]})";
}

MxResult ToolLog(IMxParamAccess* a, uint32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const MxResult r = a->LogV(level, format, args);
  va_end(args);
  return r;
}

class ToolInterfaces : public ConnectionTest {
 protected:
  template <typename I>
  I* Get(uint32_t id, const MxGuid& iid) {
    void* p = nullptr;
    return MxSucceeded(rt->Server().GetObject(id, iid, &p)) ? static_cast<I*>(p) : nullptr;
  }
  uint32_t IdOf(IMxBase* o) {
    IMxObject* obj = nullptr;
    uint32_t id = 0;
    if (MxSucceeded(o->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&obj))) && obj != nullptr) {
      EXPECT_EQ(obj->GetObjectId(&id), MX_OK);
      obj->Release();
    }
    return id;
  }
};

TEST_F(ToolInterfaces, DeviceConnectionAndDatasetThroughTheObjectServer) {
  const uint16_t devicePort = FreeLoopbackUdpPort();
  ASSERT_EQ(Create(Params({{0, PID_PubSubUdpPort, U16(devicePort)}})), MX_OK);
  ASSERT_EQ(Load(ReaderOnly(FreeLoopbackUdpPort())), 0u);
  COpcUaPubSubConnection* sub = Connection(OpcUaPsKind::Subscriber);
  ASSERT_NE(sub, nullptr);
  IOpcUaDataSet* ds = dev->GetDataSet("TempsIn");
  ASSERT_NE(ds, nullptr);
  const uint32_t subId = IdOf(static_cast<IOpcUaPubSubBox*>(sub)), dsId = IdOf(ds);
  ds->Release();

  // Which object answers which interface.
  struct Case {
    uint32_t id;
    const char* what;
    bool access, enumeration, identity;
  } cases[] = {{kDeviceId, "device", true, true, true},
               {subId, "subscriber", true, false, true},
               {dsId, "dataset", true, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* a = Get<IMxParamAccess>(c.id, MxIids::ParamAccess);
    auto* e = Get<IMxParamEnum>(c.id, MxIids::ParamEnum);
    auto* i = Get<IMxIdentification>(c.id, MxIids::Identification);
    EXPECT_EQ(a != nullptr, c.access);
    EXPECT_EQ(e != nullptr, c.enumeration);
    EXPECT_EQ(i != nullptr, c.identity);
    if (i != nullptr) {
      MxGuid g{};
      EXPECT_EQ(i->GetIdentity(&g), MX_OK);
      EXPECT_TRUE(g == (MxGuid{0xF9886D6D, 0x54B2, 0x4AF1, {0x8D, 0xEA, 0xF5, 0x3A, 0x5C, 0xCB, 0x21, 0xED}}));
      i->Release();
    }
    if (e != nullptr) {
      // One id, then the end; the id is one the device serves.
      uint32_t id = 0;
      ASSERT_EQ(e->NextParamId(0, &id), MX_OK);
      EXPECT_EQ(id, 0x3130001u);
      EXPECT_EQ(e->NextParamId(id, &id), MX_S_NOTHING_DONE);
      uint16_t ns = 0;
      uint32_t length = sizeof(ns);
      void* p = &ns;
      EXPECT_EQ(a->GetParam(id, &length, &p, 0), MX_OK);
      EXPECT_EQ(ns, 1);
      e->Release();
    }
    if (a != nullptr) {
      // A parameter the object does not serve, with bit 15: accepted and ignored.
      const uint8_t one = 1;
      EXPECT_EQ(a->SetParam(0x3138000, 1, &one, 0), MX_S_NOTHING_DONE);
      EXPECT_EQ(ToolLog(a, 1, "tool note %s", c.what), MX_OK);
      a->Release();
    }
  }
  // Each reads its own parameters.
  auto* a = Get<IMxParamAccess>(kDeviceId, MxIids::ParamAccess);
  ASSERT_NE(a, nullptr);
  uint16_t port = 0;
  uint32_t length = 2;
  void* p = &port;
  EXPECT_EQ(a->GetParam(PID_PubSubUdpPort, &length, &p, 0), MX_OK);
  EXPECT_EQ(port, devicePort);
  a->Release();
  a = Get<IMxParamAccess>(subId, MxIids::ParamAccess);
  ASSERT_NE(a, nullptr);
  const uint32_t mask = 0x80;
  EXPECT_EQ(a->SetParam(OpcUaConnPid::ReaderGroupMessage, 4, &mask, 0), MX_OK);
  uint32_t back = 0;
  length = 4;
  p = &back;
  EXPECT_EQ(a->GetParam(OpcUaConnPid::ReaderGroupMessage, &length, &p, 0), MX_OK);
  EXPECT_EQ(back, mask);
  a->Release();
  a = Get<IMxParamAccess>(dsId, MxIids::ParamAccess);
  ASSERT_NE(a, nullptr);
  char name[32] = {};
  length = sizeof(name);
  p = name;
  EXPECT_EQ(a->GetParam(0x3130000, &length, &p, 0), MX_OK);
  EXPECT_EQ(std::string(name, length), "TempsIn");
  a->Release();
  int notes = 0;
  for (const auto& l : rt->Server().LogEntries()) notes += l.text.find("tool note") != std::string::npos ? 1 : 0;
  EXPECT_EQ(notes, 3);
}

}  // namespace
}  // namespace pstest

namespace pstest {
namespace {

// The interfaces a connection answers, as the runtime asks for them: among them the
// cyclic callback {03000010}, with which a task may call it; such calls leave the
// connection running as before and hold no reference once unregistered.
TEST_F(ToolInterfaces, ConnectionsAnswerTheInterfacesOfTheirClass) {
  ASSERT_EQ(Create(Params({{0, PID_PubSubUdpPort, U16(FreeLoopbackUdpPort())}})), MX_OK);
  InstallSymbols(TaskSymbols());
  ASSERT_EQ(Load(ReaderOnly(FreeLoopbackUdpPort())), 0u);
  CreateMappedProvider();
  COpcUaPubSubConnection* sub = Connection(OpcUaPsKind::Subscriber);
  ASSERT_NE(sub, nullptr);
  const uint32_t id = IdOf(static_cast<IOpcUaPubSubBox*>(sub));
  for (const MxGuid& iid : {MxIids::Base, MxIids::Object, MxIids::Object2, OpcUaPsIids::Box, OpcUaPsIids::Connection,
                            OpcUaPsIids::PubSubObject, MxIids::CyclicCallback, MxIids::ParamAccess, MxIids::IoCallback,
                            MxIids::SymbolInfoSink, OpcUaPsTransport::MqttCallbackIid}) {
    auto* i = Get<IMxBase>(id, iid);
    EXPECT_NE(i, nullptr) << std::hex << iid.d1;
    if (i != nullptr) i->Release();
  }
  auto* cyclic = Get<IMxCyclicCallback>(id, MxIids::CyclicCallback);
  ASSERT_NE(cyclic, nullptr);
  uint32_t cookie = 0;
  ASSERT_EQ(task->Register(&cookie, cyclic, 0, nullptr), MX_OK);
  now += 25000000;
  EXPECT_TRUE(CycleUntil([&] { return sub->IsOperational(); })) << ::testing::PrintToString(Log());
  EXPECT_EQ(cyclic->Cycle(nullptr), MX_OK);
  ASSERT_EQ(task->Unregister(cookie), MX_OK);
  cyclic->Release();
  EXPECT_TRUE(sub->IsOperational());
}

// Namespace providers handed to a connection through its connection interface, as a
// tool of the runtime would: more than a block of the provider map, one per
// namespace index, each removable once.
TEST_F(ToolInterfaces, ConnectionTakesProvidersByNamespaceIndex) {
  ASSERT_EQ(Create(Params({{0, PID_PubSubUdpPort, U16(FreeLoopbackUdpPort())}})), MX_OK);
  ASSERT_EQ(Load(ReaderOnly(FreeLoopbackUdpPort())), 0u);
  COpcUaPubSubConnection* sub = Connection(OpcUaPsKind::Subscriber);
  ASSERT_NE(sub, nullptr);
  auto* c = Get<IOpcUaPubSubConnection>(IdOf(static_cast<IOpcUaPubSubBox*>(sub)), OpcUaPsIids::Connection);
  ASSERT_NE(c, nullptr);
  std::vector<IMxObject*> providers;
  for (uint16_t ns = 10; ns < 60; ++ns) {
    void* out = nullptr;
    ASSERT_EQ(CreateOpcUaLnkProviderObject(MxClsid(0x03130096), MxIids::Object, &out), MX_OK);
    auto* o = static_cast<IMxObject*>(out);
    providers.push_back(o);
    ASSERT_EQ(o->SetObjPara(OpcUaProvPid::NamespaceIndex, 2, &ns, 0), MX_OK);
    IOpcUaProvider* p = nullptr;
    ASSERT_EQ(o->QueryInterface(OpcUaPsIids::Provider, reinterpret_cast<void**>(&p)), MX_OK);
    EXPECT_EQ(c->AddProvider(p), MX_OK) << ns;
    EXPECT_EQ(c->AddProvider(p).Word(), 0x9811070Fu) << "a second provider of namespace " << ns;
    p->Release();
  }
  EXPECT_EQ(c->AddProvider(nullptr).Word(), 0x9811070Bu);
  EXPECT_EQ(c->RemoveProvider(33), MX_OK);
  EXPECT_EQ(c->RemoveProvider(33).Word(), 0x9811070Cu);
  EXPECT_EQ(c->RemoveProvider(9).Word(), 0x9811070Cu);
  // Removal gives each provider back.
  for (uint16_t ns = 10; ns < 60; ++ns)
    if (ns != 33) {
      EXPECT_EQ(c->RemoveProvider(ns), MX_OK);
    }
  c->Release();
  for (IMxObject* o : providers) EXPECT_EQ(o->Release(), 0u);
}

}  // namespace
}  // namespace pstest
