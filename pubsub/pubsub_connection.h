// COpcUaPubSubConnection: what the publisher and the subscriber of one PubSub
// connection share: the connection's configuration and parameters, the object
// states, the I/O callback with a task, the start-up machine that runs in the
// device's cycle up to "Now operational.", the datasets with their fields resolved
// through the namespace providers and their images, the transport (UDP endpoint or
// MQTT client) and the embedded security provider with its key sets.
#pragma once
#include <atomic>
#include <cstdint>

#include "module/base/hash_map.h"
#include "module/base/mx_alloc.h"
#include "module/base/mx_spin_lock.h"
#include "module/base/timeout.h"
#include "module/messaging/lnk_watch_server_module.h"
#include "module/object/mx_component_object.h"
#include "opcua/types/generated/opcua_structures.h"
#include "pubsub/pubsub_interfaces.h"
#include "pubsub/pubsub_tool_interfaces.h"
#include "pubsub/pubsub_transport_view.h"
#include "pubsub/type_descriptor.h"
#include "pubsub/uadp_settings.h"
#include "runtime/mx_symbol_server.h"
#include "runtime/pubsub_runtime_if.h"
#include "security/mx_tls_security.h"

namespace OpcUaConnPid {
constexpr uint32_t BoxId = 0x3131001;
constexpr uint32_t IoTask = 0x3002010;
constexpr uint32_t CycleTime = 0x3130006;
constexpr uint32_t Managed = 0x3130007;
constexpr uint32_t ImageAreas = 0x3000029;
constexpr uint32_t Buffer10 = 0x3130010;
constexpr uint32_t Buffer11 = 0x3130011;
constexpr uint32_t Buffer12 = 0x3130012;
constexpr uint32_t StaticKeys = 0x3130013;
constexpr uint32_t SecuritySettings = 0x3130014;
constexpr uint32_t OwnMqttClient = 0x3130015;
constexpr uint32_t Connection = 0x3130016;
constexpr uint32_t TransportKind = 0x3130001;
constexpr uint32_t SendInterface = 0x3130025;  // publisher
constexpr uint32_t ReaderGroupMessage = 0x3130017;  // subscriber
}  // namespace OpcUaConnPid

// Transport kinds (parameter 0x3130001).
constexpr uint32_t kPsTransportUdp = 0;
constexpr uint32_t kPsTransportMqttUadp = 1;
constexpr uint32_t kPsTransportMqttJson = 2;
// The transport a PubSub transport profile URI names (UDP for any other); a
// connection whose kind was not set as a parameter takes it from its profile.
uint32_t PsTransportOfProfile(const OpcUaString& uri);

// Start-up states.
namespace PsStartup {
constexpr uint32_t Wait = 0, Prepare = 1, DataSets = 2, Resolving = 3, ResolvingFailed = 4, Resolved = 5,
                   Images = 6, Operational = 7, MqttConnect = 8, MqttWait = 9, Running = 10, Lost = 11,
                   Error = 12, Reconfigure = 13, WaitServers = 14, Stopped = 15;
}

// The static key set of key mode 2 carries this token id (what peers are configured with).
constexpr uint32_t kPsStaticTokenId = 0xCFDA784Fu;
constexpr uint32_t kPsSecuritySettingsSize = 224;
constexpr uint32_t kPsMaxPendingServers = 20;
// The connection's maps: nodes per block of the provider map, buckets of every map.
constexpr uint32_t kPsProviderNodes = 20;
constexpr uint32_t kPsMapBuckets = 97;
// Topic and queue names longer than this are refused.
constexpr uint32_t kPsMaxTopicLength = 1024;

// "scheme://host:port": host and port of an address URL. Results: 0; 0x9811070B for
// a URL without "://", without ":" after the host, or with a port that is not a
// number of 1 to 65535 (a longer port is refused, not wrapped); hostSize bytes for
// the host with its NUL.
MxResult SplitUrl(const char* url, uint32_t length, char* host, uint32_t hostSize, uint16_t* port);
// A configured name as a C text in size bytes: false for a null or empty name, one too
// long for the buffer, or one with a NUL inside.
bool PsNameText(const OpcUaString& name, char* buffer, uint32_t size);
// IPv4 text ("localhost" for 127.0.0.1) to the address, first part in the top byte.
uint32_t ParseIPv4(const char* text);
// Cycles of an interval in ms at a cycle time in ns: rounded half away from zero, at
// least 1; a cycle time below 1 ms counts as 1 ms (never a division by zero).
uint32_t PsIntervalCycles(double intervalMs, uint64_t cycleTimeNs);

