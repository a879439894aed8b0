// Client device cost: one task cycle with 10 read lists of 100 nodes (children cycled,
// lists due), and ReadList confirmations handled per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "client/opcua_client.h"
#include "module/messaging/hop_addr.h"
#include "runtime/io_parent.h"
#include "runtime/outside_client_service.h"
#include "runtime/project.h"
#include "runtime/runtime.h"
#include "tests/support/must.h"
#include "tests/support/client_device_probe.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Appends v in little-endian order, lowest byte first: Put32(b, 9) adds 09 00 00 00.
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// A child that takes its values and does nothing else.
class BenchItem final : public IOpcUaClientItem {
 public:
  BenchItem(uint32_t key, Bytes nodeId) : key(key), nodeId(std::move(nodeId)) {}
  uint32_t key;
  Bytes nodeId;
  uint32_t handle = 0;
  uint8_t value[4] = {};
  // The reference counts are fixed numbers and Release deletes nothing, so each item's lifetime
  // stays with its unique_ptr in Rig::items.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  MxResult QueryInterface(const MxGuid&, void** out) override {
    *out = nullptr;
    return MX_E_NOINTERFACE;
  }
  MxResult CycleUpdate(void*, bool) override { return MX_OK; }
  void OnConfirm(uint32_t, uint32_t, const uint8_t*) override {}
  // Copies at most 4 bytes and reports through needed whether the value was short. For length 2,
  // two bytes are copied and needed is 4; for length 4 or more, four bytes are copied and needed
  // is 0.
  MxResult OnReadValue(const uint8_t*, const uint8_t* v, uint32_t length, uint32_t, uint32_t,
                       uint32_t* needed) override {
    std::memcpy(value, v, length < 4 ? length : 4);
    *needed = length < 4 ? 4 : 0;
    return MX_OK;
  }
  MxResult OnWriteStatus(uint64_t) override { return MX_OK; }
  MxResult OnHandleError(uint32_t) override { return MX_OK; }
  MxResult GetReadStatus(uint32_t*) override { return MX_E_NOTIMPL; }
  void SetHandle(uint32_t h) override { handle = h; }
  uint32_t GetHandle() override { return handle; }
  MxResult SetNamespaceIndex(uint16_t, uint16_t) override { return MX_OK; }
  void GetNamespaceIndex(uint32_t*, uint32_t*) override {}
  void GetNamespacePosition(uint32_t* p, uint32_t* s) override {
    *p = 1;
    *s = 0xFFFFFFFF;
  }
  void GetText(const char**, uint32_t*, const char**, uint32_t*) override {}
  MxResult SetText(const void*, uint32_t, const void*, uint32_t) override { return MX_E_NOTIMPL; }
  // Hands out a pointer into nodeId, which stays valid only while this item lives and nodeId is
  // not changed.
  MxResult GetNodeId(const uint8_t** b, uint32_t* l) override {
    *b = nodeId.data();
    *l = uint32_t(nodeId.size());
    return MX_OK;
  }
  MxResult SetNodeId(const void*, uint32_t, const void*, uint32_t) override { return MX_OK; }
  uint32_t CopyNodeId(uint8_t*, uint32_t) override { return 0; }
  uint32_t GetItemType() override { return 0; }
  uint32_t GetValueSize() override { return 4; }
  uint32_t GetOutputSize() override { return 4; }
  MxResult SetRedirect(IOpcUaClientItem*) override { return MX_E_NOTIMPL; }
  MxResult Restart() override { return MX_OK; }
  MxResult GetDataTypeIndex(uint32_t*) override { return MX_OK; }
  MxResult SetDataTypeIndex(uint32_t) override { return MX_OK; }
};

// 10 lists of 100 nodes give 1000 server nodes and 1000 children.
constexpr uint32_t kLists = 10, kPerList = 100;

// The device connected and polling 10 lists of 100 nodes against the stand-in.
struct Rig {
  mxrt::CRuntime rt;
  mxrt::CTask* task;
  std::unique_ptr<mxrt::CIoParent> parent;
  std::unique_ptr<mxrt::COutsideClientService> svc;
  std::vector<std::unique_ptr<BenchItem>> items;
  IMxObject* obj = nullptr;
  COpcUaClient* dev = nullptr;

