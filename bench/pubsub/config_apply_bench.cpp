// Cost of applying a PubSub configuration of 100 dataset writers with 1,000 fields
// (100 published datasets of 10 fields, one publisher): loading it again unchanged
// (decode, check, plan, compare every child's parameters), and creating all children
// from nothing and deleting them again. Time and runtime-allocator blocks per load.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "../../tests/pubsub/fake_connection.h"
#include "module/messaging/hop_addr.h"
#include "opcua/types/generated/opcua_structures.h"
#include "os/mx_os_control.h"
#include "pubsub/opcua_dataset.h"
#include "pubsub/pubsub_device.h"
#include "runtime/project.h"
#include "runtime/pubsub_runtime.h"
#include "runtime/runtime.h"
#include "tests/support/must.h"
#include "pubsub_device_probe.h"
#include "tests/support/variant_builders.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Creates the children the device asks for. Class 0x0313008E gets a fake connection, and every
// other class id goes to the dataset creator. AddRef and Release return 1 because the factory
// lives inside Environment.
class Factory final : public IMxClassFactory {
 public:
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  // Clears the output before refusing, so a caller never sees a stale pointer.
  MxResult QueryInterface(const MxGuid&, void** out) override { return *out = nullptr, MX_E_NOINTERFACE; }
  MxResult CreateInstance(const MxGuid* classId, const MxGuid* iid, void** out) override {
    if (*classId == MxClsid(0x0313008E)) return pstest::CreateFakeConnection(*classId, *iid, out);
    return CreateOpcUaDataSet(*classId, *iid, out);
  }
  // The factory offers no class ids to enumerate.
  MxResult NextClassId(uint32_t*, MxGuid*) override { return MX_S_NOTHING_DONE; }
  MxResult GetClassName(const MxGuid*, const char**) override { return MX_E_NOTIMPL; }
};

// Encodes in two passes. A null buffer with an unbounded limit first measures the size. A second
// pass then writes into a buffer of exactly that size, starting at offset 0.
Bytes Encode(const UABinaryFileDataType& file) {
  uint32_t size = 0;
  DZ_MUST(file.Encode(nullptr, &size, kOpcUaMeasureUnbounded));
  Bytes out(size);
  uint32_t offset = 0;
  DZ_MUST(file.Encode(out.data(), &offset, size));
  return out;
}