// Places of the network-message header outputs in a subscriber's status image, laid
// out from a NetworkMessageContentMask (-1: no such output).
struct PsHeaderPlaces {
  int32_t timestamp = -1;       // UInt64
  int32_t picoSeconds = -1;     // UInt16
  int32_t sequenceNumber = -1;  // UInt16
};
PsHeaderPlaces PsLayoutHeaderOutputs(uint32_t networkMessageContentMask);
// The header layout whose network messages carry no payload header (fixed layout).
constexpr char kPsFixedHeaderLayoutUri[] = "http://opcfoundation.org/UA/PubSub-Layouts/UADP-Periodic-Fixed";

// A symbol of another task registered for a field: served by the task's relay
// object or, when the task is the connection's own I/O task, by the symbol server
// itself. The NUL-terminated name follows the record.
struct PsDynSymbolRecord {
  uint32_t id;               // the field's symbol handle once bound (0: none)
  IMxSymbolBinding* server;  // the interface that serves it (referenced)
  uint8_t flags;             // kPsDynWritten, kPsDynKeepInOp, kPsDynDirect
  uint16_t size;             // the low 16 bits of the field's byte size
  uint32_t serverId;         // the symbol server's object id
  const char* name;
  char text[1];
};
constexpr uint8_t kPsDynWritten = 0x1;   // the connection writes the symbol (subscriber)
constexpr uint8_t kPsDynKeepInOp = 0x2;  // kept while the connection is in OP
constexpr uint8_t kPsDynDirect = 0x4;    // served by the symbol server directly

// One field of a dataset: its type descriptor, its provider and its place in the
// connection's task image.
struct PsFieldRecord {
  OpcUaFieldTypeDesc desc;
  IOpcUaProvider* provider = nullptr;
  uint32_t serverId = 0;
  uint8_t resolved = 0;
  uint8_t bound = 0;
  uint32_t indexGroup = 0;
  uint32_t imageOffset = 0;  // in the connection's task image
  uint32_t datasetOffset = 0;  // in the dataset images
  PsDynSymbolRecord* dynSymbol = nullptr;  // a symbol of another task (owned by the registry)
  uint8_t relayEnabled = 0;  // the relay object copies its value
};

// One dataset in use.
struct PsDataSetRecord {
  IOpcUaDataSet* dataSet = nullptr;
  uint32_t objectId = 0;
  PsFieldRecord* fields = nullptr;
  uint32_t fieldCount = 0;
  uint8_t* imageA = nullptr;  // the values the messages carry
  uint8_t* imageB = nullptr;
  uint32_t imageSize = 0;
  UadpField* uadpFields = nullptr;
  UadpDataSetState state;
  uint32_t index = 0;
  uint32_t configIndex = 0;  // writer or reader index in configuration order
};

// Key data length of the PubSub policy of a key length mode (0 AES-128, 1 AES-256 CTR).
uint32_t PubSubKeyDataLength(uint32_t mode);

