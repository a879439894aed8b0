// Namespace providers: what a dataset field of one OPC UA namespace is in the runtime.
// COpcUaProvider forwards its namespace to a symbol server object given by object id
// (answers come asynchronously through the connection's symbol-information sink);
// COpcUaLnkProvider answers field requests at once from the symbol information of a
// symbol server, registered with the device as a child of its own.
#pragma once
#include <cstdint>

#include "module/messaging/lnk_watch_server_module.h"
#include "module/base/timeout.h"
#include "module/object/mx_component_object.h"
#include "pubsub/lnk_field_requests.h"
#include "pubsub/pubsub_interfaces.h"
#include "pubsub/symbol_type_desc.h"
#include "pubsub/type_lookup.h"
#include "pubsub/uadp_settings.h"

namespace OpcUaProvPid {
constexpr uint32_t NamespaceIndex = 0x3130000;
constexpr uint32_t NamespaceText = 0x3130001;
constexpr uint32_t ProviderText = 0x3130002;
constexpr uint32_t Target = 0x3130005;
constexpr uint32_t Address = 0x3130006;
constexpr uint32_t Port = 0x3130007;
constexpr uint32_t FlagA = 0x3130008;
constexpr uint32_t FlagB = 0x3130009;
}  // namespace OpcUaProvPid

// Field information of a provider that answers itself ({03130009}).
struct IOpcUaFieldInfo : IMxBase {
  // Resolves the field's node into desc; *result takes the outcome (the call's own
  // result says whether the request was taken).
  virtual MxResult RequestFieldInfo(MxResult* result, uint32_t fieldIndex, const OpcUaNodeId* node,
                                    OpcUaFieldTypeDesc* desc, uint32_t flag) = 0;
  virtual MxResult RebuildRequests(uint8_t* block, uint32_t flag) = 0;
  // The location of a symbol handle given out by RequestFieldInfo: index group in the
  // upper and index offset in the lower 32 bits; 0x9811070C when unknown.
  virtual MxResult LookupFieldInfo(uint64_t key, uint64_t* record) = 0;
};

// The symbol name of a String NodeId (copied, NUL-terminated, at most
// kLnkMaxSymbolName bytes); false for other identifiers or names too long.
bool OpcUaNodeSymbolName(const OpcUaNodeId* node, char* buffer, uint32_t size);

class COpcUaProvider : public CMxComponentObject, public IOpcUaProvider, public ILnkTypeLookup {
 public:
  explicit COpcUaProvider(const MxGuid& classId);
  ~COpcUaProvider() override;

  uint32_t AddRef() override { return CMxComponentObject::AddRef(); }
  uint32_t Release() override { return CMxComponentObject::Release(); }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    return CMxComponentObject::QueryInterface(iid, out);
  }

  MxResult GetObjPara(uint32_t paramId, uint32_t* length, void** data, uint32_t context) override;
  MxResult SetObjPara(uint32_t paramId, uint32_t length, const void* data, uint32_t context) override;

  // IOpcUaProvider (fieldNode: an OpcUaNodeId with a String identifier)
  uint16_t GetNamespaceIndex() override { return m_nNamespace; }
  MxResult GetTypeDesc(const void* fieldNode, OpcUaFieldTypeDesc* desc) override;
  MxResult ReleaseSymbolHandle(uint32_t handle, uint32_t a, uint32_t b) override;
  uint32_t GetServerId() override { return m_nTarget; }
  uint32_t GetSymbolOwner(const void* symbolNode) override;
  uint8_t GetFirstFlag() override { return m_bFlagA; }
  uint8_t GetSecondFlag() override { return m_bFlagB; }
  MxResult EnterName(const char* name, uint64_t** entry) override;
  MxResult RemoveName(const char* name) override;
  MxResult FindName(const char* name, uint64_t* value) override;

  // ILnkTypeLookup: data types of the target symbol server.
  MxResult FindType(const char* name, LnkTypeInfo* info) override;

  // Gets the target symbol server when it is not held yet.
  MxResult ResolveTarget();

 protected:
  MxResult QueryInterfaceEx(const MxGuid& iid, void** out) override;
  MxResult OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) override;
  MxResult OnPreopToSafeop(const uint8_t* params, uint32_t paramsSize) override;
  MxResult OnSafeopToPreop() override;
  MxResult OnPreopToInit() override;

  // The symbol server this object reads (the base: the forwarding target).
  virtual IMxSymbolServer* SymbolServer() { return m_pTarget; }
  void ReleaseTarget();
  IOpcUaPubSubDevice* Device() const { return m_pDevice; }
  // The routing address of parameters 0x3130006 (net id) and 0x3130007 (port).
  HopAddr RequestAddress() const;

  uint32_t m_nTarget = 0;  // forwarding target (COpcUaLnkProvider keeps its own)

 private:
  struct NameNode;
  MxResult SetText(char** text, const void* data, uint32_t length);
  void FreeNames();

  uint16_t m_nNamespace = 0xFFFF;
  char* m_pNamespaceText = nullptr;
  char* m_pProviderText = nullptr;
  uint8_t m_bFlagA = 0, m_bFlagB = 0;
  uint8_t m_bRegistered = 0;
  IOpcUaPubSubDevice* m_pDevice = nullptr;
  IMxSymbolServer* m_pTarget = nullptr;
  uint32_t m_address = 0;
  uint16_t m_addressWord = 0;
  uint16_t m_nPort = 0;
  NameNode* m_pNames = nullptr;
  uint32_t m_nNames = 0;
};