// writers datasets of fieldsEach fields, one connection with one writer group.
Bytes Configuration(int writers, int fieldsEach) {
  auto* config = MxNew<PubSubConfigurationDataType>();
  DZ_MUST(config->PublishedDataSets.Resize(writers));
  for (int i = 0; i < writers; ++i) {
    PublishedDataSetDataType& p = config->PublishedDataSets[i];
    const std::string name = "Set" + std::to_string(i);
    DZ_MUST(p.Name.AssignCString(name.c_str()));
    DZ_MUST(p.DataSetMetaData.Name.AssignCString(name.c_str()));
    p.DataSetMetaData.ConfigurationVersion.MajorVersion = 1;
    DZ_MUST(p.DataSetMetaData.Fields.Resize(fieldsEach));
    auto* items = MxNew<PublishedDataItemsDataType>();
    DZ_MUST(items->PublishedData.Resize(fieldsEach));
    for (int f = 0; f < fieldsEach; ++f) {
      const std::string field = "F" + std::to_string(f);
      DZ_MUST(p.DataSetMetaData.Fields[f].Name.AssignCString(field.c_str()));
      p.DataSetMetaData.Fields[f].BuiltInType = 11;
      p.DataSetMetaData.Fields[f].DataType.SetNumeric(0, 11);
      p.DataSetMetaData.Fields[f].ValueRank = -1;
      const std::string node = "Task." + name + "." + field;
      DZ_MUST(dztest::SetString(items->PublishedData[f].PublishedVariable, 1, node.c_str()));
      items->PublishedData[f].AttributeId = 13;
    }
    p.DataSetSource.Reset(items, true);
  }
  // With no writers, the configuration has no connection at all. Configuration(0, 0) is the empty
  // load that deletes every child.
  if (writers > 0) {
    DZ_MUST(config->Connections.Resize(1));
    PubSubConnectionDataType& c = config->Connections[0];
    DZ_MUST(c.Name.AssignCString("Udp"));
    c.Enabled = 1;
    dztest::SetUInt16(c.PublisherId, 1);
    auto* address = MxNew<NetworkAddressUrlDataType>();
    DZ_MUST(address->Url.AssignCString("opc.udp://239.0.0.1:4840"));
    c.Address.Reset(address, true);
    DZ_MUST(c.WriterGroups.Resize(1));
    WriterGroupDataType& g = c.WriterGroups[0];
    DZ_MUST(g.Name.AssignCString("WG"));
    g.WriterGroupId = 1;
    g.PublishingInterval = 10;
    // The one writer group holds every writer. Writer i gets id i + 1 (1 to 100 for 100 writers)
    // and refers to dataset Set<i> by name.
    DZ_MUST(g.DataSetWriters.Resize(writers));
    for (int i = 0; i < writers; ++i) {
      DZ_MUST(g.DataSetWriters[i].Name.AssignCString(("W" + std::to_string(i)).c_str()));
      g.DataSetWriters[i].DataSetWriterId = static_cast<uint16_t>(i + 1);
      DZ_MUST(g.DataSetWriters[i].DataSetName.AssignCString(("Set" + std::to_string(i)).c_str()));
    }
  }
  // The configuration travels as the body of an extension object inside a binary file whose
  // namespace table holds urn:dev.
  UABinaryFileDataType file;
  DZ_MUST(file.Namespaces.Resize(1));
  DZ_MUST(file.Namespaces[0].AssignCString("urn:dev"));
  auto* eo = MxNew<OpcUaExtensionObject>();
  DZ_MUST(eo->SetBody(config, true));
  dztest::SetExtensionObject(file.Body, eo, true);
  return Encode(file);
}

// Builds the runtime and the device in order. First come the task, process image, readiness object
// and deferred-call service, then the classes served by Factory, then the system ports. Only after
// that is the device created and taken to safeop with its parameters, then to op.
struct Environment {
  Environment() {
    task = rt.AddTask(0x3000011, 1000000);
    DZ_MUST(rt.Server().RegisterObject(0x3000200, static_cast<IMxProcessImage*>(&image)));
    DZ_MUST(rt.Server().RegisterObject(kMxReadinessOid, &ready));
    rt.Server().SetServiceInterface(MxIids::DeferredCall, &deferred);
    for (uint32_t k : {0x0313008Eu, 0x03130091u, 0x03130092u}) DZ_MUST(rt.Server().RegisterClass(MxClsid(k), &factory));
    ports = std::make_unique<mxrt::CSystemPorts>(rt.Server(), rt.Router());
    DZ_MUST(ports->Open());
    void* out = nullptr;
    DZ_MUST(CreateOpcUaPubSubDevice(MxClsid(0x0313007E), MxIids::Object, &out));
    obj = static_cast<IMxObject*>(out);
    dev = static_cast<COpcUaPubSubDevice*>(obj);
    DZ_MUST(obj->SetObjectId(0x3130200));
    DZ_MUST(obj->SetObjectName("PubSub"));
    const uint8_t netId[6] = {10, 1, 2, 3, 1, 1};
    std::vector<uint8_t> ns = {2, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 'u', 'r', 'n', ':', 'd', 'e', 'v'};
    const Bytes list = mxrt::BuildParamList({{0, OpcUaPsPid::NetId, {netId, netId + 6}},
                                             {0, PID_PubSubAcceptConfiguration, {1}},
                                             {0, PID_PubSubNamespaceArray, ns}});
    // Only the safeop transition takes the parameter list: net id, configuration acceptance and
    // namespace array. Op gets none.
    DZ_MUST(obj->SetObjState(kMxStateSafeop, &rt.Server(), list.data(), uint32_t(list.size())));
    DZ_MUST(obj->SetObjState(kMxStateOp, &rt.Server(), nullptr, 0));
    uint8_t local[8] = {};
    DZ_MUST(rt.Router().GetLocalAddress(local));
    // Load passes this address as the requester: the router's local address with port 40000.
    requester = HopAddr_Make(local, 40000);
  }
  // The device returns to safeop and the created children are shut down before the device goes to
  // init and is released. The registrations are removed last.
  ~Environment() {
    DZ_MUST(obj->SetObjState(kMxStateSafeop, &rt.Server(), nullptr, 0));
    ports->ShutdownCreated();
    DZ_MUST(obj->SetObjState(kMxStateInit, &rt.Server(), nullptr, 0));
    obj->Release();
    rt.Server().SetServiceInterface(MxIids::DeferredCall, nullptr);
    DZ_MUST(rt.Server().UnregisterObject(0x3000200));
    DZ_MUST(rt.Server().UnregisterObject(kMxReadinessOid));
  }
  // Loads a blob and runs cycles until the load has ended; false when it failed.
  bool Load(const Bytes& blob) {
    if (MxFailed(dev->LoadConfiguration(1, requester, blob.data(), uint32_t(blob.size())))) return false;
    for (int i = 0; i < 1000 && (PubSubDeviceProbe::IsLoading(dev) || PubSubDeviceProbe::DeletionState(dev) == 4);
         ++i) {
      task->Step();
      deferred.Pump();
    }
    return !PubSubDeviceProbe::IsLoading(dev);
  }
  mxrt::CRuntime rt;
  mxrt::CTask* task = nullptr;
  mxrt::CProcessImage image;
  mxrt::CReadinessObject ready;
  mxrt::CDeferredCalls deferred;
  Factory factory;
  std::unique_ptr<mxrt::CSystemPorts> ports;
  IMxObject* obj = nullptr;
  COpcUaPubSubDevice* dev = nullptr;
  HopAddr requester{};
};