class COpcUaPubSubConnection : public CMxComponentObject,
                               public CLnkWatchServerModule,
                               public IOpcUaPubSubBox,
                               public IOpcUaPubSubConnection,
                               public IOpcUaPubSubObject,
                               public IMxIoCallback,
                               public IMxSymbolInfoSink,
                               public IMqttClientCallback {
 public:
  explicit COpcUaPubSubConnection(const MxGuid& classId);
  ~COpcUaPubSubConnection() override;

  uint32_t AddRef() override { return CMxComponentObject::AddRef(); }
  uint32_t Release() override { return CMxComponentObject::Release(); }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    return CMxComponentObject::QueryInterface(iid, out);
  }

  MxResult SetObjPara(uint32_t paramId, uint32_t length, const void* data, uint32_t context) override;
  MxResult GetObjPara(uint32_t paramId, uint32_t* length, void** data, uint32_t context) override;

  // IOpcUaPubSubBox
  MxResult Cycle() override;
  void RoutedCommand(uint8_t* block) override;
  uint16_t GetPort() override { return m_nBoxId; }
  uint32_t GetKind() override { return 0; }
  MxResult ReadDiagnostics(uint8_t* record) override;

  // IOpcUaPubSubConnection
  MxResult SetStarted(uint32_t started) override;
  MxResult AddProvider(IOpcUaProvider* provider) override;
  MxResult RemoveProvider(uint16_t namespaceIndex) override;
  MxResult SetSecurityKeys(const uint8_t* record, uint32_t length) override;
  uint16_t GetConnectionPort() override { return m_nPort; }

  // IOpcUaPubSubObject
  bool IsProtected() override { return m_bManaged == 0; }
  MxResult StopForUpdate() override;
  MxResult EndUpdate(bool restart) override;
  bool NeedsRestart(uint32_t paramId, const uint8_t*, uint32_t) override { return paramId != OpcUaConnPid::Managed; }
  bool HasChanged(uint32_t paramId, const uint8_t*, uint32_t) override { return paramId != OpcUaConnPid::Managed; }
  void SetUsed(uint32_t mark) override { m_nUsed = mark; }
  uint32_t GetUsed() override { return m_nUsed; }

  // I/O callback
  MxResult InputUpdate(void* taskContext) override;
  MxResult OutputUpdate(void*) override { return MX_OK; }

  // Symbol-information answers of symbol servers
  MxResult OnSymbolInfo(uint32_t server, int32_t code, const uint32_t* words) override;

  // MQTT client callbacks (the device fans messages out to its subscribers)
  MxResult OnMessage(const char*, const uint8_t*, uint32_t, uint32_t, uint32_t) override { return MX_S_NOTHING_DONE; }
  MxResult OnSubscribed(int32_t) override { return MX_OK; }
  MxResult OnPublished(int32_t) override { return MX_OK; }
  // An own client's thread only records a lost connection; the cycle acts on it
  // (TakeMqttClientReport), so the start-up state has one writer.
  MxResult OnConnectionState(uint32_t connected, int32_t errorNumber) override;
  void OnMqttDisconnected();

  // Device messaging on the connection's routing port (the device hands the commands
  // for the box id over): the diagnostic read 0x80000001 next to the symbol service.
  void LnkReadInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                  uint32_t length) override;
  const char* LogSourceName() const override { return "OpcUaPubSub"; }

  // Views for tests and diagnostics.
  uint32_t StartupState() const { return m_nStartup; }
  bool IsOperational() const { return m_bOperational != 0; }
  uint32_t TransportKind() const { return m_nTransport; }
  uint32_t DataSetCount() const { return m_nDataSets; }
  // Registers the symbol of a field resolved through a symbol server for the task
  // that owns it and binds it.
  MxResult ResolveApplicationId(const OpcUaNodeId* node, PsFieldRecord& field);
  const PsDataSetRecord* DataSetRecord(uint32_t i) const { return i < m_nDataSets ? &m_pDataSets[i] : nullptr; }
  CMxTlsSecurity& Security() { return m_security; }
  const PubSubConnectionDataType& Configuration() const { return *m_pConnection; }
  uint8_t* TaskImage() const { return m_pImage; }
  uint32_t TaskImageSize() const { return m_nImageSize; }
  const UadpCounters& Counters() const { return m_counters; }

 protected:
  MxResult QueryInterfaceEx(const MxGuid& iid, void** out) override;
  MxResult OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) override;
  MxResult OnPreopToSafeop(const uint8_t* params, uint32_t paramsSize) override;
  MxResult OnSafeopToOp() override;
  MxResult OnOpToSafeop(uint32_t state, IMxObjectServer* server, const uint8_t* params,
                        uint32_t paramsSize) override;
  MxResult OnSafeopToPreop() override;
  MxResult OnPreopToInit() override;

  // Subclass hooks.
  // The dataset object ids in configuration order (0 for a writer or reader not in use).
  virtual MxResult BuildDataSetList() = 0;
  virtual MxResult Prepare() { return MX_OK; }
  virtual MxResult SetupTransport();
  virtual void OnOperational() {}
  virtual void OnStopped() {}
  // The receiving side's own transport (its UDP port): opened by the start-up before the
  // connection goes operational (a failure parks it in error), closed when it stops or
  // is configured again.
  virtual MxResult OpenTransport() { return MX_OK; }
  virtual void CloseTransport() {}
  // Each dataset record is told its writer or reader after the base built them.
  virtual MxResult PrepareCodec() = 0;
  virtual void ReleaseCodec() = 0;
  // A failed allocation of the message preparation: what is made is released, the
  // text says which buffer, 0x9811070A.
  MxResult NoMemoryForCodec(const char* text);
  // The calling task's cycle time, asked while it is unknown; the publisher schedules
  // on the factor's multiple of it when the readiness object answered.
  void LearnCycleTime();

  // The routing port: the router for sending (taken at INIT to PREOP), the address
  // {device net id, box id} once the box is registered, and its release.
  MxResult AttachRoutingPort(IMxObjectServer* server);
  void SetRoutingAddress();
  void DetachRoutingPort();

  // Start-up machine (run by the device's cycle through Cycle).
  MxResult StartupStateMachine();
  // The steps of the start-up machine that do more than move on.
  void StartupPrepare();
  void StartupDataSets();
  void RequestPendingSymbolInfo();
  void StartupImages();
  void StartupMqttConnect();
  void StartupMqttWait();
  void StartupReconfigure();
  // The cycle's part of a loss the own client's thread recorded (m_bMqttLost).
  void TakeMqttClientReport();
  // The start-up state changes under the dataset lock: the diagnostics record, read in
  // the messaging context, reports it.
  void SetStartup(uint32_t state);
  void SetStatus(uint16_t status);
  void Log(uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // Symbols of other tasks (pubsub_connection_symbols.cpp).
  MxResult RegisterDynSymbol(PsDynSymbolRecord* record);
  MxResult BindDynSymbol(PsDynSymbolRecord* record);
  struct PsDynSymbolItem* FindDynSymbol(const PsDynSymbolRecord* record);
  void UnregisterDynSymbol(PsDynSymbolRecord* record);
  void ReleaseDynSymbols();
  void ReleaseRelayObjects();
  void ReleaseRunState();
  // Symbol handles of the registered records of server `serverId` (into `handles` when
  // given, `count` counts them); server id 0 adds every record's server to the pending set.
  void CollectServerHandles(uint32_t serverId, uint32_t* handles, uint32_t* count);
  // Hands the symbol handles back to their servers in one list per server.
  void ReleaseServerSymbols();
  // Copies the ids of the pending set's symbol servers (at most kPsMaxPendingServers).
  uint32_t PendingServerIds(uint32_t* servers) const;
  IMxSymbolBinding* RelayFor(uint32_t task, uint32_t serverId, MxResult* result);
  void FreeDynSymbol(PsDynSymbolRecord* record);
  uint32_t IoTaskOid();

  // Datasets (this connection's part of the field resolution).
  IOpcUaDataSet* FindDataSet(const char* name);
  // The object id of a dataset; 0 when it has none.
  static uint32_t DataSetObjectId(IOpcUaDataSet* dataSet);
  // Sets the dataset ids of the connection's `count` writers or readers in their order.
  // `forEachEntry(add)` calls add(inUse, dataSet) for each of them (dataSet a reference
  // or null; a disabled entry has id 0) and returns its own failure; an entry in use
  // without a dataset object refuses the list.
  template <class ForEachEntry>
  MxResult FillDataSetIds(uint32_t count, ForEachEntry forEachEntry);
  MxResult SetDataSetIds(const uint32_t* ids, uint32_t count);
  MxResult AllocDataSetInfo();
  uint32_t PendingCount() const { return m_pPending != nullptr ? m_pPending->Count() : 0; }
  MxResult ResolveFieldInfo(PsDataSetRecord& record, uint32_t serverId);
  IOpcUaProvider* ResolveProvider(uint16_t namespaceIndex);
  MxResult AllocDataSetImages();
  void ReleaseDataSetInfo();
  MxResult MakeUadpFields(PsDataSetRecord& record);
  // Task image <-> dataset images (image A) of every dataset.
  // Hands the place of every bound symbol of another task in the dataset images to
  // its relay object; fields whose relay copies them are left out of the copies below.
  void EnableRelayedSymbols();
  static bool IsRelayed(const PsFieldRecord& field) {
    return field.dynSymbol != nullptr && (field.dynSymbol->flags & kPsDynDirect) == 0;
  }
  void CopyTaskToDataSets();
  void CopyDataSetsToTask();

  MxResult SetTransportKind(uint32_t kind);
  MxResult SetMqttClientState(uint32_t state);
  // The same on the way down (undoing a start, stopping): a refusal is logged, the caller goes on.
  void StepMqttClientDown(uint32_t state);
  // The own MQTT client's client id (parameter 0x2020101) when it has none.
  MxResult SetMqttClientIdWhenEmpty(const char* id);
  MxResult DecodeConnection(const uint8_t* data, uint32_t length, PubSubConnectionDataType* out);
  void ApplyPendingConfiguration();
  // Takes a decoded configuration in place of the current one (and, when asked, the
  // transport its profile names).
  void ReplaceConfiguration(PubSubConnectionDataType* fresh, bool transportOfProfile);
  // The ceiling of a group's messages: the connection's maximum message size.
  uint32_t MaxMessageSize() const { return m_nSecurityBufferSize != 0 ? m_nSecurityBufferSize : 1472; }
  bool Secured(uint8_t mode) const { return mode == kUadpSecuritySign || mode == kUadpSecuritySignAndEncrypt; }
  // The UADP form of the connection's PublisherId.
  UadpPublisherId PublisherIdOf(const OpcUaVariant& v) const;
  bool MatchesSecurityGroup(const OpcUaString& groupId, const char* id, uint32_t length) const;
  // Key length mode (0 AES-128, 1 AES-256) of a security group's key sets and the
  // group's MaxPastKeyCount (1 without a group object) (pubsub_connection_keys.cpp);
  // the connection's own selector for its static keys.
  MxResult GroupKeySettings(const char* groupId, uint32_t keyDataLength, uint32_t* mode, uint32_t* pastKeys);
  uint32_t LoadKeyLengthSelector() const;
  bool InOp() const { return State() == kMxStateOp; }

  // ---- members
  IOpcUaPubSubDevice* m_pDevice = nullptr;
  IMxObject* m_pParent = nullptr;
  IMxUdpEndpoint* m_pUdp = nullptr;
  IMxUdpPort* m_pUdpPort = nullptr;
  IMxProcessImage* m_pImageProvider = nullptr;
  uint8_t* m_pImage = nullptr;
  uint32_t m_nImageSize = 0;
  uint8_t m_bImageOwned = 0;
  MxCallbackRegistration m_io;
  uint8_t m_bReadinessAnswered = 0;
  uint16_t m_nCycleTimeFactor = 2;
  uint8_t m_bCycleTimeFailLogged = 0;  // a failed cycle-time read of this start is logged

  uint16_t m_nBoxId = 0;
  uint8_t m_bBoxRegistered = 0;
  uint32_t m_nIoTask = 0;
  uint8_t* m_pAreaList = nullptr;
  uint32_t m_nAreaListSize = 0;

  uint32_t m_nStartup = PsStartup::Wait;
  Timeout m_timer{};
  uint8_t m_bStarted = 1, m_bResolved = 0, m_bPrepareAgain = 0, m_bTransportAgain = 0;
  // Written by the cycle; reception on an own MQTT client's thread reads it.
  std::atomic<uint8_t> m_bOperational{0};
  CMxSpinLock m_dataSetLock;

  uint32_t* m_pDataSetIds = nullptr;
  uint32_t m_nDataSetIds = 0;
  PsDataSetRecord* m_pDataSets = nullptr;
  uint32_t m_nDataSets = 0;
  HashMapU32* m_pProviders = nullptr;  // namespace index -> provider (referenced)
  HashMapU32* m_pPending = nullptr;  // symbol servers whose answer is awaited (keys only)

  // Written by the cycle and by reception under the dataset lock; the diagnostics record
  // is copied from them under it.
  UadpCounters m_counters;
  uint8_t m_bManaged = 0;
  uint32_t m_nUsed = 1;

  uint32_t m_nSecurityBufferSize = 0;
  uint8_t* m_pBuffers[4] = {};
  uint32_t m_nBuffers[4] = {};
  uint8_t m_securitySettings[kPsSecuritySettingsSize] = {};
  CMxTlsSecurity m_security;
  uint8_t m_bStaticKeys = 0;

  PubSubConnectionDataType* m_pConnection = nullptr;
  uint8_t* m_pPendingConfig = nullptr;
  uint32_t m_nPendingConfig = 0;
  uint8_t m_bApplyPending = 0;

  uint32_t m_nTransport = kPsTransportUdp;
  uint8_t m_bTransportSet = 0;
  IMqttClient* m_pMqtt = nullptr;
  IMxObject* m_pMqttObject = nullptr;
  uint8_t m_bConnectRequest = 0;
  int32_t m_nMqttState = -1;
  uint8_t m_bOwnMqtt = 0;
  std::atomic<bool> m_bMqttLost{false};  // set by the own client's thread, taken by the cycle

  uint32_t m_nAddress = 0;  // the connection's own IPv4 address
  uint16_t m_nPort = 0;     // and UDP port
  uint64_t m_nCycleTimeNs = 0;
  uint16_t m_nStatus = 0;
  char m_lastLog[160] = {};
  char m_lastAppIdLog[96] = {};
  HashMapU32* m_pDynSymbols = nullptr;  // server id -> list of registered symbols
  HashMapU32* m_pRelays = nullptr;      // owning task -> relay object (IMxObject)
  uint8_t m_bRelayPending = 0;          // a symbol registered with a relay waits to be enabled
  std::atomic<uint32_t> m_nInUse{0};
  CPsToolInterfaces m_tools{this, 0};
  // The cyclic callback ({03000010}) the runtime may register the connection with: the
  // task calls a connection through its I/O callback and the device's cycle drives its
  // start-up, so a cyclic call has nothing more to run.
  struct CyclicCallback final : IMxCyclicCallback {
    explicit CyclicCallback(COpcUaPubSubConnection* o) : owner(o) {}
    uint32_t AddRef() override { return owner->AddRef(); }
    MxResult QueryInterface(const MxGuid& iid, void** out) override {
      return owner->QueryInterface(iid, out);
    }
    uint32_t Release() override { return owner->Release(); }
    MxResult Cycle(void*) override { return MX_OK; }
    COpcUaPubSubConnection* owner;
  } m_cyclic{this};
};

