// Cost of one task cycle of the PubSub device with 10 idle connection children:
// input update, queued commands (none), the children's cycles, output update.
// Nothing in the cycle may allocate.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "os/mx_os_control.h"
#include "pubsub/pubsub_device.h"
#include "runtime/project.h"
#include "runtime/pubsub_runtime.h"
#include "runtime/runtime.h"
#include "tests/support/must.h"

namespace {

// Child stub that only counts its cycles; AddRef and Release return constants and free nothing, so
// the unique_ptr in the benchmark's vector owns it whatever the device does with references.
class IdleConnection final : public IOpcUaPubSubBox {
 public:
  explicit IdleConnection(uint16_t port) : m_port(port) {}
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  // Every interface query fails and clears the out pointer.
  MxResult QueryInterface(const MxGuid&, void** out) override { return *out = nullptr, MX_E_NOINTERFACE; }
  // Each call adds one to cycles, which the check after the timed loop reads.
  MxResult Cycle() override { return ++cycles, MX_OK; }
  void RoutedCommand(uint8_t*) override {}
  uint16_t GetPort() override { return m_port; }
  uint32_t GetKind() override { return OpcUaPsKind::Publisher; }
  MxResult ReadDiagnostics(uint8_t*) override { return MX_OK; }
  uint64_t cycles = 0;

 private:
  uint16_t m_port;
};

// Brings the device from Init through SafeOp to Op with ten stub children, times Step, and tears
// everything down in reverse order.
void BM_DeviceCycle10IdleConnections(benchmark::State& state) {
  mxrt::CRuntime rt;
  mxrt::CTask* task = rt.AddTask(0x3000011, 1000000);
  mxrt::CProcessImage image;
  mxrt::CReadinessObject ready;
  // Ports are opened and the image and readiness objects registered before the device changes
  // state; they are unregistered only after the device is back in Init and released.
  mxrt::CSystemPorts ports(rt.Server(), rt.Router());
  DZ_MUST(ports.Open());
  DZ_MUST(rt.Server().RegisterObject(0x3000200, static_cast<IMxProcessImage*>(&image)));
  DZ_MUST(rt.Server().RegisterObject(kMxReadinessOid, &ready));
  void* out = nullptr;
  DZ_MUST(CreateOpcUaPubSubDevice(MxClsid(0x0313007E), MxIids::Object, &out));
  auto* obj = static_cast<IMxObject*>(out);
  // The concrete class pointer serves only to register and unregister children.
  auto* dev = static_cast<COpcUaPubSubDevice*>(obj);
  DZ_MUST(obj->SetObjectId(0x3130200));
  DZ_MUST(obj->SetObjectName("PubSub"));
  std::vector<uint8_t> sizes(16, 0);
  sizes[4] = 64;
  sizes[12] = 32;
  const std::vector<uint8_t> list = mxrt::BuildParamList(
      {{0, OpcUaPsPid::ImageObject, {0x00, 0x02, 0x00, 0x03}}, {0, OpcUaPsPid::ImageSizes, sizes}});
  DZ_MUST(obj->SetObjState(kMxStateSafeop, &rt.Server(), list.data(), uint32_t(list.size())));
  DZ_MUST(obj->SetObjState(kMxStateOp, &rt.Server(), nullptr, 0));
  std::vector<std::unique_ptr<IdleConnection>> children;
  for (uint16_t i = 0; i < 10; ++i) {
    children.push_back(std::make_unique<IdleConnection>(uint16_t(1000 + i)));
    // Ports 1000 to 1009, the same values GetPort returns for the unregistering at the end.
    DZ_MUST(dev->RegisterChild(uint16_t(1000 + i), children.back().get()));
  }
  task->Step();  // the first output update enables the children's cycle
  // The baseline is taken after the warm-up step, so allocations made by that first step are not
  // counted; the average below is expected to be zero.
  const uint64_t allocations = MxOsControl::AllocationCount();
  for (auto _ : state) task->Step();
  state.counters["allocs/cycle"] =
      benchmark::Counter(double(MxOsControl::AllocationCount() - allocations) / double(state.iterations()));
  // children[9] was registered last; with, say, 1000 iterations its counter must reach at least
  // 1000, one per timed Step.
  if (children[9]->cycles < static_cast<uint64_t>(state.iterations())) state.SkipWithError("children not cycled");
  for (auto& c : children) DZ_MUST(dev->UnregisterChild(c->GetPort(), c.get()));
  DZ_MUST(obj->SetObjState(kMxStateSafeop, &rt.Server(), nullptr, 0));
  DZ_MUST(obj->SetObjState(kMxStateInit, &rt.Server(), nullptr, 0));
  obj->Release();
  DZ_MUST(rt.Server().UnregisterObject(0x3000200));
  DZ_MUST(rt.Server().UnregisterObject(kMxReadinessOid));
}
BENCHMARK(BM_DeviceCycle10IdleConnections);

}  // namespace
