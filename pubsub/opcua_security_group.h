// COpcUaSecurityGroup: one security group of the PubSub configuration as a runtime
// object under the PubSub device: its SecurityGroupDataType, an image-area list and a
// 16-bit id. It registers with the device as a child of kind 7, under which the
// device keeps it in its security-group map by name.
#pragma once
#include <cstdint>

#include "module/object/mx_component_object.h"
#include "opcua/types/generated/opcua_structures.h"
#include "opcua/types/opcua_types.h"
#include "pubsub/pubsub_interfaces.h"

namespace OpcUaSgPid {
constexpr uint32_t ImageAreas = 0x3000029;
constexpr uint32_t Id = 0x3131001;
constexpr uint32_t Group = 0x3130001;
}  // namespace OpcUaSgPid

class COpcUaSecurityGroup final : public CMxComponentObject, public IOpcUaSecurityGroup, public IOpcUaPubSubBox {
 public:
  COpcUaSecurityGroup();
  ~COpcUaSecurityGroup() override;

  uint32_t AddRef() override { return CMxComponentObject::AddRef(); }
  uint32_t Release() override { return CMxComponentObject::Release(); }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    return CMxComponentObject::QueryInterface(iid, out);
  }

  MxResult GetObjPara(uint32_t paramId, uint32_t* length, void** data, uint32_t context) override;
  MxResult SetObjPara(uint32_t paramId, uint32_t length, const void* data, uint32_t context) override;

  // IOpcUaSecurityGroup: the group's name ("" while it has none).
  const char* GetSecurityGroupName() override;

  // IOpcUaPubSubBox
  MxResult Cycle() override { return MX_OK; }
  void RoutedCommand(uint8_t*) override {}
  uint16_t GetPort() override { return m_nId; }
  uint32_t GetKind() override { return OpcUaPsKind::SecurityGroup; }
  MxResult ReadDiagnostics(uint8_t*) override { return MX_OK; }

  const SecurityGroupDataType& Group() const { return *m_pGroup; }

 protected:
  MxResult QueryInterfaceEx(const MxGuid& iid, void** out) override;
  MxResult OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) override;
  MxResult OnPreopToSafeop(const uint8_t* params, uint32_t paramsSize) override;
  MxResult OnSafeopToPreop() override;
  MxResult OnPreopToInit() override;

 private:
  IMxObject* m_pParent = nullptr;
  IOpcUaPubSubDevice* m_pDevice = nullptr;
  uint8_t* m_pAreaList = nullptr;
  uint32_t m_nAreaEntries = 0;
  uint16_t m_nId = 0;
  SecurityGroupDataType* m_pGroup = nullptr;
  // The name the device keys its map by, fixed while the group is registered.
  char* m_pRegisteredName = nullptr;
};

MxResult CreateOpcUaSecurityGroup(const MxGuid& classId, const MxGuid& iid, void** out);
