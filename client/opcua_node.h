// COpcUaNode: one variable of the remote server (or, item type 1, a folder whose
// children are found by browsing) mapped into the process image of the parent
// client device's task. The input area receives the value read, the output area
// (unless read-only) holds the value that the node writes when it changes.
//
// Layouts: without the status flag both areas hold the bare value. With it the input
// area is {8 bytes item data, u32 status, value} and the output area {u32 write
// status, value}.
#pragma once
#include <cstdint>

#include "client/opcua_client_device_if.h"
#include "client/opcua_client_item_if.h"
#include "client/opcua_client_registry.h"
#include "client/opcua_node_common.h"
#include "module/base/timeout.h"

namespace OpcUaNodePid {
constexpr uint32_t NodeId = 0x3130000;
constexpr uint32_t ItemType = 0x3130001;
constexpr uint32_t Dimensions = 0x3130002;
constexpr uint32_t Text = 0x3130004;
constexpr uint32_t StatusFlag = 0x3130005;
constexpr uint32_t Monitoring = 0x313800B;
constexpr uint32_t ReadOnly = 0x313800C;
constexpr uint32_t RuntimeContext = 0x3000029;
constexpr uint32_t ParentWriteImmediately = 0x3130008;
}  // namespace OpcUaNodePid

class COpcUaNode : public COpcUaChildObject, public INamedItemRegistry {
 public:
  explicit COpcUaNode(const MxGuid& classId);
  ~COpcUaNode() override;

  // IMxBase (one object, one count)
  uint32_t AddRef() override { return CMxComponentObject::AddRef(); }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    return CMxComponentObject::QueryInterface(iid, out);
  }
  uint32_t Release() override { return CMxComponentObject::Release(); }

  // IMxObject parameters
  MxResult GetObjPara(uint32_t paramId, uint32_t* length, void** data, uint32_t context) override;
  MxResult SetObjPara(uint32_t paramId, uint32_t length, const void* data, uint32_t context) override;

  // IOpcUaClientItem
  MxResult CycleUpdate(void* taskContext, bool hasReadLists) override;
  void OnConfirm(uint32_t status, uint32_t length, const uint8_t* data) override;
  MxResult OnReadValue(const uint8_t* header, const uint8_t* value, uint32_t length, uint32_t status,
                       uint32_t flag, uint32_t* needed) override;
  MxResult OnWriteStatus(uint64_t status) override;
  MxResult OnHandleError(uint32_t status) override;
  MxResult GetReadStatus(uint32_t* status) override;
  void SetHandle(uint32_t handle) override;
  uint32_t GetHandle() override { return m_nHandle; }
  MxResult SetNamespaceIndex(uint16_t index, uint16_t second) override;
  void GetNamespaceIndex(uint32_t* index, uint32_t* second) override;
  void GetNamespacePosition(uint32_t* position, uint32_t* second) override;
  void GetText(const char** text, uint32_t* length, const char** second, uint32_t* secondLength) override;
  MxResult SetText(const void* text, uint32_t length, const void* second,
                   uint32_t secondLength) override;
  MxResult GetNodeId(const uint8_t** block, uint32_t* length) override;
  MxResult SetNodeId(const void* block, uint32_t length, const void* second,
                     uint32_t secondLength) override;
  uint32_t CopyNodeId(uint8_t* buffer, uint32_t size) override;
  uint32_t GetItemType() override { return m_nItemType; }
  uint32_t GetValueSize() override;
  uint32_t GetOutputSize() override { return m_readOnly ? 0 : m_output.size; }
  MxResult SetRedirect(IOpcUaClientItem* redirect) override;
  MxResult Restart() override { return MX_E_NOTIMPL; }
  MxResult GetDataTypeIndex(uint32_t* index) override;
  MxResult SetDataTypeIndex(uint32_t index) override;

  // INamedItemRegistry (the folder's own registry of browsed children)
  MxResult Register(const char* name, IOpcUaClientItem* item) override;
  MxResult Unregister(const char* name) override { return m_registry.Unregister(name); }
  MxResult Lookup(const char* name, IOpcUaClientItem** item) override {
    return m_registry.Lookup(name, item);
  }
  MxResult Next(uint32_t* position, const char** name, IOpcUaClientItem** item) override {
    return m_registry.Next(position, name, item);
  }
  MxResult Create(uint32_t bucketCount) override { return m_registry.Create(bucketCount); }
  void Destroy() override { m_registry.Destroy(); }

 protected:
  MxResult QueryInterfaceEx(const MxGuid& iid, void** out) override;
  MxResult OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) override;
  MxResult OnPreopToSafeop(const uint8_t* params, uint32_t paramsSize) override;
  MxResult OnSafeopToOp() override;
  MxResult OnPreopToInit() override;

 private:
  friend struct ClientItemProbe;  // the tests' view of the state (tests/support/)

  MxResult PrepareBuffers();
  void FreeBuffers();
  uint32_t ValueOffset() const { return m_statusFlag ? 4u : 0u; }
  MxResult WriteElements(uint8_t* value, uint8_t* shadow, bool forced, bool* wrote);

  uint8_t m_context[kRuntimeContextSize] = {};
  uint8_t* m_pShadow = nullptr;
  uint32_t m_nShadowSize = 0;
  uint8_t m_statusFlag = 0;
  uint8_t m_readOnly = 0;
  uint8_t m_forceFirstWrite = 1;
  opcua_item::Bytes m_nodeId;
  uint32_t m_nDataTypeIndex = 0;
  opcua_item::Text m_text;
  uint32_t m_nHandle = 0;
  uint8_t m_handleRequestPending = 0;
  uint32_t m_nItemType = 0;
  uint32_t m_nReadInterval = 0;
  uint32_t m_nWriteInterval = 0;
  uint8_t m_readOutstanding = 0;
  uint8_t m_writePending = 0;
  uint8_t m_writeImmediately = 0;
  Timeout m_readTimer;
  Timeout m_writeTimer;
  opcua_item::Bytes m_dimensions;  // 8-byte words {u32, u32 length}
  uint32_t m_nDimensionCount = 0;
  uint32_t m_nElementCount = 1;
  uint32_t m_nElementSize = 0;
  uint8_t* m_pIndexBuffer = nullptr;
  uint8_t m_monitoring[24] = {};
  uint32_t m_nLastReadStatus = 0;
  uint32_t m_nLastWriteStatus = 0;
  uint32_t m_nNamespacePosition = 0;
  IOpcUaClientItem* m_pRedirect = nullptr;
  COpcUaNameTable m_registry;
};

// Class-factory creator (every node class id).
MxResult CreateOpcUaNode(const MxGuid& classId, const MxGuid& iid, void** out);