// The first load, outside the timed loop, must create all 100 datasets. Every timed load then gets
// the same blob, so it finds nothing to change.
void BM_ApplyUnchanged100Writers1000Fields(benchmark::State& state) {
  Environment env;
  const Bytes blob = Configuration(100, 10);
  if (!env.Load(blob) || PubSubDeviceProbe::DataSetCount(env.dev) != 100)
    return state.SkipWithError("first load failed");
  // The baseline is taken after the first load, so creating the children never counts toward
  // allocs/load.
  const uint64_t allocations = MxOsControl::AllocationCount();
  for (auto _ : state) {
    if (!env.Load(blob)) return state.SkipWithError("load failed");
  }
  state.counters["allocs/load"] =
      benchmark::Counter(double(MxOsControl::AllocationCount() - allocations) / double(state.iterations()));
  state.counters["blob bytes"] = double(blob.size());
}
BENCHMARK(BM_ApplyUnchanged100Writers1000Fields)->Unit(benchmark::kMillisecond);

void BM_CreateAndDelete100Writers1000Fields(benchmark::State& state) {
  Environment env;
  // Each iteration creates the 100 datasets with their connection and then deletes them all with
  // the empty load. Both loads are checked by the dataset count, 100 and then 0.
  const Bytes blob = Configuration(100, 10), empty = Configuration(0, 0);
  const uint64_t allocations = MxOsControl::AllocationCount();
  for (auto _ : state) {
    if (!env.Load(blob) || PubSubDeviceProbe::DataSetCount(env.dev) != 100) return state.SkipWithError("load failed");
    if (!env.Load(empty) || PubSubDeviceProbe::DataSetCount(env.dev) != 0)
      return state.SkipWithError("empty load failed");
  }
  state.counters["allocs/pair"] =
      benchmark::Counter(double(MxOsControl::AllocationCount() - allocations) / double(state.iterations()));
}
BENCHMARK(BM_CreateAndDelete100Writers1000Fields)->Unit(benchmark::kMillisecond);

}  // namespace
