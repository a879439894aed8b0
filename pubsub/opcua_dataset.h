// COpcUaDataSet: one dataset of the PubSub configuration as a runtime object under
// the PubSub device: its metadata and either its published source or its subscribed
// targets. Connections find it by name through the device; the subscriber reports
// the dataset's PubSub state and message header values into its first image area.
#pragma once
#include <cstdint>

#include "module/object/mx_component_object.h"
#include "opcua/types/generated/opcua_structures.h"
#include "opcua/types/opcua_types.h"
#include "pubsub/pubsub_interfaces.h"
#include "pubsub/pubsub_tool_interfaces.h"
#include "runtime/pubsub_runtime_if.h"

namespace OpcUaDsPid {
// Parameter ids served by SetObjPara and GetObjPara. Ids from 0x80000000 up are not listed; they
// address image bytes instead.
constexpr uint32_t ImageAreas = 0x3000029;
constexpr uint32_t Name = 0x3130000;
constexpr uint32_t MetaData = 0x3130002;
constexpr uint32_t TargetVariables = 0x3130003;
constexpr uint32_t PublishedData = 0x3130004;
constexpr uint32_t Managed = 0x3130007;
constexpr uint32_t Custom = 0x313000A;
}  // namespace OpcUaDsPid

// Events of SetStateEvent.
namespace OpcUaDsEvent {
constexpr uint32_t Disable = 0;
constexpr uint32_t Pause = 1;
constexpr uint32_t ErrorClear = 2;
constexpr uint32_t ErrorSet = 3;
constexpr uint32_t Operational = 258;
constexpr uint32_t OperationalLost = 259;
}  // namespace OpcUaDsEvent

// AddRef, Release and QueryInterface of all three bases resolve to CMxComponentObject's versions,
// so the object has a single reference count.
class COpcUaDataSet final : public CMxComponentObject, public IOpcUaDataSet, public IOpcUaPubSubObject {
  friend struct DataSetProbe;

 public:
  explicit COpcUaDataSet(const MxGuid& classId);
  ~COpcUaDataSet() override;

  uint32_t AddRef() override { return CMxComponentObject::AddRef(); }
  uint32_t Release() override { return CMxComponentObject::Release(); }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    return CMxComponentObject::QueryInterface(iid, out);
  }

  MxResult GetObjPara(uint32_t paramId, uint32_t* length, void** data, uint32_t context) override;
  MxResult SetObjPara(uint32_t paramId, uint32_t length, const void* data, uint32_t context) override;

  // IOpcUaDataSet
  uint32_t GetFieldCount() override;
  // These getters hand out the owned structures. A successful SetObjPara decode replaces them, so
  // a pointer held by a caller lasts only until then.
  TargetVariablesDataType* GetTargetVariables() override { return m_pTargets; }
  PublishedDataItemsDataType* GetPublishedDataItems() override { return m_pPublished; }
  MxResult GetField(uint32_t index, FieldMetaData** field) override;
  MxResult GetFieldDataType(uint32_t index, OpcUaExtensionObject** description) override;
  DataSetMetaDataType* GetMetaData() override { return m_pMeta; }
  MxResult GetFieldSource(uint32_t index, OpcUaExtensionObject** source) override;
  // Null until a name is stored. Setting Name while registered re-enters the dataset under the new
  // text.
  const char* GetName() override { return m_pNameText; }
  void SetStateEvent(uint32_t event) override;
  uint16_t GetState() override { return m_nState; }
  void SetupHeaderFields(uint32_t mask) override;
  void WriteHeaderFields(uint32_t mask, uint64_t value) override;
  uint32_t GetMajorVersion() override { return m_pMeta->ConfigurationVersion.MajorVersion; }
  uint32_t GetMinorVersion() override { return m_pMeta->ConfigurationVersion.MinorVersion; }
  bool IsCustom() override { return m_bCustom != 0; }

  // IOpcUaPubSubObject
  bool IsProtected() override { return m_bManaged == 0; }
  MxResult StopForUpdate() override { return MX_OK; }
  MxResult EndUpdate(bool) override { return MX_OK; }
  // Every parameter except Managed asks for a restart, whatever its value.
  bool NeedsRestart(uint32_t paramId, const uint8_t*, uint32_t) override { return paramId != OpcUaDsPid::Managed; }
  bool HasChanged(uint32_t paramId, const uint8_t* data, uint32_t length) override;
  void SetUsed(uint32_t mark) override { m_nUsed = mark; }
  uint32_t GetUsed() override { return m_nUsed; }

  // Image area by area id (entry 0 or 1), bounds-checked.
  MxResult GetAreaPointer(uint32_t areaId, uint32_t offset, uint32_t* length, uint8_t** pointer,
                          uint32_t flags);

 protected:
  MxResult QueryInterfaceEx(const MxGuid& iid, void** out) override;
  MxResult OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) override;
  MxResult OnPreopToSafeop(const uint8_t* params, uint32_t paramsSize) override;
  MxResult OnSafeopToOp() override;
  MxResult OnOpToSafeop(uint32_t state, IMxObjectServer* server, const uint8_t* params,
                        uint32_t paramsSize) override;
  MxResult OnSafeopToPreop() override;
  MxResult OnPreopToInit() override;

 private:
  MxResult SetNameText(const char* text, uint32_t length);
  // The metadata's Namespaces from the device's namespace array.
  MxResult FillNamespaces();
  uint32_t AreaEntry(uint32_t entry, uint32_t word) const;
  MxResult ImageAccess(bool write, uint32_t paramId, uint32_t* length, void* data);
  void FreeAreas();

  // Copy of the ImageAreas parameter: m_nAreaEntries entries of 16 bytes each, freed on the way
  // back to Init.
  uint8_t* m_pAreaList = nullptr;
  uint32_t m_nAreaEntries = 0;
  // The parent's process image, held only while areas come from it.
  IMxProcessImage* m_pImage = nullptr;
  // Areas for the first two list entries, indexed like those entries. Area 0 carries the state and
  // the header fields.
  uint8_t* m_pArea[2] = {};
  // Taken in OnInitToPreop and released in OnPreopToInit.
  IMxObject* m_pParent = nullptr;
  // Non-null only while registered with the device; null means there is nothing to unregister.
  IOpcUaPubSubDevice* m_pDevice = nullptr;
  char* m_pNameText = nullptr;
  uint8_t m_bManaged = 0;
  // Derived by SetStateEvent from the four flags below.
  uint16_t m_nState = OpcUaPsState::Disabled;
  uint8_t m_bOperational = 0, m_bError = 0, m_bDisabled = 0, m_bPaused = 0;
  // These point into area 0; SetupHeaderFields places them, and they are cleared whenever the
  // areas go away.
  uint8_t* m_pTimestamp = nullptr;
  uint8_t* m_pPicoseconds = nullptr;
  uint8_t* m_pSequence = nullptr;
  uint8_t* m_pStatus = nullptr;
  // Starts at 1 and is otherwise only what SetUsed stores.
  uint32_t m_nUsed = 1;
  // Nonzero when the published list was null or empty at Init to Preop.
  uint8_t m_bNoPublishedData = 0;
  uint8_t m_bCustom = 0;
  DataSetMetaDataType* m_pMeta = nullptr;
  TargetVariablesDataType* m_pTargets = nullptr;
  PublishedDataItemsDataType* m_pPublished = nullptr;
  CPsToolInterfaces m_tools{this, 0};
};

MxResult CreateOpcUaDataSet(const MxGuid& classId, const MxGuid& iid, void** out);
