// COpcUaMethod: lets a task call one method of the remote server. The task writes an
// execute byte and the input arguments into the output area; the method resolves its
// namespaces, obtains a method handle, calls on each rising execute byte under a
// time-out and writes the result into its input area:
//   output area: u8 execute, then the input argument bytes;
//   input area:  u32 result code, u8 done, u8 busy, u8 error, then the output values.
#pragma once
#include <cstdint>

#include "client/opcua_client_device_if.h"
#include "client/opcua_client_item_if.h"
#include "client/opcua_node_common.h"
#include "module/base/timeout.h"

namespace OpcUaMethodPid {
constexpr uint32_t MethodNodeId = 0x3130000;
constexpr uint32_t ItemType = 0x3130001;
constexpr uint32_t MethodUri = 0x3130004;
constexpr uint32_t ObjectNodeId = 0x3130006;
constexpr uint32_t ObjectUri = 0x3130007;
constexpr uint32_t InputDescriptor = 0x3130008;
constexpr uint32_t OutputDescriptor = 0x3130009;
constexpr uint32_t CallTimeout = 0x313000A;
constexpr uint32_t RuntimeContext = 0x3000029;
}  // namespace OpcUaMethodPid

// Call steps.
namespace OpcUaCallStep {
constexpr uint32_t Resolve = 0;
constexpr uint32_t Namespaces = 1;
constexpr uint32_t Handle = 2;
constexpr uint32_t Ready = 3;
constexpr uint32_t Calling = 4;
}  // namespace OpcUaCallStep

constexpr uint32_t kMethodInputHead = 7;  // result code, done, busy, error
constexpr uint32_t kArgumentRecordSize = 24;
// A call answered with this restarts the method from step 0 (handle no longer valid).
constexpr uint32_t kErrInvalidMethodHandle = 0xE4DD0119u;

class COpcUaMethod : public COpcUaChildObject, public IOpcUaRtMethodItem {
 public:
  COpcUaMethod();
  ~COpcUaMethod() override;

  uint32_t AddRef() override { return CMxComponentObject::AddRef(); }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    return CMxComponentObject::QueryInterface(iid, out);
  }
  uint32_t Release() override { return CMxComponentObject::Release(); }

  MxResult GetObjPara(uint32_t paramId, uint32_t* length, void** data, uint32_t context) override;
  MxResult SetObjPara(uint32_t paramId, uint32_t length, const void* data, uint32_t context) override;

  // IOpcUaClientItem
  MxResult CycleUpdate(void* taskContext, bool hasReadLists) override;
  void OnConfirm(uint32_t status, uint32_t length, const uint8_t* data) override;
  MxResult OnReadValue(const uint8_t*, const uint8_t*, uint32_t, uint32_t, uint32_t,
                       uint32_t*) override {
    return MX_E_NOTIMPL;
  }
  MxResult OnWriteStatus(uint64_t) override { return MX_E_NOTIMPL; }
  MxResult OnHandleError(uint32_t) override { return MX_E_NOTIMPL; }
  MxResult GetReadStatus(uint32_t*) override { return MX_E_NOTIMPL; }
  void SetHandle(uint32_t handle) override;
  uint32_t GetHandle() override { return m_nMethodHandle; }
  MxResult SetNamespaceIndex(uint16_t methodIndex, uint16_t objectIndex) override;
  void GetNamespaceIndex(uint32_t* methodIndex, uint32_t* objectIndex) override;
  void GetNamespacePosition(uint32_t* methodPosition, uint32_t* objectPosition) override;
  void GetText(const char** methodUri, uint32_t* methodLength, const char** objectUri, uint32_t* objectLength) override;
  MxResult SetText(const void* methodUri, uint32_t methodLength, const void* objectUri,
                   uint32_t objectLength) override;
  MxResult GetNodeId(const uint8_t** block, uint32_t* length) override;
  MxResult SetNodeId(const void* methodBlock, uint32_t methodLength, const void* objectBlock,
                     uint32_t objectLength) override;
  uint32_t CopyNodeId(uint8_t* buffer, uint32_t size) override;
  uint32_t GetItemType() override { return m_nItemType; }
  uint32_t GetValueSize() override { return m_input.size; }
  uint32_t GetOutputSize() override { return m_output.size; }
  MxResult SetRedirect(IOpcUaClientItem*) override { return MX_E_NOTIMPL; }
  MxResult Restart() override;
  MxResult GetDataTypeIndex(uint32_t*) override { return MX_E_NOTIMPL; }
  MxResult SetDataTypeIndex(uint32_t) override { return MX_E_NOTIMPL; }

  // IOpcUaRtMethodItem
  uint32_t GetMethodNodeId(const uint8_t** block) override;
  uint32_t GetObjectNodeId(const uint8_t** block) override;
  MxResult SetMethodHandle(uint32_t handle) override;

  // Status report into the input-area header; without an input area there is nothing to
  // report to and nothing is written.
  void Report(uint8_t busy, uint8_t done, uint8_t error, uint32_t code);

 protected:
  MxResult QueryInterfaceEx(const MxGuid& iid, void** out) override;
  MxResult OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) override;
  MxResult OnPreopToSafeop(const uint8_t* params, uint32_t paramsSize) override;
  MxResult OnSafeopToOp() override;
  MxResult OnPreopToInit() override;

 private:
  friend struct ClientItemProbe;  // the tests' view of the state (tests/support/)

  uint8_t ExecuteByte() const { return m_output.base != nullptr && m_output.size != 0 ? m_output.base[0] : 0; }
  void StartCall(uint8_t execute);
  void TakeOutputs(uint32_t length, const uint8_t* data);
  void FreeConfiguration();
  // True when an argument descriptor's count matches its records; else says why.
  bool DescriptorOk(const char* which, const uint8_t* data, uint32_t length);

  uint8_t m_context[kRuntimeContextSize] = {};
  opcua_item::Bytes m_objectNodeId;
  opcua_item::Text m_objectUri;
  opcua_item::Bytes m_methodNodeId;
  opcua_item::Text m_methodUri;
  uint16_t m_nMethodPosition = 0;
  uint16_t m_nObjectPosition = 0;
  uint32_t m_nMethodHandle = 0;
  uint8_t m_handleRequestPending = 0;
  uint32_t m_nItemType = 0;
  opcua_item::Bytes m_inputDescriptor;
  opcua_item::Bytes m_outputDescriptor;
  uint32_t m_nInputCount = 0;
  uint32_t m_nOutputCount = 0;
  uint32_t m_nCallStep = OpcUaCallStep::Resolve;
  uint8_t m_lastExecute = 0;
  uint32_t m_nCallTimeout = 5000;
  Timeout m_callTimer;
  Timeout m_retryTimer;
};

MxResult CreateOpcUaMethod(const MxGuid& classId, const MxGuid& iid, void** out);