template <class ForEachEntry>
MxResult COpcUaPubSubConnection::FillDataSetIds(uint32_t count, ForEachEntry forEachEntry) {
  auto* ids = static_cast<uint32_t*>(ModuleMemAlloc(sizeof(uint32_t) * count));
  if (ids == nullptr) return MX_E_NO_MEMORY;
  uint32_t n = 0;
  MxResult r = forEachEntry([&](bool inUse, IOpcUaDataSet* dataSet) {
    if (n == count) return false;
    ids[n] = dataSet != nullptr ? DataSetObjectId(dataSet) : 0;
    if (dataSet != nullptr) dataSet->Release();
    const bool found = ids[n++] != 0;
    return !inUse || found;
  });
  if (MxSucceeded(r)) r = SetDataSetIds(ids, n);
  ModuleMemFree(ids);
  return r;
}

struct PsJsonPublishing;
struct PsJsonReception;

// The publishing side.
class COpcUaPublisher final : public COpcUaPubSubConnection {
 public:
  COpcUaPublisher();
  ~COpcUaPublisher() override;
  uint32_t GetKind() override { return OpcUaPsKind::Publisher; }
  MxResult SetObjPara(uint32_t paramId, uint32_t length, const void* data, uint32_t context) override;
  MxResult GetObjPara(uint32_t paramId, uint32_t* length, void** data, uint32_t context) override;
  MxResult InputUpdate(void* taskContext) override;
  MxResult OutputUpdate(void* taskContext) override;

