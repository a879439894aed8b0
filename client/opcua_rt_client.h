// COpcUaRtClient: the I/O device of the module's own OPC UA client. It maps variables
// of one remote server into a task's process image by polled read lists or one
// subscription, writes changed outputs back in write lists, calls methods and passes
// device-messaging requests through as OPC UA requests. All OPC UA traffic goes
// through its session object (COpcUaRtSession); values move between OPC UA and task
// memory through its data-type dictionary.
//
// Every request the client sends is answered exactly once through the session
// callback (response, ServiceFault, local time-out or lost channel); the client's own
// supervision timers only guard states that would otherwise wait forever.
#pragma once
#include <cstdint>

#include "client/opcua_client_device_if.h"
#include "client/opcua_client_item_if.h"
#include "client/opcua_client_registry.h"
#include "client/opcua_namespace_table.h"
#include "client/opcua_task_device.h"
#include "client/opcua_rt_session_if.h"
#include "client/opcua_rt_type_dictionary.h"
#include "module/base/hash_map.h"
#include "module/base/timeout.h"
#include "module/messaging/lnk_log.h"
#include "opcua/types/generated/opcua_structures.h"

namespace OpcUaRtClientPid {
constexpr uint32_t EndpointUrl = 0x3130002;
constexpr uint32_t ReadInterval = 0x3130003;
constexpr uint32_t WriteInterval = 0x3130004;
constexpr uint32_t Ignored = 0x3130005;
constexpr uint32_t NodesPerList = 0x3130006;
constexpr uint32_t NamespaceTable = 0x3130007;
constexpr uint32_t WriteImmediately = 0x3130008;
constexpr uint32_t Statistics = 0x3130009;
constexpr uint32_t SecurityMode = 0x313000B;
constexpr uint32_t SecurityPolicy = 0x313000C;
constexpr uint32_t Reserved0D = 0x313000D;
constexpr uint32_t SessionTimeout = 0x313000E;
constexpr uint32_t ConnectRetry = 0x313000F;
constexpr uint32_t UserName = 0x3130010;
constexpr uint32_t Password = 0x3130011;
constexpr uint32_t Reserved12 = 0x3130012;
constexpr uint32_t Reserved13 = 0x3130013;
constexpr uint32_t DevicePort = 0x3131001;
constexpr uint32_t Mode = 0x3138014;
constexpr uint32_t UserTokenType = 0x3138015;
constexpr uint32_t ServiceTimeout = 0x3138018;
constexpr uint32_t RuntimeContext = 0x3000029;
constexpr uint32_t ParentNetId = 0x3000028;  // read from the parent
constexpr uint32_t NodeStatusFlag = 0x3130005;  // read from a node
constexpr uint32_t NodeMonitoring = 0x313800B;  // read from a node
}  // namespace OpcUaRtClientPid

// Cycle states of the client.
namespace OpcUaRtCycle {
constexpr int32_t Reset = 0;
constexpr int32_t Connect = 1;
constexpr int32_t ReadNamespaces = 2;
constexpr int32_t AwaitNamespaces = 3;
constexpr int32_t BuildLists = 4;
constexpr int32_t ReadDataTypes = 5;
constexpr int32_t AwaitDataTypes = 6;
constexpr int32_t CreateSubscription = 7;
constexpr int32_t CreateMonitoredItems = 8;
constexpr int32_t Operating = 9;
constexpr int32_t CountReset = 10;
constexpr int32_t Restart = 11;
constexpr int32_t Error = 13;
constexpr int32_t Idle = 14;
}  // namespace OpcUaRtCycle

// Request handles of the client.
namespace OpcUaRtReq {
constexpr uint32_t ReadListFirst = 0x1000;
constexpr uint32_t ReadListLast = 0x1999;
constexpr uint32_t WriteSlotFirst = 0x2000;
constexpr uint32_t WriteSlotCount = 20;
constexpr uint32_t WriteHandleLast = 0x2FFF;
constexpr uint32_t NamespaceArray = 0xA000;
constexpr uint32_t DataTypes = 0xA002;
constexpr uint32_t DataTypeDefinitions = 0xA003;
constexpr uint32_t CreateSubscription = 0xB000;
constexpr uint32_t Publish = 0xB00B;
constexpr uint32_t CreateMonitoredItems = 0xB010;
}  // namespace OpcUaRtReq