class COpcUaLnkProvider final : public COpcUaProvider,
                                public CLnkWatchServerModule,
                                public IOpcUaFieldInfo,
                                public IOpcUaPubSubBox {
 public:
  COpcUaLnkProvider();
  ~COpcUaLnkProvider() override;

  uint32_t AddRef() override { return CMxComponentObject::AddRef(); }
  uint32_t Release() override { return CMxComponentObject::Release(); }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    return CMxComponentObject::QueryInterface(iid, out);
  }

  MxResult GetObjPara(uint32_t paramId, uint32_t* length, void** data, uint32_t context) override;
  MxResult SetObjPara(uint32_t paramId, uint32_t length, const void* data, uint32_t context) override;

  // IOpcUaProvider: answers through IOpcUaFieldInfo instead.
  MxResult GetTypeDesc(const void*, OpcUaFieldTypeDesc*) override {
    return MxModuleError(LnkErr::NotSupported);
  }
  MxResult ReleaseSymbolHandle(uint32_t handle, uint32_t a, uint32_t b) override;
  uint32_t GetServerId() override { return 0; }

  // IOpcUaFieldInfo
  MxResult RequestFieldInfo(MxResult* result, uint32_t fieldIndex, const OpcUaNodeId* node,
                            OpcUaFieldTypeDesc* desc, uint32_t flag) override;
  // Rebuilds the request blocks; block (12 bytes, may be null) takes the read block
  // length, the read answer length and the write block length.
  MxResult RebuildRequests(uint8_t* block, uint32_t flag) override;
  MxResult LookupFieldInfo(uint64_t key, uint64_t* record) override;

  // IOpcUaPubSubBox: the cycle sends the batched field requests.
  MxResult Cycle() override;
  void RoutedCommand(uint8_t* block) override;
  uint16_t GetPort() override { return m_nBoxId; }
  uint32_t GetKind() override { return OpcUaPsKind::Provider; }
  MxResult ReadDiagnostics(uint8_t*) override { return MX_OK; }

  const char* LogSourceName() const override { return "OpcUaPubSub"; }

  // The answer of the batched read (invoke id 1) fills the queued fields' data; an
  // answer that cannot is refused in the log.
  void LnkReadWriteCon(const HopAddr& source, uint32_t invokeId, uint32_t result, uint32_t length,
                       const uint8_t* data) override;
  // Sends the data of the written fields (invoke id 2, index offset 0x341).
  MxResult WriteRequests();

 protected:
  MxResult QueryInterfaceEx(const MxGuid& iid, void** out) override;
  MxResult OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) override;
  MxResult OnPreopToSafeop(const uint8_t* params, uint32_t paramsSize) override;
  MxResult OnSafeopToPreop() override;
  MxResult OnPreopToInit() override;
  IMxSymbolServer* SymbolServer() override { return m_pServer; }

 private:
  uint32_t m_nOwnTarget = 0;
  IMxSymbolServer* m_pServer = nullptr;
  // Queues a resolved field for the batched requests (a routing address is set).
  MxResult QueueFieldRequest(uint32_t fieldIndex, const char* name, const OpcUaFieldTypeDesc* desc,
                             uint32_t flag);

  uint16_t m_nBoxId = 0;
  uint8_t m_bBoxRegistered = 0;
  CLnkFieldRequestQueue m_fieldRequests;
  Timeout m_sendTimer{};
  UadpRepeatedLog m_answerLines;
  uint32_t m_nAnswersRefused = 0;
};

MxResult CreateOpcUaProviderObject(const MxGuid& classId, const MxGuid& iid, void** out);
MxResult CreateOpcUaLnkProviderObject(const MxGuid& classId, const MxGuid& iid, void** out);
// The class factory's creators.
MxResult CreateOpcUaProvider(const MxGuid& classId, const MxGuid& iid, void** out);
MxResult CreateOpcUaLnkProvider(const MxGuid& classId, const MxGuid& iid, void** out);