  // Sends one network message of a writer group.
  // writer: the index of a dataset writer within the group when the message is that
  // writer's alone (its broker queue and QoS then apply), else -1.
  MxResult SendNetworkMessage(const uint8_t* data, uint32_t length, uint32_t group,
                              int32_t writer = -1);

  // JSON mapping (pubsub_publisher_json.cpp): the "ua-data" messages of one writer
  // group, and the announcement messages.
  MxResult WriteJsonNetworkMessage(uint32_t group, int64_t now);
  MxResult PublishJsonMetaData(uint32_t group);
  MxResult PublishJsonConnection(int64_t now);
  MxResult PublishJsonStatus(int64_t now);
  // UADP announcements through the MQTT client: the metadata of the group's
  // enabled dataset writers, the connection and its status; and the pass over all
  // announcements of either mapping (pubsub_publisher_announce.cpp).
  MxResult PublishUadpMetaData(uint32_t group);
  MxResult PublishUadpConnection();
  MxResult PublishUadpStatus();
  MxResult PublishAnnouncements(int64_t now);
  uint16_t AnnouncementSequence() const { return m_nAnnounceSequence; }

 protected:
  MxResult OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) override;
  MxResult BuildDataSetList() override;
  MxResult SetupTransport() override;
  MxResult PrepareCodec() override;
  void ReleaseCodec() override;
  MxResult OnPreopToInit() override;

 private:
  void TellUnusedDataSets();
  MxResult CreateJsonWriter();
  void ReleaseJsonWriter();
  MxResult PrepareJson();
  void ReleaseJson();
  void JsonOutputUpdate(int64_t now);
  MxResult PublishJsonText(const char* topic, uint32_t qos, uint32_t retain);

  struct Destination {
    uint16_t writerGroupId;
    uint32_t address;
    uint16_t port;
  };
  static MxResult SendThunk(void* context, const uint8_t* data, uint32_t length, uint32_t group,
                            uint32_t, uint32_t);
  static void LogThunk(void* context, uint32_t level, const char* text);
  MxResult PublishAnnouncement(const char* topic, const uint8_t* data, uint32_t length);
  template <typename Write>
  MxResult PublishWritten(const char* topic, Write write);

  // The sequence numbers of the connection and of each writer (by WriterGroupId and
  // DataSetWriterId) live as long as the object: a stop and start or a new configuration
  // of the same writers goes on counting. The writers' table matches the entries one to
  // one while m_bSequencesOfEntries; a release copies their numbers into it.
  struct WriterSequence {
    uint16_t writerGroupId;
    uint16_t dataSetWriterId;
    uint16_t sequenceNumber;
  };
  void KeepWriterSequences();
  MxResult CarryWriterSequences();
  UadpPublisherSequences m_sequences;
  WriterSequence* m_pWriterSequences = nullptr;
  uint32_t m_nWriterSequences = 0;
  bool m_bSequencesOfEntries = false;

  class UadpPublisherCodec* m_pCodec = nullptr;
  UadpWriterGroupSettings* m_pGroups = nullptr;
  uint32_t m_nGroups = 0;
  UadpDataSetWriterSettings* m_pWriters = nullptr;
  UadpWriterEntry* m_pEntries = nullptr;
  uint32_t m_nEntries = 0;
  Destination* m_pDestinations = nullptr;
  uint32_t m_nDestinations = 0;
  uint8_t m_bTransportOpened = 0;
  uint32_t m_nSendInterface = 0;
  uint64_t m_nCycle = 0;
  PsJsonPublishing* m_pJson = nullptr;
  // UADP announcements: sent again after every (re)connection; retained, at this QoS.
  uint8_t m_bUadpAnnounceNeeded = 1;
  uint8_t m_nStatusQos = 1;
  uint16_t m_nAnnounceSequence = 0;
};

