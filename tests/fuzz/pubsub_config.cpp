// Fuzz target: arbitrary bytes written to the PubSub device as its configuration.
// The device decodes them, checks and plans the children, creates them through the
// runtime (datasets are served, connections refused, so a load that gets that far is
// undone again) and answers; nothing may crash, leak or hang.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "module/messaging/hop_addr.h"
#include "pubsub/opcua_dataset.h"
#include "pubsub/pubsub_device.h"
#include "runtime/project.h"
#include "runtime/pubsub_runtime.h"
#include "runtime/runtime.h"
#include "pubsub_device_probe.h"

namespace {

// A class factory whose AddRef and Release both return 1 and change nothing, so one static
// instance can be registered for several class ids; CreateInstance passes the requested class id
// and interface to CreateOpcUaDataSet.
class DataSetFactory final : public IMxClassFactory {
 public:
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  // QueryInterface sets *out to null before reporting MX_E_NOINTERFACE, so a caller never keeps a
  // stale pointer.
  MxResult QueryInterface(const MxGuid&, void** out) override { return *out = nullptr, MX_E_NOINTERFACE; }
  MxResult CreateInstance(const MxGuid* classId, const MxGuid* iid, void** out) override {
    return CreateOpcUaDataSet(*classId, *iid, out);
  }
  // NextClassId reports nothing done, so the factory lists none of its classes.
  MxResult NextClassId(uint32_t*, MxGuid*) override { return MX_S_NOTHING_DONE; }
  MxResult GetClassName(const MxGuid*, const char**) override { return MX_E_NOTIMPL; }
};

// Builds the runtime and the device once. It registers the process image, readiness object,
// deferred-call service and dataset factory first, then creates the device, names it, and moves it
// to Safeop with a parameter list and then to Op.
struct Environment {
  Environment() {
    task = rt.AddTask(0x3000011, 1000000);
    MxIgnore(rt.Server().RegisterObject(0x3000200, static_cast<IMxProcessImage*>(&image)),
             "fuzzing: every result is an outcome to explore");
    MxIgnore(rt.Server().RegisterObject(kMxReadinessOid, &ready), "fuzzing: every result is an outcome to explore");
    rt.Server().SetServiceInterface(MxIids::DeferredCall, &deferred);
    // The same factory is registered for each of the four ids 0x03130091 through 0x03130094
    // inclusive.
    for (uint32_t k = 0x03130091; k <= 0x03130094; ++k)
      MxIgnore(rt.Server().RegisterClass(MxClsid(k), &factory), "fuzzing: every result is an outcome to explore");
    ports = std::make_unique<mxrt::CSystemPorts>(rt.Server(), rt.Router());
    MxIgnore(ports->Open(), "fuzzing: every result is an outcome to explore");
    void* out = nullptr;
    MxIgnore(CreateOpcUaPubSubDevice(MxClsid(0x0313007E), MxIids::Object, &out),
             "fuzzing: every result is an outcome to explore");
    obj = static_cast<IMxObject*>(out);
    dev = static_cast<COpcUaPubSubDevice*>(obj);
    MxIgnore(obj->SetObjectId(0x3130200), "fuzzing: every result is an outcome to explore");
    MxIgnore(obj->SetObjectName("PubSub"), "fuzzing: every result is an outcome to explore");
    const uint8_t netId[6] = {10, 1, 2, 3, 1, 1};
    // A 16-byte sizes list, all zero except byte 4 = 64 and byte 12 = 32.
    std::vector<uint8_t> sizes(16, 0);
    sizes[4] = 64;
    sizes[12] = 32;
    // A count of 2, then each entry as a little-endian u32 length and its characters: 7 bytes
    // "urn:dev", then 9 bytes "urn:other".
    std::vector<uint8_t> ns = {2, 0, 0, 0, 7, 0, 0, 0, 'u', 'r', 'n', ':', 'd', 'e', 'v',
                               9, 0, 0, 0, 'u', 'r', 'n', ':', 'o', 't', 'h', 'e', 'r'};
    const std::vector<uint8_t> list = mxrt::BuildParamList({{0, OpcUaPsPid::NetId, {netId, netId + 6}},
                                                            {0, OpcUaPsPid::ImageObject, {0x00, 0x02, 0x00, 0x03}},
                                                            {0, OpcUaPsPid::ImageSizes, sizes},
                                                            {0, PID_PubSubAcceptConfiguration, {1}},
                                                            {0, PID_PubSubNamespaceArray, ns}});
    // The parameters go in with Safeop; Op follows with no list of its own.
    MxIgnore(obj->SetObjState(kMxStateSafeop, &rt.Server(), list.data(), uint32_t(list.size())),
             "fuzzing: every result is an outcome to explore");
    MxIgnore(obj->SetObjState(kMxStateOp, &rt.Server(), nullptr, 0), "fuzzing: every result is an outcome to explore");
  }
  mxrt::CRuntime rt;
  mxrt::CTask* task = nullptr;
  mxrt::CProcessImage image;
  mxrt::CReadinessObject ready;
  mxrt::CDeferredCalls deferred;
  DataSetFactory factory;
  std::unique_ptr<mxrt::CSystemPorts> ports;
  IMxObject* obj = nullptr;
  COpcUaPubSubDevice* dev = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs over 1 MiB (1048576 bytes) are skipped, which also keeps the uint32_t cast below exact.
  if (size > 1u << 20) return 0;
  // Allocated once and never deleted, so every input reuses the same runtime and device.
  static Environment* env = new Environment();
  uint8_t local[8] = {};
  MxIgnore(env->rt.Router().GetLocalAddress(local), "fuzzing: every result is an outcome to explore");
  const HopAddr requester = HopAddr_Make(local, 40000);  // nobody listens: answers are dropped
  if (MxSucceeded(env->dev->LoadConfiguration(1, requester, data, static_cast<uint32_t>(size)))) {
    // After a successful load, the task and deferred calls are stepped until the device is neither
    // loading nor in deletion state 4. The loop stops after at most 50 rounds, so a load that
    // never finishes cannot stall the run.
    for (int i = 0;
         i < 50 && (PubSubDeviceProbe::IsLoading(env->dev) || PubSubDeviceProbe::DeletionState(env->dev) == 4); ++i) {
      env->task->Step();
      env->deferred.Pump();
    }
  }
  return 0;
}
