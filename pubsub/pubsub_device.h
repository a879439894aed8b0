// COpcUaPubSubDevice: the I/O device of OPC UA PubSub. It owns what the PubSub
// objects of one device share (UDP endpoint and MQTT client objects, image areas,
// the configuration and the registries of its children), drives its children from
// its cycle, fans received datagrams and MQTT messages out to the subscribers, routes
// device-messaging commands for its children's ports and applies configurations.
#pragma once
#include <atomic>
#include <cstdint>

#include "module/base/hash_map.h"
#include "module/base/ptr_ring_queue.h"
#include "module/base/timeout.h"
#include "module/object/mx_device_object.h"
#include "opcua/types/generated/opcua_structures.h"
#include "opcua/types/opcua_types.h"
#include "pubsub/pubsub_interfaces.h"
#include "pubsub/pubsub_tool_interfaces.h"
#include "pubsub/pubsub_transport_view.h"
#include "pubsub/uadp_settings.h"
#include "runtime/pubsub_runtime_if.h"

namespace OpcUaPsPid {
constexpr uint32_t NetId = 0x3000028;
constexpr uint32_t ImageSizes = 0x300002A;
constexpr uint32_t IoCaller = 0x3002010;
constexpr uint32_t ImageObject = 0x3002030;
constexpr uint32_t TaskObject = 0x3002040;
constexpr uint32_t Adapter = 0x3002050;
constexpr uint32_t RuntimeValue60 = 0x3002060;
constexpr uint32_t Mode = 0x3002110;
constexpr uint32_t RuntimeValue111 = 0x3002111;
constexpr uint32_t RuntimeValue112 = 0x3002112;
constexpr uint32_t OwnNamespaceIndex = 0x3130001;
constexpr uint32_t ProviderList = 0x3130005;
constexpr uint32_t ImageBase = 0x80000000u;
}  // namespace OpcUaPsPid

// The device's own PubSub parameters, under the names tools and projects use.
constexpr uint32_t PID_PubSubMaxMessageSize = 0x3130007;
constexpr uint32_t PID_PubSubUdpPort = 0x3130008;
constexpr uint32_t PID_PubSubAcceptConfiguration = 0x313000A;
constexpr uint32_t PID_PubSubCreateMqttClient = 0x313000B;
constexpr uint32_t PID_PubSubNamespaceArray = 0x313000C;
constexpr uint32_t PID_PubSubConfiguration = 0x313000D;

// Index groups of the device's own requests.
namespace OpcUaPsGroup {
constexpr uint32_t Diagnostics = 0x80000000u;
constexpr uint32_t LogText = 0x80000001u;
constexpr uint32_t ConnectionDiagnostics = 0x80000002u;
constexpr uint32_t ProviderDiagnostics = 0x80000003u;
constexpr uint32_t Publishers = 0x80000004u;
constexpr uint32_t Subscribers = 0x80000005u;
constexpr uint32_t DataSets = 0x80000006u;
constexpr uint32_t ProviderList = 0x80000007u;
constexpr uint32_t IpAddress = 0x80000008u;
constexpr uint32_t CallerValue = 0x80000009u;
constexpr uint32_t MqttSubscribe = 0x8000000Au;
constexpr uint32_t MqttUnsubscribe = 0x8000000Bu;
constexpr uint32_t Configuration = 0x8000000Du;
constexpr uint32_t OnlineNoop = 0x80010000u;
constexpr uint32_t CreateOrUpdate = 0x80010001u;
constexpr uint32_t CreatePublisher = 0x80010002u;
constexpr uint32_t CreateSubscriber = 0x80010003u;
constexpr uint32_t AddProvider = 0x80010004u;
constexpr uint32_t SecurityKeys = 0x80010005u;
constexpr uint32_t PrepareApply = 0x80010006u;
constexpr uint32_t FinishApply = 0x80010007u;
}  // namespace OpcUaPsGroup