// The receiving side.
class COpcUaSubscriber final : public COpcUaPubSubConnection, public IMxUdpReceiveCallback {
 public:
  COpcUaSubscriber();
  ~COpcUaSubscriber() override;
  uint32_t AddRef() override { return CMxComponentObject::AddRef(); }
  uint32_t Release() override { return CMxComponentObject::Release(); }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    return CMxComponentObject::QueryInterface(iid, out);
  }
  uint32_t GetKind() override { return OpcUaPsKind::Subscriber; }
  MxResult Cycle() override;
  MxResult InputUpdate(void* taskContext) override;
  MxResult OutputUpdate(void* taskContext) override;

  // UDP endpoint callback (the device hands every datagram of its ports on)
  MxResult OnUdpEvent(uint32_t, uint16_t) override { return MX_OK; }
  MxResult OnUdpReceive(uint32_t dstAddress, uint16_t dstPort, const uint8_t* data, uint32_t length,
                        uint32_t srcAddress, uint16_t srcPort) override;
  // MQTT messages
  MxResult OnMessage(const char* topic, const uint8_t* payload, uint32_t length, uint32_t qos,
                     uint32_t retain) override;

  MxResult SetObjPara(uint32_t paramId, uint32_t length, const void* data, uint32_t context) override;
  MxResult GetObjPara(uint32_t paramId, uint32_t* length, void** data, uint32_t context) override;

  bool Subscribed() const { return m_bSubscribed != 0; }
  uint32_t SubscriptionsRefused() const { return m_nSubscriptionsRefused; }
  uint32_t LocalAddress() const { return m_nLocalAddress; }
  bool FixedLayout() const { return m_bFixedLayout != 0; }
  uint32_t JoinedGroup() const { return m_nJoinedGroup; }
  const PsJsonReception* JsonReception() const { return m_pJsonRx; }

 protected:
  MxResult QueryInterfaceEx(const MxGuid& iid, void** out) override;
  MxResult OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) override;
  MxResult OnSafeopToOp() override;
  MxResult OnOpToSafeop(uint32_t state, IMxObjectServer* server, const uint8_t* params,
                        uint32_t paramsSize) override;
  void OnOperational() override;
  MxResult BuildDataSetList() override;
  MxResult PrepareCodec() override;
  void ReleaseCodec() override;
  MxResult OnPreopToInit() override;

 private:
  static void LogThunk(void* context, uint32_t level, const char* text);
  MxResult SetDefaultMqttClientId();
  void ReadLocalAddress();
  MxResult OpenTransport() override;
  void CloseTransport() override;
  // Received header values into the status image and the readers' datasets.
  void WriteHeaderOutputs();
  void BindReader(PsDataSetRecord& record, uint32_t dataSetMessageContentMask);
  MxResult Subscribe();
  void SubscribeAgain();
  // JSON mapping (pubsub_subscriber_json.cpp).
  MxResult CreateJsonReader();
  void ReleaseJsonReader();
  MxResult PrepareJson();
  void ReleaseJson();
  // The configuration's index of the first enabled reader (of an enabled group) whose
  // queue is the topic, -1 for none; under the dataset lock.
  int32_t ReaderOfTopic(const char* topic, size_t topicLength) const;
  // A JSON message on the queue of reader `target`, read into its dataset; under the
  // dataset lock.
  MxResult ReadJsonMessage(uint32_t target, const uint8_t* payload, uint32_t length);
  void JsonCycle(int64_t now);

  class UadpSubscriberCodec* m_pCodec = nullptr;
  UadpReaderGroupSettings* m_pGroups = nullptr;
  uint32_t m_nGroups = 0;
  UadpDataSetReaderSettings* m_pReaders = nullptr;
  UadpReaderEntry* m_pEntries = nullptr;
  uint32_t m_nEntries = 0;
  uint8_t* m_pSubscribedMask = nullptr;  // per reader: 1 once subscribed (or left for good)
  uint32_t m_nSubscribedMask = 0;
  uint8_t m_bSubscribed = 0;
  uint8_t m_bQueueNamesChecked = 0;  // refused queue names are logged once per entry into OP
  Timeout m_subscribeRetry{};
  uint32_t m_nSubscriptionsRefused = 0;
  UadpRepeatedLog m_subscribeLines;
  static constexpr uint32_t kSubscribeRetryMs = 5000;
  uint32_t m_nLocalAddress = 0;
  uint16_t m_nDeviceUdpPort = 0;  // the device's own port, the connection's second one
  uint32_t m_nJoinedGroup = 0;  // the multicast group joined on the adapter, 0: none
  uint16_t m_nOpenedPort = 0;   // the port opened (on the group when one is joined), 0: none
  PsJsonReception* m_pJsonRx = nullptr;
  // Reader-group message settings (parameter 0x3130017): the NetworkMessageContentMask
  // that decides which header outputs exist; the outputs and the last values received.
  uint32_t m_nHeaderMask = 0;
  PsHeaderPlaces m_headerPlaces;
  uint64_t m_nRxTimestamp = 0;
  uint16_t m_nRxPicoSeconds = 0, m_nRxSequence = 0;
  uint8_t m_bFixedLayout = 0;
};

MxResult CreateOpcUaPublisher(const MxGuid& classId, const MxGuid& iid, void** out);
MxResult CreateOpcUaSubscriber(const MxGuid& classId, const MxGuid& iid, void** out);