  Rig() {
    // With queuing on, router messages wait until PumpAll, which is why Step pumps after every
    // task step.
    rt.Router().SetQueued(true);
    task = rt.AddTask(0x3000011, 1000000);
    parent = std::make_unique<mxrt::CIoParent>(rt.Router(), 0x3000100, 256, 256);
    DZ_MUST(parent->Attach(&rt.Server(), task));
    svc = std::make_unique<mxrt::COutsideClientService>(rt.Router());
    DZ_MUST(svc->Open());
    const uint16_t ns = svc->AddNamespace("urn:bench");
    // Each server node gets a matching child, whose NodeId uses namespace index 1 with the same
    // numeric id 10000 + i.
    for (uint32_t i = 0; i < kLists * kPerList; ++i) {
      svc->AddNode(mxrt::ocs::NumericNodeId(ns, 10000 + i), {1, 2, 3, 4});
      items.push_back(std::make_unique<BenchItem>(0x3140000 + i, mxrt::ocs::NumericNodeId(1, 10000 + i)));
    }
    Bytes nsTable;
    Put32(nsTable, 2);
    Put32(nsTable, 0);
    // 9 is the byte length of "urn:bench", the URI appended next.
    Put32(nsTable, 9);
    nsTable.insert(nsTable.end(), {'u', 'r', 'n', ':', 'b', 'e', 'n', 'c', 'h'});
    Bytes ctx;
    for (uint32_t v : {0u, 0u, 0u, 16u, 0u, 1u, 0u, 16u}) Put32(ctx, v);
    const std::vector<mxrt::ParamSpec> params = {
        {0, OpcUaClientPid::EndpointUrl, {'o', 'p', 'c', '.', 't', 'c', 'p', ':', '/', '/', 'x'}},
        {0, OpcUaClientPid::NamespaceTable, nsTable},
        {0, OpcUaClientPid::RuntimeContext, ctx},
        {0, OpcUaClientPid::ReadInterval, {0, 0, 0, 0}},
        {0, OpcUaClientPid::NodesPerRequest, {kPerList, 0, 0, 0}},
        {0, OpcUaClientPid::DevicePort, {0x01, 0x32}},
    };
    void* out = nullptr;
    // The order matters: create, set ids, enter SafeOp with the parameter list, then enter Op with
    // none.
    DZ_MUST(CreateOpcUaClient(MxClsid(0x03130080), MxIids::Object, &out));
    obj = static_cast<IMxObject*>(out);
    dev = static_cast<COpcUaClient*>(obj);
    DZ_MUST(obj->SetObjectId(0x3130100));
    DZ_MUST(obj->SetParentId(0x3000100));
    Bytes list = mxrt::BuildParamList(params);
    DZ_MUST(obj->SetObjState(kMxStateSafeop, &rt.Server(), list.data(), uint32_t(list.size())));
    DZ_MUST(obj->SetObjState(kMxStateOp, &rt.Server(), nullptr, 0));
    auto* d = static_cast<IOpcUaClientDevice*>(dev);
    // Children are registered only once the device is in Op; RecalculateRequests(-1) then groups
    // them into the read lists.
    for (auto& i : items) DZ_MUST(d->RegisterChild(i->key, i.get()));
    DZ_MUST(d->RecalculateRequests(-1));
    // Steps at most 30 times waiting for Polled; if that state is not reached, construction still
    // finishes without an error.
    for (int i = 0; i < 30 && dev->GetConnectionState() != OpcUaConn::Polled; ++i) Step();
  }
  // Tear-down mirrors start-up: SafeOp, a pump so queued messages are delivered, then Init before
  // the last Release.
  ~Rig() {
    DZ_MUST(obj->SetObjState(kMxStateSafeop, &rt.Server(), nullptr, 0));
    rt.Router().PumpAll();
    DZ_MUST(obj->SetObjState(kMxStateInit, &rt.Server(), nullptr, 0));
    obj->Release();
  }
  void Step() {
    task->Step();
    rt.Router().PumpAll();
  }
};

// One cycle while every list's answer is outstanding: the device walks its state,
// its 1000 children and its queue, and sends nothing.
void BM_CycleTenListsOfHundredNodesIdle(benchmark::State& state) {
  Rig rig;
  // With ReadList held, the next Step sends all lists, but their answers stay outstanding. The
  // timed loop steps only the task and never pumps, so nothing reaches the device.
  rig.svc->Hold(mxrt::ocs::Svc::ReadList);
  rig.Step();
  for (auto _ : state) rig.task->Step();
  // Should read 10 when all lists were built.
  state.counters["lists"] = static_cast<double>(ClientDeviceProbe::ReadListCount(rig.dev));
  rig.svc->ClearControls();
}
BENCHMARK(BM_CycleTenListsOfHundredNodesIdle);

// One cycle that sends all 10 ReadLists and handles their 10 confirmations (the
// stand-in service answering in between is included).
void BM_CycleTenListsOfHundredNodesRoundTrip(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) rig.Step();
  // The count spans construction and all iterations, not just one cycle.
  state.counters["reads"] = static_cast<double>(rig.svc->RequestCount(mxrt::ocs::Svc::ReadList));
}
BENCHMARK(BM_CycleTenListsOfHundredNodesRoundTrip);

// ReadList confirmations of 100 values each, handed straight to the device.
void BM_ReadListConfirmations(benchmark::State& state) {
  Rig rig;
  // The answer is laid out as 100 records of four words (0, 4, 0, 0), followed by 100 four-byte
  // values 0..99. That makes 100 × 16 + 100 × 4 = 2000 bytes.
  Bytes answer;
  for (uint32_t j = 0; j < kPerList; ++j) {
    Put32(answer, 0);
    Put32(answer, 4);
    Put32(answer, 0);
    Put32(answer, 0);
  }
  for (uint32_t j = 0; j < kPerList; ++j) Put32(answer, j);
  uint32_t list = 0;
  for (auto _ : state) {
    // The invoke id walks ReadList + 0 through ReadList + 9, so every list's confirmation is
    // handled in turn.
    rig.dev->LnkReadWriteCon(ClientDeviceProbe::ServiceAddress(rig.dev), OpcUaInvoke::ReadList + list, 0, uint32_t(answer.size()),
                             answer.data());
    list = (list + 1) % kLists;
  }
  state.SetItemsProcessed(state.iterations());
  // Each confirmation carries kPerList values, so the rate is iterations × 100 per second.
  state.counters["values/s"] =
      benchmark::Counter(double(state.iterations()) * kPerList, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadListConfirmations);

}  // namespace