constexpr uint32_t kPubSubSyncBlockSize = 80;
constexpr uint32_t kPubSubCommandQueueSize = 1000;
constexpr uint32_t kPubSubMqttStoreSize = 100;
constexpr uint32_t kPubSubPendingCreations = 10;
// Error number with which a command is answered when the command queue is full.
constexpr uint32_t kPubSubQueueFullError = 25;
// Result of an apply whose answer comes later.
constexpr MxResult kPubSubPending = MxResult::FromWord(0x203u);

const char* MqttErrorToString(int32_t error);

// One creation record of a configuration load and what it creates (0 to 3 a dataset
// of that kind, 10 a publisher, 11 a subscriber).
struct PsPlanItem {
  uint8_t* record;
  uint32_t length;
  uint8_t target;
};

class COpcUaPubSubDevice final : public CMxDeviceObject,
                                 public IOpcUaPubSubDevice,
                                 public IOpcUaProvider,
                                 public IMxCyclicCallback,
                                 public IMxIoCallback,
                                 public IMxNetworkTaskCallback,
                                 public IMxUdpReceiveCallback,
                                 public IMqttClientCallback,
                                 public IMxDeferredCallback,
                                 public IMxProcessImage {
 public:
  COpcUaPubSubDevice();
  ~COpcUaPubSubDevice() override;

  // IMxBase (one overrider for every interface)
  uint32_t AddRef() override { return CMxComponentObject::AddRef(); }
  uint32_t Release() override { return CMxComponentObject::Release(); }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    return CMxComponentObject::QueryInterface(iid, out);
  }

  // IMxObject
  MxResult SetObjState(uint32_t state, IMxObjectServer* server, const uint8_t* params,
                       uint32_t paramsSize) override;
  MxResult GetObjPara(uint32_t paramId, uint32_t* length, void** data, uint32_t context) override;
  MxResult SetObjPara(uint32_t paramId, uint32_t length, const void* data, uint32_t context) override;

  // IOpcUaPubSubDevice
  MxResult NextFreePort(uint16_t* port) override;
  MxResult RegisterChild(uint16_t port, IOpcUaPubSubBox* child) override;
  MxResult UnregisterChild(uint16_t port, IOpcUaPubSubBox* child) override;
  MxResult RegisterDataSet(IOpcUaDataSet* dataSet) override;
  MxResult UnregisterDataSet(IOpcUaDataSet* dataSet) override;
  MxResult RegisterProvider(IOpcUaProvider* provider) override;
  MxResult UnregisterProvider(uint16_t namespaceIndex) override;
  IOpcUaProvider* GetProvider(uint16_t namespaceIndex) override;
  IOpcUaDataSet* GetDataSet(const char* name) override;
  void Log(uint32_t level, IMxObject* caller, const char* format, ...) override
      __attribute__((format(printf, 4, 5)));
  void GetTime(int64_t* time, uint16_t* milliseconds) override;
  bool IsTransportReady(uint32_t messageKind) override;
  MxResult GetSyncBlock(const uint8_t** block) override;
  IOpcUaSecurityGroup* GetSecurityGroup(const char* name) override;
  MxResult GetNamespaceArray(IOpcUaNamespaceVisitor* visitor) override;
  uint16_t GetPort() override { return Port().GetPort(); }
  MxResult GetNetId(uint8_t netId[6]) override;

  // IOpcUaProvider (the device for its own namespace index)
  uint16_t GetNamespaceIndex() override { return m_nOwnNsIndex; }
  MxResult GetTypeDesc(const void* fieldNode, OpcUaFieldTypeDesc* desc) override;
  MxResult ReleaseSymbolHandle(uint32_t handle, uint32_t a, uint32_t b) override;
  uint32_t GetServerId() override { return m_pAuxObject != nullptr ? m_nImageOid + 2 : 0; }
  uint32_t GetSymbolOwner(const void*) override { return IoCallerOid(); }
  uint8_t GetFirstFlag() override { return 0; }
  uint8_t GetSecondFlag() override { return 0; }
  MxResult EnterName(const char* name, uint64_t** entry) override;
  MxResult RemoveName(const char* name) override;
  MxResult FindName(const char* name, uint64_t* value) override;

  // Cyclic and I/O callbacks
  MxResult Cycle(void* taskContext) override;
  MxResult InputUpdate(void* taskContext) override;
  MxResult OutputUpdate(void* taskContext) override;
  // Network task
  MxResult Framework() override { return MX_OK; }
  MxResult LinkState(uint32_t state) override;
  // UDP reception: the first subscriber that takes the datagram ends the walk.
  MxResult OnUdpEvent(uint32_t, uint16_t) override { return MX_OK; }
  MxResult OnUdpReceive(uint32_t destinationIp, uint16_t destinationPort, const uint8_t* data,
                        uint32_t length, uint32_t sourceIp, uint16_t sourcePort) override;
  // MQTT client callbacks
  MxResult OnMessage(const char* topic, const uint8_t* payload, uint32_t length, uint32_t qos,
                     uint32_t retain) override;
  MxResult OnSubscribed(int32_t) override { return MX_OK; }
  MxResult OnPublished(int32_t) override { return MX_OK; }
  MxResult OnConnectionState(uint32_t connected, int32_t errorNumber) override;
  // Deferred call: the deletion step.
  MxResult Run(uint32_t argument) override;

  // Process-image access of the children: forwarded to the device's image object.
  MxResult AllocArea(uint32_t size, uint32_t word, uint32_t areaId, uint8_t** area) override;
  MxResult FreeArea(uint8_t* area) override;
  MxResult GetAreaSize(uint8_t* area, uint32_t* size) override;

  // Device messaging
  void OnHopCommand(uint8_t* block) override;
  void LnkReadInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                  uint32_t length) override;
  void LnkWriteInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset, uint32_t length,
                   const uint8_t* data) override;
  void LnkReadWriteInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                       uint32_t readLength, uint32_t writeLength, const uint8_t* data) override;
  void LnkReadCon(const HopAddr& source, uint32_t invokeId, uint32_t result, uint32_t length,
                  const uint8_t* data) override;
  void LnkWriteCon(const HopAddr& source, uint32_t invokeId, uint32_t result) override;
  const char* LogSourceName() const override { return "OpcUaPubSub"; }

  // Configuration (see pubsub_configuration.cpp)
  MxResult LoadConfiguration(uint32_t invokeId, const HopAddr& requester, const uint8_t* data,
                             uint32_t length);
  MxResult PrepareApply();
  MxResult FinishApply(const HopAddr& requester, uint32_t invokeId);
  void ReleaseLoad();
  MxResult CreateOrUpdateObject(uint8_t* record, uint32_t length, uint32_t kind, uint32_t invokeId,
                                const HopAddr& requester);
  MxResult CreateConnection(uint8_t* record, uint32_t length, bool publisher, uint32_t invokeId,
                            const HopAddr& requester);
  // Online update of an existing child from its creation record.
  MxResult UpdateParameters(IOpcUaPubSubObject* child, const uint8_t* record, uint32_t length);

  // Image areas by index (0 input, 1 output; combined mode: 0 input, 1 whole input,
  // 2 output), bounds-checked.
  MxResult GetAreaPointer(uint32_t area, uint32_t offset, uint32_t* length, uint8_t** pointer,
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
  friend class PubSubConfigApplier;
  friend struct PubSubDeviceProbe;  // the tests' view of the state (tests/support/)
  struct PendingCreation;
  uint32_t ChildCount() const { return m_pChildren != nullptr ? m_pChildren->Count() : 0; }

  // ---- containers and children
  MxResult CreateContainers();
  void DestroyContainers();
  // The outputs tell what was found: *exists, the object id (0 when it cannot be read) and
  // the update interface (null when the object has none).
  void FindChildByName(const char* name, IOpcUaPubSubObject** object, uint32_t* objectId, bool* exists);

  // ---- transports
  MxResult CreateUdpEndpoint();
  MxResult CreateMqttClient();
  MxResult NameMqttClient();
  void SetMqttClientState(uint32_t state);
  void SetUdpState(uint32_t state);
  void OpenDeviceUdpPort();
  void CycleMqtt();
  void StartMqttStore();
  void FreeMqttStore();
  void SetStatusBit(uint16_t bit, bool on);
  void ImageUpdateFailed(const char* which, MxResult result);

  // ---- state helpers
  MxResult WaitSyncAnswer();
  MxResult CreateProvider(const uint8_t* entry);
  MxResult CreateProviders();
  MxResult SetProvidersState(uint32_t state);
  MxResult ReadImageOwnerValue(uint8_t value[4]);
  MxResult AllocImages();
  void FreeImages();
  void ReleaseOpResources();
  uint32_t IoCallerOid() const { return m_nIoCallerOid != 0 ? m_nIoCallerOid : kMxDefaultTaskOid; }
  void SendTaskRequest(bool write, uint32_t paramId, uint32_t invokeId, uint32_t length);
  HopAddr LocalAddress(uint16_t port) const;

  // ---- requests and routing
  void RouteCommand(uint8_t* block);
  void CycleCommands();
  MxResult DistributeSecurityKeys(const uint8_t* data, uint32_t length);
  LnkError HandlePort1(uint8_t* block);
  // Sends a read answer; one that cannot be sent leaves the requester to its time-out.
  void AnswerRead(const HopAddr& source, uint32_t invokeId, uint32_t result, uint32_t length, const void* data);
  void ReadChildRecords(const HopAddr& source, uint32_t invokeId, uint32_t kind, uint32_t recordSize);
  void ReadObjectIds(const HopAddr& source, uint32_t invokeId, uint32_t kind, uint32_t length);
  void ReadConfiguration(const HopAddr& source, uint32_t invokeId, uint32_t length);
  void ReadMqttStore(const HopAddr& source, uint32_t invokeId, uint32_t length);
  uint32_t AddProviderOnline(const uint8_t* data, uint32_t length);
  MxResult ImageAccess(bool write, uint32_t paramId, uint32_t* length, void* data);

  // ---- configuration
  MxResult MapNamespaces(const OpcUaArray<OpcUaString>& namespaces);
  MxResult ApplyConfiguration(UABinaryFileDataType* file, PubSubConfigurationDataType& config,
                              uint32_t invokeId, const HopAddr& requester);
  MxResult CreateOrUpdateClass(const MxGuid& classId, uint8_t* record, uint32_t length,
                               uint32_t invokeId, const HopAddr& requester);
  MxResult StartCreation(PendingCreation* entry);
  void CompleteLoad();
  void ContinueLoad();
  void FreePlan();
  void MarkAllUsed();
  void EndCreation(PendingCreation* entry, uint32_t result);
  MxResult DeleteUnusedObjects(uint32_t state);
  void AbortLoad(MxResult result);

  // ---- members
  IMxSystemServices* m_pSysServices = nullptr;
  IMxRouter* m_pRouter = nullptr;
  std::atomic<uint32_t> m_nOpUses{0};

  uint32_t m_nImageOid = 0;
  IMxProcessImage* m_pImage = nullptr;
  IMxProcessImageIo* m_pImageIo = nullptr;
  IMxBase* m_pAuxObject = nullptr;
  uint8_t* m_pInput = nullptr;
  uint8_t* m_pOutput = nullptr;
  uint8_t* m_pImageSizes = nullptr;
  uint32_t m_nImageSizes = 0;

  uint32_t m_nIoCallerOid = 0;
  uint32_t m_nCyclicCallerOid = kMxDefaultTaskOid;
  MxCallbackRegistration m_ioReg;
  MxCallbackRegistration m_cycReg;
  uint8_t m_bIoNotRegistered = 0;
  uint8_t m_bChildCycle = 0;

  uint32_t m_nTaskOid = 0;
  IMxNetworkTask* m_pNetTask = nullptr;
  uint32_t m_nNetTaskCookie = 0;

  uint32_t m_nMode = 2;
  uint8_t m_bCombined = 0;
  uint8_t m_netId[6] = {};
  uint16_t m_nNetIdWord = 0;

  IMxObject* m_pUdpObject = nullptr;
  IMxUdpEndpoint* m_pUdpPort = nullptr;
  IMxUdpPort* m_pUdpPoll = nullptr;
  uint8_t m_bUdpPortOpen = 0;
  uint16_t m_nUdpPort = 4840;
  uint32_t m_nMaxMessageSize = 1472;
  uint8_t m_adapter[16] = {};

  HashMapU32* m_pChildren = nullptr;
  HashMap* m_pDataSets = nullptr;
  HashMap* m_pSecurityGroups = nullptr;
  PtrRingQueue* m_pCommands = nullptr;
  HashMapU32* m_pProviders = nullptr;
  HashMapU32* m_pPending = nullptr;
  HashMap* m_pNames = nullptr;

  uint32_t m_nDroppedCommands = 0;
  uint32_t m_nFailedImageUpdates = 0;  // input and output updates the image object refused
  UadpRepeatedLog m_imageUpdateLines;
  uint32_t m_nNextCreation = 0x100;

  uint16_t m_n3002111 = 58;
  uint32_t m_n3002112 = 0;
  uint32_t m_n3002060 = 0;
  uint16_t m_nOwnNsIndex = 1;
  uint8_t* m_pProviderList = nullptr;
  uint32_t m_nProviderList = 0;

  uint8_t* m_pStatus = nullptr;
  uint16_t m_nStatusShadow = 0;

  uint8_t m_bAcceptConfig = 0;
  uint8_t m_bLoading = 0;
  uint8_t m_bHeartBeatCreated = 0;
  OpcUaArray<OpcUaString> m_namespaces;
  UABinaryFileDataType* m_pConfig = nullptr;
  UABinaryFileDataType* m_pLoading = nullptr;
  uint16_t* m_pNsTable = nullptr;
  uint32_t m_nNsTable = 0;
  HopAddr m_loadRequester{};
  uint32_t m_nLoadInvokeId = 0;
  // Objects created by the running load: deleted again when the load fails.
  uint32_t* m_pLoadCreated = nullptr;
  uint32_t m_nLoadCreated = 0;
  uint32_t m_nLoadCreatedCap = 0;
  MxResult m_loadFailure = MX_OK;
  PsPlanItem* m_pPlan = nullptr;
  uint32_t m_nPlan = 0;
  uint32_t m_nPlanNext = 0;

  uint32_t* m_pDeleteIds = nullptr;
  uint32_t m_nDeleteCount = 0;
  uint32_t m_nDeleteInvokeId = 0;
  HopAddr m_deleteRequester{};
  uint32_t m_nDeleteState = 0;

  uint8_t m_bMqttWanted = 0;
  IMxObject* m_pMqttObject = nullptr;
  IMqttClient* m_pMqtt = nullptr;
  uint8_t m_bConnectEnable = 0;
  uint8_t m_bMqttConnected = 0;
  int32_t m_nMqttError = 0;
  Timeout m_mqttRetry{};
  PtrRingQueue* m_pMqttStore = nullptr;
  // Guards the store's existence: messages arrive in the MQTT client's context.
  CMxSpinLock m_storeLock;

  uint8_t m_syncBlock[kPubSubSyncBlockSize] = {};
  uint8_t m_diagBlock[32] = {};
  uint64_t m_nDiagWord = 0;
  // Parameter access, the enumeration of the transport-kind id and the identity.
  CPsToolInterfaces m_tools{this, 0x3130001};
};

MxResult CreateOpcUaPubSubDevice(const MxGuid& classId, const MxGuid& iid, void** out);
