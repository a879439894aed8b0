// Stand-in of the runtime I/O device that hosts client devices: it takes their cyclic
// interfaces by device port and calls them from its task's cycle, hands out areas of
// its task's process image, and routes commands addressed to a registered device port
// to that device.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/mx_interfaces.h"
#include "runtime/mx_io_parent_if.h"

namespace mxrt {

class CRouter;

class CIoParent final : public IMxObject, public IOpcUaCyclicRegistry, public IMxImageProvider,
                        public IMxCyclicCallback {
 public:
  // Images of the given sizes; the net id (parameter 0x3000028) is the router's.
  CIoParent(CRouter& router, uint32_t objectId, uint32_t inputSize = 4096, uint32_t outputSize = 4096);
  ~CIoParent();
  CIoParent(const CIoParent&) = delete;
  CIoParent& operator=(const CIoParent&) = delete;

  // Registers the object with the server and its cycle with the task.
  MxResult Attach(IMxObjectServer* server, IMxCyclicCaller* task);
  void Detach();

  // IMxBase (lives as long as its owner; counts are kept, no delete)
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override { return m_refs > 1 ? --m_refs : 1u; }
  MxResult QueryInterface(const MxGuid& iid, void** out) override;

  // IMxObject
  MxResult GetClassId(MxGuid* classId) override;
  MxResult GetObjectId(uint32_t* objectId) override;
  MxResult GetObjectName(char* buffer, uint32_t size) override;
  MxResult SetObjectId(uint32_t objectId) override;
  MxResult SetObjectName(const char* name) override;
  MxResult SetObjState(uint32_t state, IMxObjectServer* server, const uint8_t* params,
                       uint32_t paramsSize) override;
  MxResult GetObjState(uint32_t* state) override;
  MxResult GetObjPara(uint32_t paramId, uint32_t* length, void** data, uint32_t context) override;
  MxResult SetObjPara(uint32_t paramId, uint32_t length, const void* data, uint32_t context) override;
  MxResult GetParentId(uint32_t* parentId) override;
  MxResult SetParentId(uint32_t parentId) override;

  // IOpcUaCyclicRegistry
  MxResult RegisterCyclic(uint16_t port, IOpcUaDeviceBox* box) override;
  MxResult UnregisterCyclic(uint16_t port) override;

  // IMxImageProvider
  MxResult AllocArea(uint32_t size, uint32_t offset, uint32_t kind, uint8_t** area) override;
  MxResult FreeArea(uint8_t* area) override;
  MxResult GetAreaSize(uint8_t* area, uint32_t* size) override;

  // IMxCyclicCallback: one cycle of every registered device.
  MxResult Cycle(void* taskContext) override;

  uint8_t* Input() { return m_input.data(); }
  uint8_t* Output() { return m_output.data(); }

  // Test controls and views: how a test plays the runtime's side and reads it back. The runtime
  // has none of them; nothing in the module calls them.
  size_t BoxCount();
  size_t AreasInUse();

 private:
  struct Box {
    uint16_t port;
    IOpcUaDeviceBox* box;
    HopReceiveRecord* receive;  // router port of the device, when port != 0
  };
  static void Receive(void* port, uint8_t* block);
  // 'name' (0x...) of a registered device, for a line.
  static std::string DeviceName(IOpcUaDeviceBox* box);
  // A device port that cannot be the device's: one line that names the port, the
  // device and why, then 0x9811070F.
  MxResult RefusePort(uint16_t port, IOpcUaDeviceBox* box, const std::string& why);

  CRouter& m_router;
  uint32_t m_objectId;
  uint32_t m_refs = 1;
  uint8_t m_netId[6] = {};
  std::vector<uint8_t> m_input, m_output;
  std::mutex m_mutex;
  std::vector<Box> m_boxes;
  std::vector<std::pair<uint8_t*, uint32_t>> m_areas;  // address and size
  IMxObjectServer* m_pServer = nullptr;
  IMxCyclicCaller* m_pTask = nullptr;
  uint32_t m_cookie = 0;
};

}  // namespace mxrt
