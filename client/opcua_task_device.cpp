/*
 * Attaches this device to a running task and undoes it. AttachToTask takes the parent's cyclic
 * registry, then the image provider from that registry, then the input and output image areas,
 * registers the box under the device port, and finally moves the port address. Each step runs only
 * after the previous one succeeded. On any failure DetachFromTask undoes exactly the steps whose
 * pointer or flag is set, and it releases the interfaces in reverse order.
 */
#include "client/opcua_task_device.h"

#include <cstring>

MxResult COpcUaTaskDevice::AttachToTask(IOpcUaDeviceBox* box, uint32_t netIdPid) {
  if (m_pParent == nullptr) return MX_E_INVALID_STATE;
  MxResult r = m_pParent->QueryInterface(OpcUaIids::CyclicRegistry, reinterpret_cast<void**>(&m_pCycReg));
  if (MxFailed(r)) m_pCycReg = nullptr;
  if (MxSucceeded(r)) r = m_pCycReg->QueryInterface(OpcUaIids::ImageProvider, reinterpret_cast<void**>(&m_pImage));
  if (MxFailed(r)) m_pImage = nullptr;
  if (MxSucceeded(r)) r = TakeAreas();
  if (MxSucceeded(r)) {
    r = m_pCycReg->RegisterCyclic(m_nDevicePort, box);
    m_bBoxRegistered = MxSucceeded(r);
  }
  if (MxSucceeded(r) && m_nDevicePort != 0) r = MoveAddressToTask(netIdPid);
  if (MxFailed(r)) DetachFromTask();
  return r;
}

MxResult COpcUaTaskDevice::TakeAreas() {
  // The runtime context holds two image entries, input first and output kImageEntrySize bytes
  // later, each with its offset at +8 and its size at +12.
  const uint32_t inOffset = HopGetU32(m_runtimeContext + 8), inSize = HopGetU32(m_runtimeContext + 12);
  const uint32_t outOffset = HopGetU32(m_runtimeContext + kImageEntrySize + 8);
  const uint32_t outSize = HopGetU32(m_runtimeContext + kImageEntrySize + 12);
  if (inSize != 0) {
    const MxResult r = m_pImage->AllocArea(inSize, inOffset, kImageInput, &m_pInput);
    if (MxFailed(r)) {
      m_pInput = nullptr;
      return r;
    }
    m_nInputSize = inSize;
    // Only the input area is zeroed; a size of 0 takes no area.
    std::memset(m_pInput, 0, inSize);
  }
  if (outSize != 0) {
    const MxResult r = m_pImage->AllocArea(outSize, outOffset, kImageOutput, &m_pOutput);
    if (MxFailed(r)) {
      m_pOutput = nullptr;
      return r;
    }
    m_nOutputSize = outSize;
  }
  return MX_OK;
}

// The device answers under the task's net id and its own device port.
MxResult COpcUaTaskDevice::MoveAddressToTask(uint32_t netIdPid) {
  uint8_t netId[6] = {};
  uint32_t len = sizeof netId;
  void* p = netId;
  // GetObjPara may hand back its own buffer in p instead of filling netId, hence the copy below.
  const MxResult r = m_pParent->GetObjPara(netIdPid, &len, &p, 0);
  if (MxFailed(r)) return r;
  if (len != sizeof netId) return MX_E_SIZE;
  if (p != netId) std::memcpy(netId, p, sizeof netId);
  // The router address is saved first so that DetachFromTask can restore it.
  m_routerAddr = Port().GetAddress();
  m_bAddressMoved = true;
  Port().SetAddress(HopAddr_Make(netId, m_nDevicePort));
  return MX_OK;
}

void COpcUaTaskDevice::DetachFromTask() {
  if (m_pCycReg != nullptr && m_bBoxRegistered)
    MxIgnore(m_pCycReg->UnregisterCyclic(m_nDevicePort), "only a box this device registered: the parent cannot refuse it");
  m_bBoxRegistered = false;
  if (m_bAddressMoved) Port().SetAddress(m_routerAddr);
  m_bAddressMoved = false;
  if (m_pImage != nullptr) {
    if (m_pInput != nullptr) MxIgnore(m_pImage->FreeArea(m_pInput), "teardown: nothing left to undo");
    if (m_pOutput != nullptr) MxIgnore(m_pImage->FreeArea(m_pOutput), "teardown: nothing left to undo");
    m_pImage->Release();
  }
  if (m_pCycReg != nullptr) m_pCycReg->Release();
  // With flags and pointers cleared, a second detach does nothing.
  m_pImage = nullptr;
  m_pCycReg = nullptr;
  m_pInput = m_pOutput = nullptr;
  m_nInputSize = m_nOutputSize = 0;
}