// Index groups of the client's device-messaging services.
namespace OpcUaRtGroup {
constexpr uint32_t PassThrough = 0x80000000u;  // ReadWrite: an OPC UA request; Write: clear statistics
constexpr uint32_t Statistics = 0x80000001u;
constexpr uint32_t Namespaces = 0x80000002u;
}  // namespace OpcUaRtGroup

// Write failures that never reached the server.
constexpr uint32_t kOpcUaBadTypeMismatch = 0x80740000u;
constexpr uint32_t kOpcUaBadDataTypeIdUnknown = 0x80110000u;

class COpcUaRtClient final : public COpcUaTaskDevice,
                             public IOpcUaClientDevice,
                             public INamedItemRegistry,
                             public IOpcUaDeviceBox,
                             public IOpcUaRtSessionCallback {
 public:
  COpcUaRtClient();
  ~COpcUaRtClient() override;

  // IMxBase (one overrider for every interface)
  uint32_t AddRef() override { return CMxComponentObject::AddRef(); }
  uint32_t Release() override { return CMxComponentObject::Release(); }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    return CMxComponentObject::QueryInterface(iid, out);
  }

  // IMxObject
  MxResult GetObjPara(uint32_t paramId, uint32_t* length, void** data, uint32_t context) override;
  MxResult SetObjPara(uint32_t paramId, uint32_t length, const void* data, uint32_t context) override;

  // IOpcUaClientDevice (what node and method objects call)
  MxResult RegisterChild(uint32_t key, IOpcUaClientItem* child) override;
  MxResult UnregisterChild(uint32_t key, IOpcUaClientItem* child) override;
  MxResult GetIntervals(uint32_t* readInterval, uint32_t* writeInterval) override;
  MxResult GetNodeHandle(const uint8_t*, uint32_t, uint32_t) override { return MX_OK; }
  MxResult ReleaseNodeHandles(uint32_t, uint32_t) override { return MX_OK; }
  MxResult GetMethodHandle(const uint8_t* methodBlock, uint32_t methodLength,
                           const uint8_t* objectBlock, uint32_t objectLength, uint32_t key) override;
  MxResult ReleaseNodeHandles2(uint32_t, uint32_t) override { return MX_OK; }
  MxResult ReadNode(uint32_t, uint32_t, uint32_t, uint32_t) override { return MX_OK; }
  MxResult QueueNodeWrite(uint32_t nodeHandle, uint32_t attributeId, const void* value, uint32_t length,
                          const uint8_t* dimensions, uint32_t dimensionCount, uint32_t key) override;
  // One element of an array node (index words: first and last index per dimension),
  // queued into the write table and sent with its index range.
  MxResult WriteNode(uint32_t nodeHandle, uint32_t attributeId, const void* value, uint32_t length,
                     const uint8_t* indices, uint32_t dimensionCount, uint32_t key) override;
  MxResult GetCounterBlock(uint32_t** counters) override;
  MxResult LookupNamespaceIndex(const char*, uint32_t, uint16_t*) override { return MX_OK; }
  MxResult CallMethod(uint32_t methodHandle, const uint8_t* inputDescriptor, uint32_t inputLength,
                      const uint8_t* outputDescriptor, uint32_t outputLength, const uint8_t* arguments,
                      uint32_t argumentLength, uint32_t readLength, uint32_t key,
                      uint32_t timeout) override;
  uint32_t GetConnectionState() override { return 0; }
  const uint8_t* GetControlWord() override { return m_pOutput; }
  MxResult RecalculateRequests(int32_t) override { return MX_OK; }
  const uint8_t* GetSubscriptionHeader() override { return nullptr; }

  // INamedItemRegistry
  MxResult Register(const char* name, IOpcUaClientItem* item) override {
    return m_names.Register(name, item);
  }
  MxResult Unregister(const char* name) override { return m_names.Unregister(name); }
  MxResult Lookup(const char* name, IOpcUaClientItem** item) override {
    return m_names.Lookup(name, item);
  }
  MxResult Next(uint32_t* position, const char** name, IOpcUaClientItem** item) override {
    return m_names.Next(position, name, item);
  }
  MxResult Create(uint32_t bucketCount) override { return m_names.Create(bucketCount); }
  void Destroy() override { m_names.Destroy(); }

  // IOpcUaDeviceBox (the cycle interface, registered with the parent task object)
  MxResult CycleUpdate(void* taskContext) override;
  void RoutedCommand(uint8_t* block) override { OnHopCommand(block); }
  uint16_t GetDevicePort() override { return m_nDevicePort; }
  bool IsAvailable() override { return true; }
  MxResult GetDiagnosticCounters(uint8_t* out) override;

  // IOpcUaRtSessionCallback
  MxResult OnReadResponse(uint32_t serviceResult, uint32_t handle,
                          const OpcUaArray<OpcUaDataValue>& results,
                          const OpcUaArray<OpcUaDiagnosticInfo>& diagnosticInfos) override;
  MxResult OnWriteResponse(uint32_t serviceResult, uint32_t handle,
                           const OpcUaArray<OpcUaStatusCode>& results,
                           const OpcUaArray<OpcUaDiagnosticInfo>& diagnosticInfos) override;
  MxResult OnCallResponse(uint32_t serviceResult, uint32_t handle,
                          const OpcUaArray<CallMethodResult>& results,
                          const OpcUaArray<OpcUaDiagnosticInfo>& diagnosticInfos) override;
  void OnBrowseResponse(uint32_t serviceResult, uint32_t handle, const OpcUaArray<BrowseResult>& results,
                        const OpcUaArray<OpcUaDiagnosticInfo>& diagnosticInfos) override;
  void OnRequestHandleResponse(uint32_t serviceResult, uint32_t handle, const OpcUaExtensionObject* response) override;
  void OnConnectionClosed() override;
  MxResult GetHostName(char* buffer, uint32_t size) override;
  void OnDataChange(const PublishResponse& response, uint32_t handle) override;
  void OnCreateSubscriptionResponse(uint32_t serviceResult, uint32_t handle, uint32_t subscriptionId,
                                    double revisedPublishingInterval, uint32_t revisedMaxKeepAliveCount,
                                    uint32_t revisedLifetimeCount) override;
  void OnCreateMonitoredItemsResponse(uint32_t serviceResult, uint32_t handle,
                                      const OpcUaArray<MonitoredItemCreateResult>& results,
                                      const OpcUaArray<OpcUaDiagnosticInfo>& diagnosticInfos) override;

  // Device messaging: statistics, namespaces and the pass-through.
  void LnkReadInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                  uint32_t length) override;
  void LnkWriteInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset, uint32_t length,
                   const uint8_t* data) override;
  void LnkReadWriteInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                       uint32_t readLength, uint32_t writeLength, const uint8_t* data) override;
  // The device's name: the lines of two devices tell which one they come from.
  const char* LogSourceName() const override { return m_logSource; }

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
  friend struct RtClientProbe;  // the tests' view of the state (tests/support/)
  // The data type kept for a node (null before the DataType read answered).
  const OpcUaNodeId* NodeDataType(uint32_t index) const;
  // A list moves as a whole when one before it is split: it holds its ids by pointer.
  struct ReadList {
    OpcUaArray<ReadValueId>* ids;  // owned
    uint32_t* keys;              // node object ids, one per ReadValueId
    IOpcUaClientItem** nodes;    // the nodes (null once one unregisters), one per ReadValueId
    uint8_t* encoded;            // ids as the ReadRequest carries them (null: encoded per read)
    uint32_t encodedLength;
    uint8_t timestamps;          // first non-zero status flag of the list's nodes
    uint8_t split;               // its answer did not fit: read in two halves from the next pass on
  };
  // A node whose value alone was too large for an answer: known across connections, so
  // that it is read alone from the start and named once, then counted.
  struct OversizedNode {
    uint32_t key;      // the node's object id
    uint32_t repeats;  // answers too large since its last line
    Timeout report;    // the next line with the count, at most once a minute
  };
  struct WriteEntry {
    uint32_t key;
    uint32_t attributeId;
    uint8_t* value;
    uint32_t length;
    uint32_t dimensionCount;
    uint8_t* dimensions;  // dimensionCount 8-byte words (of an element: its first and last index)
    bool element;         // one element of an array, written through an index range
  };
  struct PendingWrite {
    uint32_t handle;  // the request handle sent (slot and generation)
    uint32_t count;
    Timeout timer;
    uint32_t keys[1];  // count node object ids, in the order of the request
  };
  struct PendingCall {
    IOpcUaClientItem* item;  // referenced
    uint32_t key;
    Timeout timer;
  };
  struct PendingRequest {
    HopAddr source;
    uint32_t invokeId;
    uint32_t readLength;
    OpcUaExtensionObject* request;  // decoded from bytes (owned)
    uint8_t* bytes;                 // the written request (owned)
    uint8_t sent;
    Timeout timer;
  };

  // Parameters.
  MxResult SetNamespaceTableParam(const uint8_t* data, uint32_t size);
  MxResult SetModeParam(const uint8_t* data, uint32_t size);
  void FreeNamespaceTableParam();
  void LogParamRefusal(const char* format, ...) __attribute__((format(printf, 2, 3)));
  MxResult ImageParameter(uint32_t paramId, bool set, uint32_t* length, void** data, const void* in);

  // Cycle (opcua_rt_client_cycle.cpp).
  void WriteStatusWord();
  void StepState();
  void StepConnect();
  void StepOperating();
  bool ReadListsDue();
  void StartReadLists();
  void EnterReset();
  // The error state (13), with the request that failed and its status for its line.
  void EnterError(const char* what, uint32_t code);
  void ResetToZero();
  void SweepPending();
  void DropQueuedWrites();
  static MxResult SetIndexRange(const WriteEntry& e, OpcUaString* range);
  MxResult QueueWrite(uint32_t key, uint32_t attributeId, const void* value, uint32_t length,
                      const uint8_t* dimensions, uint32_t dimensionCount, bool element);

  // Read side (opcua_rt_client_read.cpp).
  MxResult ReadNamespaceArray();
  MxResult BuildReadLists();
  static MxResult NewReadList(ReadList* list, uint32_t nodes);
  static void FreeReadList(ReadList* list);
  static void EncodeReadList(ReadList* list);
  void FreeReadLists();
  // Lists whose answer was too large are read in two halves: a node whose value alone
  // does not fit ends in a list of its own, and only it is marked bad.
  void SplitReadLists();
  static bool SplitReadList(const ReadList& whole, ReadList* first, ReadList* second);
  static bool CopyReadListPart(const ReadList& whole, uint32_t begin, uint32_t count, ReadList* part);
  void IsolateOversizedNodes();
  uint32_t PiecesWithOversizedAlone(const ReadList& list);
  OversizedNode* FindOversized(uint32_t key);
  OversizedNode* AddOversized(uint32_t key);
  void ForgetUnregisteredOversized();
  void ReportTooLarge(uint32_t key, IOpcUaClientItem* node, uint32_t status);
  MxResult ReadDataTypes();
  MxResult ReadDataTypeDefinitions(const OpcUaNodeId* types, uint32_t count);
  void SendReadLists();
  void OnReadListResponse(uint32_t list, uint32_t serviceResult, const OpcUaArray<OpcUaDataValue>& results);
  MxResult OnDataTypesResponse(uint32_t serviceResult, const OpcUaArray<OpcUaDataValue>& results);
  void OnDefinitionsResponse(uint32_t serviceResult, const OpcUaArray<OpcUaDataValue>& results);
  bool IsTypeKnown(const OpcUaNodeId& type) const;
  // A value into the node: converted, header filled, failures logged and counted.
  // logFormat null: the status is one the whole request got (no line per node).
  void DeliverValue(IOpcUaClientItem* node, const OpcUaDataValue& value, int64_t itemTime, const char* logFormat);

  // Subscription (opcua_rt_client_subscription.cpp).
  uint32_t RequestedLifetimeCount() const;
  MxResult SendCreateSubscription();
  MxResult SendCreateMonitoredItems();
  MxResult SendPublish();
  void StepSubscription();

  // Write side (opcua_rt_client_write.cpp).
  void StepWrites();
  MxResult SendWriteTable();
  void ReleaseWriteTable();
  void AbandonPendingWrites(uint32_t status);
  void FinishPendingWrite(PendingWrite* pending, uint32_t slotKey);
  void ReportWrite(uint32_t key, uint32_t status);
  void ReportUnconfirmed(const uint32_t* keys, uint32_t count, uint32_t status);
  MxResult ConvertWriteEntry(const WriteEntry& e, WriteValue* out, uint8_t* scratch,
                             uint32_t scratchSize, uint32_t* scratchUsed, uint32_t* failure);

  // Methods and pass-through (opcua_rt_client_services.cpp).
  void FinishPendingCall(uint32_t handle, PendingCall* call);
  void FinishPendingRequest(uint32_t handle, PendingRequest* request, uint32_t error, uint32_t length,
                            const uint8_t* data);

  // Helpers.
  IOpcUaClientItem* FindNode(uint32_t key) const;
  void NodeName(IOpcUaClientItem* node, char* buffer, uint32_t size);
  void Count(uint32_t index) { ++m_stats[index]; }
  void Log(uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void LogOnce(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // A line that may repeat: the same text again is only counted and logged, with its
  // count, at most once a minute. False when the text is only counted; else *out
  // holds what to log.
  struct RepeatedLine {
    char text[248];
    uint32_t repeats;
    Timeout timer;
  };
  static bool TakeRepeatedLine(RepeatedLine* slot, const char* text, char* out, uint32_t outSize);
  void LogRepeated(RepeatedLine* slot, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Requests that ended without answer or were refused whole (a lost connection, a
  // time-out, a ServiceFault) are one event: their nodes are told, and the event is
  // logged in one line with the count of nodes at the end of the cycle.
  void TallyUnread(uint32_t status, uint32_t nodes);
  void TallyUnwritten(uint32_t status, uint32_t nodes);
  void FlushTally();
  // A node's own failure (its status from the server, a value that does not convert):
  // logged once per node, kind and status for as long as the connection lasts.
  void LogNodeFailure(IOpcUaClientItem* node, bool write, uint32_t status, const char* format);
  // How long the client waits for an answer that the session supervises itself:
  // longer than the session does, so that the session's answer always comes first.
  uint32_t BackstopMs(uint32_t hintMs) const;
  void ReleaseSession();
  // Takes the session object down to state; a refusal is logged (the caller goes on).
  void StepSessionDown(uint32_t state);
  void FreeMaps();
  // A node-id block as an OPC UA NodeId (false when the block is malformed).
  static bool NodeIdFromBlock(const uint8_t* block, uint32_t length, OpcUaNodeId* out);

  // ---- fields -------------------------------------------------------------------------------
  // Parameters.
  char* m_pEndpointUrl = nullptr;
  uint32_t m_nEndpointUrlLen = 0;
  char* m_pUserName = nullptr;
  uint32_t m_nUserNameLen = 0;
  char* m_pPassword = nullptr;
  uint32_t m_nPasswordLen = 0;
  uint32_t m_nReadInterval = 1000;
  uint32_t m_nWriteInterval = 1000;
  uint32_t m_nNodesPerList = 100;
  OpcUaNamespaceEntry* m_pNamespaceTable = nullptr;  // kept for the project; not used by the client's own work
  uint32_t m_nNamespaceTable = 0;
  uint8_t m_bWriteImmediately = 0;
  uint32_t m_nSecurityMode = 1;
  uint32_t m_nSecurityPolicy = 1;
  uint32_t m_nReserved0D = 1;
  uint32_t m_nSessionTimeout = 30000;
  uint32_t m_nConnectRetry = 5000;
  uint16_t m_nReserved12 = 80;
  uint16_t m_nReserved13 = 256;
  uint8_t m_mode[17] = {};  // the mode, then the subscription settings taken last
  uint32_t m_nUserTokenType = 0;
  uint32_t m_nServiceTimeout = 10000;
  // Subscription settings (taken from the mode parameter).
  uint32_t m_nPublishingInterval = 1000;
  uint32_t m_nLifetimeCount = 10;
  uint32_t m_nRequestedLifetime = 0;  // what the last CreateSubscription asked for
  uint32_t m_nMaxKeepAliveCount = 3;
  uint8_t m_nMaxNotifications = 0;
  uint8_t m_nPriority = 0;
  uint8_t m_bSourceTimestamps = 0;

  // Fixed texts of the client.
  const char* m_pApplicationUri = "urn:Halvorin:Morlane:OpcUaRt";
  const char* m_pProductName = "MX3 OpcUa Client";

  // Runtime objects.
  IOpcUaRtSession* m_pSession = nullptr;
  IMxObject* m_pSessionObject = nullptr;
  IMxRouter* m_pRouter = nullptr;

  COpcUaRtTypeDictionary m_dictionary;
  COpcUaNameTable m_names;
  HashMapU32* m_pNodes = nullptr;            // object id -> node or method item (borrowed)
  HashMapU32* m_pFreeSlots = nullptr;        // write slot keys
  HashMapU32* m_pPendingWrites = nullptr;    // slot key -> PendingWrite
  HashMapU32* m_pPendingCalls = nullptr;     // method handle -> PendingCall
  HashMapU32* m_pPendingRequests = nullptr;  // request handle -> PendingRequest

  // Connection.
  int32_t m_nCycleState = OpcUaRtCycle::Reset;
  void* m_pTaskContext = nullptr;
  uint32_t m_nOutstanding = 0;
  uint8_t m_bConnected = 0;
  uint8_t m_bConnectIssued = 0;
  uint8_t m_bConnectWait = 0;  // the next Connect waits for the retry interval (refused, lost, reset)
  char m_errorCause[200] = {};  // what led to the error state: the failing request and its status
  Timeout m_readTimer;
  Timeout m_writeTimer;
  Timeout m_supervision;
  Timeout m_retryTimer;
  Timeout m_publishTimer;
  uint32_t m_stats[OpcUaCnt::Count] = {};
  char m_lastLog[160] = {};
  char m_logSource[kLnkLogSourceNameMax + 1] = "OpcUaRtClient";  // until the device has its name
  RepeatedLine m_refusalLine = {};  // parameter refusals (runtime log)
  RepeatedLine m_eventLine = {};    // request events and subscription refusals (protocol log)
  RepeatedLine m_resetLine = {};    // the error state's line (protocol log)
  struct {
    uint32_t status;
    uint32_t unread;
    uint32_t unwritten;
  } m_tally = {};
  uint32_t* m_pLoggedStatus = nullptr;  // per list node: last read and last write status logged

  // Read lists and data types.
  ReadList* m_pReadLists = nullptr;
  uint32_t m_nReadLists = 0;
  uint32_t m_nSplitsDue = 0;  // lists marked to be split before the next read pass
  OversizedNode* m_pOversized = nullptr;  // kept over reconnections, at most one per registered node
  uint32_t m_nOversized = 0;
  uint32_t m_nOversizedRoom = 0;
  uint32_t m_nListNodes = 0;
  OpcUaArray<OpcUaNodeId> m_dataTypes;        // per list node, in list order
  OpcUaArray<OpcUaNodeId> m_definitionTypes;  // the types of the outstanding definition read
  OpcUaArray<OpcUaNodeId> m_requestedTypes;   // every type whose definition was asked for
  uint32_t m_nDefinitionRounds = 0;
  OpcUaArray<OpcUaString> m_namespaces;  // under m_nsLock (also read by device messaging)
  mutable CMxSpinLock m_nsLock;
  CMxSpinLock m_requestLock;
  uint8_t* m_pValueBuffer = nullptr;  // one converted value (1024 bytes after the 16-byte header)
  uint32_t m_nValueDirty = 1024;      // value bytes that may still hold the last value

  // Writes.
  WriteEntry* m_pWriteEntries = nullptr;
  uint32_t m_nWriteEntries = 0;
  uint32_t m_nWriteCapacity = 0;
  uint32_t m_nWriteGeneration = 0;
  uint8_t* m_pScratch = nullptr;  // Variants of one Write or Call request

  // Subscription.
  uint32_t m_nSubscriptionId = 0;
  uint32_t m_nKeepAliveCountdown = 0;
  uint32_t m_nRevisedMaxKeepAlive = 0;
  PublishRequest m_publish;
  OpcUaArray<SubscriptionAcknowledgement> m_acks;  // fixed block; m_nAcks in use
  uint32_t m_nAcks = 0;

  // Methods and pass-through.
  uint32_t m_nNextMethodHandle = 1;
  uint32_t m_nNextPassThrough = OpcUaRtHandle::PassThroughFirst;
};

MxResult CreateOpcUaRtClient(const MxGuid& classId, const MxGuid& iid, void** out);
