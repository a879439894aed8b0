// The PubSub objects in the task cycle: the device cycle with 10 operational but idle
// connections, and one connection publishing every cycle over loopback UDP into its
// own subscriber. Runtime-allocator blocks per cycle after the start-up.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lnk_table_builder.h"
#include "module/messaging/hop_addr.h"
#include "opcua/types/generated/opcua_structures.h"
#include "os/mx_os.h"
#include "pubsub/opcua_dataset.h"
#include "pubsub/opcua_provider.h"
#include "pubsub/pubsub_connection.h"
#include "pubsub/pubsub_device.h"
#include "runtime/project.h"
#include "runtime/pubsub_runtime.h"
#include "runtime/runtime.h"
#include "runtime/symbol_server.h"
#include "runtime/udp_endpoint.h"

namespace {

using Bytes = std::vector<uint8_t>;

class Factory final : public IMxClassFactory {
 public:
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  MxResult QueryInterface(const MxGuid&, void** out) override { return *out = nullptr, MX_E_NOINTERFACE; }
  MxResult CreateInstance(const MxGuid* classId, const MxGuid* iid, void** out) override {
    if (*classId == MxClsid(0x0313008E)) return CreateOpcUaPublisher(*classId, *iid, out);
    if (*classId == MxClsid(0x0313008D)) return CreateOpcUaSubscriber(*classId, *iid, out);
    return CreateOpcUaDataSet(*classId, *iid, out);
  }
  MxResult NextClassId(uint32_t*, MxGuid*) override { return 1; }
  MxResult GetClassName(const MxGuid*, const char**) override { return MX_E_NOTIMPL; }
};

int64_t g_now = 132000000000000000;
int64_t Clock(void*) { return g_now; }

uint16_t g_nextPort = 0;
uint16_t NextPort() {
  if (g_nextPort == 0) g_nextPort = static_cast<uint16_t>(42000 + (std::rand() % 8000));
  return g_nextPort++;
}

void Text(OpcUaString& s, const std::string& t) { s.AssignCString(t.c_str()); }

// connections connections on loopback ports, each publishing dataset "Set" (one DINT
// and one LREAL) every `interval` ms; with `subscribe` each also reads its own messages.
Bytes Configuration(int connections, double interval, bool subscribe) {
  auto* config = MxNew<PubSubConfigurationDataType>();
  config->Enabled = 1;
  config->PublishedDataSets.Resize(1);
  PublishedDataSetDataType& p = config->PublishedDataSets[0];
  Text(p.Name, "Set");
  Text(p.DataSetMetaData.Name, "Set");
  p.DataSetMetaData.ConfigurationVersion.MajorVersion = 1;
  p.DataSetMetaData.Fields.Resize(2);
  auto* items = MxNew<PublishedDataItemsDataType>();
  items->PublishedData.Resize(2);
  const char* names[2] = {"Task.A", "Task.B"};
  for (int f = 0; f < 2; ++f) {
    Text(p.DataSetMetaData.Fields[f].Name, names[f]);
    p.DataSetMetaData.Fields[f].BuiltInType = f == 0 ? 6 : 11;
    p.DataSetMetaData.Fields[f].DataType.SetNumeric(0, f == 0 ? 6 : 11);
    p.DataSetMetaData.Fields[f].ValueRank = -1;
    items->PublishedData[f].PublishedVariable.SetString(1, names[f]);
    items->PublishedData[f].AttributeId = 13;
  }
  p.DataSetSource.Reset(items, true);
  config->Connections.Resize(connections);
  for (int i = 0; i < connections; ++i) {
    PubSubConnectionDataType& c = config->Connections[i];
    Text(c.Name, "C" + std::to_string(i));
    c.Enabled = 1;
    c.PublisherId.SetUInt16(static_cast<uint16_t>(100 + i));
    Text(c.TransportProfileUri, "http://opcfoundation.org/UA-Profile/Transport/pubsub-udp-uadp");
    auto* a = MxNew<NetworkAddressUrlDataType>();
    Text(a->Url, "opc.udp://127.0.0.1:" + std::to_string(NextPort()));
    c.Address.Reset(a, true);
    c.WriterGroups.Resize(1);
    WriterGroupDataType& wg = c.WriterGroups[0];
    Text(wg.Name, "WG");
    wg.Enabled = 1;
    wg.WriterGroupId = 1;
    wg.PublishingInterval = interval;
    wg.MaxNetworkMessageSize = 1472;
    wg.DataSetWriters.Resize(1);
    wg.DataSetWriters[0].Enabled = 1;
    wg.DataSetWriters[0].DataSetWriterId = 1;
    wg.DataSetWriters[0].KeyFrameCount = 1;
    Text(wg.DataSetWriters[0].Name, "W");
    Text(wg.DataSetWriters[0].DataSetName, "Set");
    if (!subscribe) continue;
    c.ReaderGroups.Resize(1);
    ReaderGroupDataType& rg = c.ReaderGroups[0];
    Text(rg.Name, "RG");
    rg.Enabled = 1;
    rg.MaxNetworkMessageSize = 1472;
    rg.DataSetReaders.Resize(1);
    DataSetReaderDataType& dr = rg.DataSetReaders[0];
    Text(dr.Name, "R");
    dr.Enabled = 1;
    dr.PublisherId.SetUInt16(static_cast<uint16_t>(100 + i));
    dr.WriterGroupId = 1;
    dr.DataSetWriterId = 1;
    dr.DataSetMetaData = p.DataSetMetaData;
    Text(dr.DataSetMetaData.Name, "In" + std::to_string(i));
    auto* tv = MxNew<TargetVariablesDataType>();
    tv->TargetVariables.Resize(2);
    const char* targets[2] = {"Task.C", "Task.D"};
    for (int f = 0; f < 2; ++f) {
      tv->TargetVariables[f].TargetNodeId.SetString(1, targets[f]);
      tv->TargetVariables[f].AttributeId = 13;
    }
    dr.SubscribedDataSet.Reset(tv, true);
  }
  UABinaryFileDataType file;
  file.Namespaces.Resize(1);
  file.Namespaces[0].AssignCString("urn:dev");
  auto* eo = MxNew<OpcUaExtensionObject>();
  eo->SetBody(config, true);
  file.Body.SetExtensionObject(eo, true);
  uint32_t size = 0;
  file.Encode(nullptr, &size, kOpcUaMeasureUnbounded);
  Bytes out(size);
  uint32_t offset = 0;
  file.Encode(out.data(), &offset, size);
  return out;
}

Bytes U16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

struct Environment {
  explicit Environment(const Bytes& blob) {
    MxOsControl::SetClock(&Clock, nullptr);
    task = rt.AddTask(0x3000011, 1000000);
    rt.Server().RegisterObject(0x3000200, static_cast<IMxProcessImage*>(&image));
    rt.Server().RegisterObject(kMxReadinessOid, &ready);
    rt.Server().SetServiceInterface(MxIids::DeferredCall, &deferred);
    for (uint32_t k : {0x0313008Du, 0x0313008Eu, 0x03130091u, 0x03130092u}) rt.Server().RegisterClass(MxClsid(k), &factory);
    rt.Server().RegisterRuntimeClass(MxClsids::UdpEndpoint, CreateUdpEndpointObject);
    ports = std::make_unique<mxrt::CSystemPorts>(rt.Server(), rt.Router());
    ports->Open();
    symbols = std::make_unique<mxrt::CSymbolServer>(&rt.Server(), 0x3500010);
    symbols->Attach();
    dztest::LnkTableBuilder t;
    t.Symbol("Task.A", "DINT", 0xF030, 0, 4);
    t.Symbol("Task.B", "LREAL", 0xF030, 8, 8);
    t.Symbol("Task.C", "DINT", 0xF020, 16, 4);
    t.Symbol("Task.D", "LREAL", 0xF020, 24, 8);
    symbols->SetTables(t.SymbolTable(), t.TypeTable());
    void* out = nullptr;
    CreateOpcUaPubSubDevice(MxClsid(0x0313007E), MxIids::Object, &out);
    obj = static_cast<IMxObject*>(out);
    dev = static_cast<COpcUaPubSubDevice*>(obj);
    obj->SetObjectId(0x3130200);
    obj->SetObjectName("PubSub");
    const uint8_t netId[6] = {10, 1, 2, 3, 1, 1};
    std::vector<uint8_t> ns = {2, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 'u', 'r', 'n', ':', 'd', 'e', 'v'};
    const Bytes list = mxrt::BuildParamList({{0, OpcUaPsPid::NetId, {netId, netId + 6}},
                                             {0, OpcUaPsPid::ImageObject, U32(0x3000200)},
                                             {0, OpcUaPsPid::TaskObject, U32(0x3000011)},
                                             {0, PID_PubSubUdpPort, U16(NextPort())},
                                             {0, PID_PubSubAcceptConfiguration, {1}},
                                             {0, PID_PubSubNamespaceArray, ns}});
    obj->SetObjState(kMxStateSafeop, &rt.Server(), list.data(), uint32_t(list.size()));
    obj->SetObjState(kMxStateOp, &rt.Server(), nullptr, 0);
    uint8_t local[8] = {};
    rt.Router().GetLocalAddress(local);
    dev->LoadConfiguration(1, HopAddr_Make(local, 40000), blob.data(), uint32_t(blob.size()));
    for (int i = 0; i < 100 && dev->IsLoading(); ++i) Step();
    uint32_t n = 0;
    const uint16_t* table = dev->NamespaceIndexTable(&n);
    CreateOpcUaLnkProviderObject(MxClsid(0x03130096), MxIids::Object, &out);
    provider = static_cast<IMxObject*>(out);
    provider->SetObjectId(0x3130400);
    provider->SetObjectName("Provider");
    provider->SetParentId(0x3130200);
    const Bytes plist = mxrt::BuildParamList({{0, OpcUaProvPid::NamespaceIndex, U16(n != 0 ? table[0] : 1)},
                                              {0, OpcUaProvPid::Target, U32(0x3500010)}});
    provider->SetObjState(kMxStateSafeop, &rt.Server(), plist.data(), uint32_t(plist.size()));
    provider->SetObjState(kMxStateOp, &rt.Server(), nullptr, 0);
    for (int i = 0; i < 100; ++i) Step();
    g_now += 30000000;
  }
  ~Environment() {
    provider->SetObjState(kMxStateInit, &rt.Server(), nullptr, 0);
    provider->Release();
    obj->SetObjState(kMxStateSafeop, &rt.Server(), nullptr, 0);
    ports->ShutdownCreated();
    obj->SetObjState(kMxStateInit, &rt.Server(), nullptr, 0);
    obj->Release();
    rt.Server().SetServiceInterface(MxIids::DeferredCall, nullptr);
    rt.Server().UnregisterObject(0x3000200);
    rt.Server().UnregisterObject(kMxReadinessOid);
    MxOsControl::SetClock(nullptr, nullptr);
  }
  void Step() {
    g_now += 10000;
    task->Step();
    deferred.Pump();
  }
  // Connections that are operational.
  int Operational(uint32_t kind) {
    int n = 0;
    for (uint32_t id : ports->Created()) {
      void* p = nullptr;
      if (MxFailed(rt.Server().GetObject(id, OpcUaPsIids::Box, &p)) || p == nullptr) continue;
      auto* box = static_cast<IOpcUaPubSubBox*>(p);
      if (box->GetKind() == kind && static_cast<COpcUaPubSubConnection*>(box)->IsOperational()) ++n;
      box->Release();
    }
    return n;
  }
  COpcUaPubSubConnection* First(uint32_t kind) {
    for (uint32_t id : ports->Created()) {
      void* p = nullptr;
      if (MxFailed(rt.Server().GetObject(id, OpcUaPsIids::Box, &p)) || p == nullptr) continue;
      auto* box = static_cast<IOpcUaPubSubBox*>(p);
      box->Release();
      if (box->GetKind() == kind) return static_cast<COpcUaPubSubConnection*>(box);
    }
    return nullptr;
  }
  mxrt::CRuntime rt;
  mxrt::CTask* task = nullptr;
  mxrt::CProcessImage image;
  mxrt::CReadinessObject ready;
  mxrt::CDeferredCalls deferred;
  Factory factory;
  std::unique_ptr<mxrt::CSystemPorts> ports;
  std::unique_ptr<mxrt::CSymbolServer> symbols;
  IMxObject* obj = nullptr;
  IMxObject* provider = nullptr;
  COpcUaPubSubDevice* dev = nullptr;
};

void BM_DeviceCycle10OperationalIdleConnections(benchmark::State& state) {
  Environment env(Configuration(10, 1e9, false));
  for (int i = 0; i < 200 && env.Operational(OpcUaPsKind::Publisher) < 10; ++i) env.Step();
  if (env.Operational(OpcUaPsKind::Publisher) != 10) {
    for (const auto& l : env.rt.Server().LogEntries()) std::fprintf(stderr, "%s\n", l.text.c_str());
    return state.SkipWithError("connections not operational");
  }
  for (int i = 0; i < 10; ++i) env.Step();  // the first key frames
  const uint64_t allocations = MxOsControl::AllocationCount();
  for (auto _ : state) env.Step();
  state.counters["allocs/cycle"] =
      benchmark::Counter(double(MxOsControl::AllocationCount() - allocations) / double(state.iterations()));
}
BENCHMARK(BM_DeviceCycle10OperationalIdleConnections)->Unit(benchmark::kMicrosecond);

// A message sent every cycle and received into the subscriber's image.
void BM_LoopbackPublishAndReceive(benchmark::State& state) {
  Environment env(Configuration(1, 1, true));
  for (int i = 0; i < 200 && (env.Operational(OpcUaPsKind::Publisher) < 1 || env.Operational(OpcUaPsKind::Subscriber) < 1);
       ++i)
    env.Step();
  COpcUaPubSubConnection* pub = env.First(OpcUaPsKind::Publisher);
  COpcUaPubSubConnection* sub = env.First(OpcUaPsKind::Subscriber);
  if (pub == nullptr || sub == nullptr || !pub->IsOperational() || !sub->IsOperational())
    return state.SkipWithError("connections not operational");
  for (int i = 0; i < 50; ++i) {
    env.Step();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  const uint32_t sent0 = pub->Counters().sent, received0 = sub->Counters().received;
  const uint64_t allocations = MxOsControl::AllocationCount();
  int32_t value = 0;
  for (auto _ : state) {
    ++value;
    pub->SetObjPara(0x80000000u, 4, &value, 0);
    env.Step();
  }
  const double sent = pub->Counters().sent - sent0, received = sub->Counters().received - received0;
  state.counters["allocs/cycle"] =
      benchmark::Counter(double(MxOsControl::AllocationCount() - allocations) / double(state.iterations()));
  state.counters["sent/cycle"] = benchmark::Counter(sent / double(state.iterations()));
  state.counters["received/cycle"] = benchmark::Counter(received / double(state.iterations()));
}
BENCHMARK(BM_LoopbackPublishAndReceive)->Unit(benchmark::kMicrosecond);

}  // namespace
