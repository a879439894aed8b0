// The part both OPC UA client classes share: a device object whose cyclic box runs in
// its parent task. From SAFEOP to OP it takes the task's cyclic registry and process
// image, its input and output areas in that image, registers its box under its
// device port and answers under the task's net id; from OP to SAFEOP it gives all of
// that back.
#pragma once
#include <cstdint>

#include "client/opcua_client_device_if.h"
#include "module/messaging/hop_addr.h"
#include "module/object/mx_device_object.h"

class COpcUaTaskDevice : public CMxDeviceObject {
 public:
  explicit COpcUaTaskDevice(const MxGuid& classId) : CMxDeviceObject(classId) {}

 protected:
  // Registers `box` with the task of m_pParent and takes the areas that the runtime
  // context places (the input zeroed); moves the routing address to the task's net id
  // (parameter `netIdPid` of the parent) and the device port. On failure everything
  // taken is given back and the pointers are cleared.
  MxResult AttachToTask(IOpcUaDeviceBox* box, uint32_t netIdPid);
  // Gives back what AttachToTask took, also after a partial attach.
  void DetachFromTask();

  uint16_t m_nDevicePort = 0;
  uint8_t m_runtimeContext[kRuntimeContextSize] = {};
  IMxObject* m_pParent = nullptr;
  IOpcUaCyclicRegistry* m_pCycReg = nullptr;
  IMxImageProvider* m_pImage = nullptr;
  bool m_bBoxRegistered = false;
  bool m_bAddressMoved = false;
  HopAddr m_routerAddr{};
  uint8_t* m_pInput = nullptr;
  uint32_t m_nInputSize = 0;
  uint8_t* m_pOutput = nullptr;
  uint32_t m_nOutputSize = 0;

 private:
  MxResult TakeAreas();
  MxResult MoveAddressToTask(uint32_t netIdPid);
};
