// COpcUaClient: the I/O device that maps variables and methods of a remote OPC UA
// server into a task's process image. The OPC UA conversation itself is left to the
// runtime's outside client service; the device keeps the connection state machine,
// the request lists and the process image, and drives its node and method children.
#pragma once
#include <cstdint>

#include "client/opcua_client_device_if.h"
#include "client/opcua_client_item_if.h"
#include "client/opcua_client_registry.h"
#include "client/opcua_namespace_table.h"
#include "client/opcua_task_device.h"
#include "module/base/hash_map.h"
#include "module/base/ptr_ring_queue.h"
#include "module/base/timeout.h"

namespace OpcUaClientPid {
// Ids of the device's object parameters, which GetParameter and SetParameter handle without the
// context argument that GetObjPara and SetObjPara carry.
constexpr uint32_t EndpointUrl = 0x3130002;
constexpr uint32_t ReadInterval = 0x3130003;
constexpr uint32_t WriteInterval = 0x3130004;
constexpr uint32_t RequestListConfig = 0x3130005;
constexpr uint32_t NodesPerRequest = 0x3130006;
constexpr uint32_t NamespaceTable = 0x3130007;
constexpr uint32_t WriteImmediately = 0x3130008;
constexpr uint32_t DiagnosticCounters = 0x3130009;
constexpr uint32_t LatencyCounters = 0x313000A;
constexpr uint32_t SecurityMode = 0x313000B;
constexpr uint32_t SecurityPolicy = 0x313000C;
constexpr uint32_t ConnectWord2Low = 0x313000D;
constexpr uint32_t SessionKeepAlive = 0x313000E;
constexpr uint32_t ConnectTimeout = 0x313000F;
constexpr uint32_t UserName = 0x3130010;
constexpr uint32_t Password = 0x3130011;
constexpr uint32_t ConnectWord1High = 0x3130012;
constexpr uint32_t ConnectWord2High = 0x3130013;
constexpr uint32_t DevicePort = 0x3131001;
constexpr uint32_t UpdateMode = 0x3138014;
constexpr uint32_t UserTokenType = 0x3138015;
constexpr uint32_t ServiceNetId = 0x3138017;
// RuntimeContext and ParentNetId fall outside the device's own 0x313xxxx block, as does
// Monitoring, which is read from each child rather than set on this device.
constexpr uint32_t RuntimeContext = 0x3000029;
constexpr uint32_t ParentNetId = 0x3000028;   // read from the parent
constexpr uint32_t Monitoring = 0x313800B;    // read from the children
// Any id from this value up addresses the process image rather than a fixed parameter, and
// GetImageValue and GetImagePointer handle it.
constexpr uint32_t ImageBase = 0x80000000u;
}  // namespace OpcUaClientPid

// Service numbers of the outside client service (the index offset of a request).
namespace OpcUaSvc {
// Each number is sent as the index offset of a request under IndexGroup. Related services sit in
// blocks of sixteen: connection at 16 to 18, browse at 32, namespaces at 48, node handles at 64 to
// 66, reads at 80 and 81, writes at 96 and 97, subscription at 112, and methods at 128 and 145.
constexpr uint32_t Connect = 16;
constexpr uint32_t Disconnect = 17;
constexpr uint32_t ConnectEx = 18;
constexpr uint32_t BrowseNode = 32;
constexpr uint32_t GetNamespaces = 48;
constexpr uint32_t GetNodeHandle = 64;
constexpr uint32_t ReleaseNodeHandles = 65;
constexpr uint32_t GetNodeHandles = 66;
constexpr uint32_t ReadNode = 80;
constexpr uint32_t ReadList = 81;
constexpr uint32_t WriteNode = 96;
constexpr uint32_t WriteList = 97;
constexpr uint32_t Subscription = 112;
constexpr uint32_t GetMethodHandle = 128;
constexpr uint32_t CallMethod = 145;
// The index group that every request to the client service uses; the service number above is added
// as the offset.
constexpr uint32_t IndexGroup = 0x40000;
constexpr uint16_t DefaultPort = 10235;
}  // namespace OpcUaSvc

// Invoke ids (and ranges) of the device's own requests.
namespace OpcUaInvoke {
// LnkReadWriteCon routes each confirmation by these ids. Ids 0, 1 and 2 are single requests. Each
// range below holds one id per list, and the handler gets the offset into the range. For example,
// invoke id 8195 is the answer for read list 3. An id outside every range is taken as the key of a
// child that sent its own request.
constexpr uint32_t Connect = 0;
constexpr uint32_t Disconnect = 1;
constexpr uint32_t GetNamespaces = 2;
// The node-handle requests of the read lists use ids 4096 to 8191; the answer for list i arrives
// as 4096 + i.
constexpr uint32_t GetNodeHandles = 4096;
constexpr uint32_t ReadList = 8192;
// Every id from 12288 to 16383 is treated as the one subscription's answer, whatever its offset.
constexpr uint32_t Subscription = 12288;
constexpr uint32_t WriteList = 16384;
// Browse ids run from 20480 to 24575 inclusive, which gives 4096 requests that can be open at
// once. NextBrowseInvokeId cycles through them.
constexpr uint32_t BrowseFirst = 20480;
constexpr uint32_t BrowseLast = 24575;
// One past BrowseLast. NextBrowseInvokeId uses RangeEnd - BrowseFirst, which is 4096, as the
// number of ids it tries before giving up.
constexpr uint32_t RangeEnd = 24576;
}  // namespace OpcUaInvoke

// Connection states.
namespace OpcUaConn {
// Values of m_nConnState, which GetConnectionState reports to the children.
constexpr uint32_t Idle = 0;
constexpr uint32_t Connecting = 1;
constexpr uint32_t Namespaces = 2;
constexpr uint32_t Handles = 3;
constexpr uint32_t Polled = 4;
constexpr uint32_t OnRequest = 5;
constexpr uint32_t Subscribed = 6;
constexpr uint32_t Disconnecting = 7;
// The confirmation handlers set Reset when namespace resolution fails, when every read list has
// finished getting handles and at least one failed, when a subscription answer is invalid, and for
// the connection-ending service errors in ConnectionError. None of these happen while a disconnect
// is in progress.
constexpr uint32_t Reset = 8;
constexpr uint32_t Browsing = 9;
}  // namespace OpcUaConn

// One object serves as task device, as the client-device interface of its node and method
// children, as a named-item registry and as a device box. LnkReadWriteCon takes every confirmation
// from the client service and, by invoke id, updates the connection flags, namespaces, read lists,
// subscription or browse table, or passes the answer to the child whose key equals the invoke id.
class COpcUaClient final : public COpcUaTaskDevice,
                           public IOpcUaClientDevice,
                           public INamedItemRegistry,
                           public IOpcUaDeviceBox {
 public:
  COpcUaClient();
  ~COpcUaClient() override;

  // Memory behind symbols of the device's table: its input area (index groups 0xF020
  // and, bit-addressed, 0xF021) and output area (0xF030, 0xF031). Never cached: the
  // areas exist only while the device is above INIT.
  uint8_t* ResolveAreaPointer(uint32_t group, uint32_t offset, uint32_t size, uint32_t* flags) override;

  // IMxBase (one overrider for every interface)
  uint32_t AddRef() override { return CMxComponentObject::AddRef(); }
  uint32_t Release() override { return CMxComponentObject::Release(); }
  // All four base interfaces reach the single CMxComponentObject reference count and interface
  // lookup through these overriders.
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    return CMxComponentObject::QueryInterface(iid, out);
  }

  // IMxObject
  MxResult GetObjPara(uint32_t paramId, uint32_t* length, void** data, uint32_t context) override;
  MxResult SetObjPara(uint32_t paramId, uint32_t length, const void* data, uint32_t context) override;

  // IOpcUaClientDevice
  MxResult RegisterChild(uint32_t key, IOpcUaClientItem* child) override;
  MxResult UnregisterChild(uint32_t key, IOpcUaClientItem* child) override;
  MxResult GetIntervals(uint32_t* readInterval, uint32_t* writeInterval) override;
  MxResult GetNodeHandle(const uint8_t* nodeIdBlock, uint32_t blockLength, uint32_t invokeId) override;
  MxResult ReleaseNodeHandles(uint32_t nodeHandle, uint32_t invokeId) override;
  MxResult GetMethodHandle(const uint8_t* methodBlock, uint32_t methodLength,
                           const uint8_t* objectBlock, uint32_t objectLength,
                           uint32_t invokeId) override;
  // Does exactly what ReleaseNodeHandles does, with the same arguments.
  MxResult ReleaseNodeHandles2(uint32_t nodeHandle, uint32_t invokeId) override {
    return ReleaseNodeHandles(nodeHandle, invokeId);
  }
  MxResult ReadNode(uint32_t nodeHandle, uint32_t attributeId, uint32_t valueSize,
                    uint32_t invokeId) override;
  MxResult QueueNodeWrite(uint32_t nodeHandle, uint32_t attributeId, const void* value, uint32_t length,
                          const uint8_t* dimensions, uint32_t dimensionCount, uint32_t key) override;
  MxResult WriteNode(uint32_t nodeHandle, uint32_t attributeId, const void* value, uint32_t length,
                     const uint8_t* dimensions, uint32_t dimensionCount, uint32_t key) override;
  MxResult GetCounterBlock(uint32_t** counters) override;
  MxResult LookupNamespaceIndex(const char* uri, uint32_t length, uint16_t* index) override;
  MxResult CallMethod(uint32_t methodHandle, const uint8_t* inputDescriptor, uint32_t inputLength,
                      const uint8_t* outputDescriptor, uint32_t outputLength, const uint8_t* arguments,
                      uint32_t argumentLength, uint32_t readLength, uint32_t invokeId,
                      uint32_t timeout) override;
  // One of the OpcUaConn values.
  uint32_t GetConnectionState() override { return m_nConnState; }
  // Gives the start of the output area (m_pOutput, which this class does not declare).
  const uint8_t* GetControlWord() override { return m_pOutput; }
  MxResult RecalculateRequests(int32_t mode) override;
  // The subscription request header. After a subscription answer whose values differ, its first 16
  // bytes hold the server's revised values, so callers see those values and not the configured
  // ones.
  const uint8_t* GetSubscriptionHeader() override { return m_pSubRequest; }

  // INamedItemRegistry
  MxResult Register(const char* name, IOpcUaClientItem* item) override {
    // The named-item registry methods all delegate to m_names.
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

  // IOpcUaDeviceBox
  MxResult CycleUpdate(void* taskContext) override;
  // Routed blocks go straight to the task device's OnHopCommand.
  void RoutedCommand(uint8_t* block) override { OnHopCommand(block); }
  uint16_t GetDevicePort() override { return m_nDevicePort; }
  // Always reports the device as available.
  bool IsAvailable() override { return true; }
  MxResult GetDiagnosticCounters(uint8_t* out) override;

  // Device messaging: confirmations of the service and its indications.
  void LnkReadWriteCon(const HopAddr& source, uint32_t invokeId, uint32_t result, uint32_t length,
                       const uint8_t* data) override;
  void LnkReadInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                  uint32_t length) override;
  void LnkWriteInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset, uint32_t length,
                   const uint8_t* data) override;
  const char* LogSourceName() const override { return "OpcUaClient"; }

  // Parameters without the context argument of GetObjPara and SetObjPara.
  MxResult GetParameter(uint32_t paramId, uint32_t* length, void** data);
  MxResult SetParameter(uint32_t paramId, uint32_t length, const void* data);
  // Image parameters (ids from 0x80000000): the value of a get, and the pointer and
  // length in the area (not clamped).
  MxResult GetImageValue(uint32_t paramId, uint32_t* length, void** data);
  MxResult GetImagePointer(uint32_t paramId, uint32_t* length, uint8_t** pointer);
  // Image areas: 0 input, 1 output.
  MxResult GetAreaPointer(uint32_t area, uint32_t offset, uint32_t* length, uint8_t** pointer,
                          uint32_t flags);

  // Browse of one folder child (also from the cycle's folder walk).
  MxResult RequestBrowse(IOpcUaClientItem* child);
  // Returns a browse invoke id that is not in m_pBrowseTable, or 0 when all 4096 are in use.
  // Callers must treat 0 as failure, because 0 is also Connect's invoke id.
  uint32_t NextBrowseInvokeId();

 protected:
  MxResult QueryInterfaceEx(const MxGuid& iid, void** out) override;
  MxResult OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) override;
  MxResult OnPreopToSafeop(const uint8_t* params, uint32_t paramsSize) override;
  MxResult OnSafeopToOp() override;
  MxResult OnOpToSafeop(uint32_t state, IMxObjectServer* server, const uint8_t* params,
                        uint32_t paramsSize) override;
  MxResult OnPreopToInit() override;

 private:
  // Gives the test support code access to the private state.
  friend struct ClientDeviceProbe;  // the tests' view of the state (tests/support/)

  // One read list: the nodes of K children that are read together. It holds two request bodies
  // with their lengths, and its flags move through the kList* states.
  struct ReadList {
    uint32_t ghReadLength;
    uint32_t ghBodyLength;
    uint32_t rlReadLength;
    uint32_t rlBodyLength;
    // When the list was last sent, in Now() units. The value 0 makes UpdateLatency skip the
    // latency update.
    uint64_t sendTime;
    uint32_t flags;
    Timeout timer;
    uint8_t* ghBody;
    // In the read request body, the 4-byte slot at 8 + 4*j holds node j's handle. OnHandlesConfirm
    // fills these slots from the handle answer.
    uint8_t* rlBody;
    // The child key for each node, in request order. The handle answer's status and handle and the
    // read answer's 16-byte header for node j all belong to keys[j].
    uint32_t* keys;
    uint32_t count;  // K
  };
  // kListHandlePending is cleared by any handle answer. kListHandles is set when every node got a
  // handle. kListHandleError is set on any node or request error, and once set it suppresses the
  // first-error log line for that list. kListReadPending is cleared by every read-list answer.
  static constexpr uint32_t kListHandles = 1, kListHandlePending = 2, kListHandleError = 4, kListReadPending = 8;

  struct WriteList {
    uint32_t maxItems;
    uint32_t dataSize;
    uint8_t pending;
    uint64_t sendTime;
    uint32_t itemCount;
    uint32_t bytesUsed;
    uint32_t* handles;
    uint32_t* lengths;
    uint64_t* itemWords;
    uint32_t* keys;
    uint8_t* data;
  };

  struct Subscription {
    // The id the server assigned, taken from the last four bytes of a successful subscription
    // answer.
    uint32_t id;
    uint32_t flags;  // bit 0 active
    uint32_t missed;
    Timeout timer;
  };

  using Namespace = OpcUaNamespaceEntry;

  // Parameters.
  MxResult SetRequestListConfig(const uint8_t* data, uint32_t size);
  MxResult SetNamespaceTable(const uint8_t* data, uint32_t size);
  MxResult SetUpdateMode(const uint8_t* data, uint32_t size);
  MxResult SetImageValue(uint32_t paramId, uint32_t length, const void* data);

  // Requests.
  MxResult SendServiceRequest(uint32_t invokeId, uint32_t service, uint32_t readLength,
                              uint32_t writeLength, const uint8_t* data);
  MxResult SendDirect(uint32_t invokeId, uint32_t service, uint32_t readLength, uint32_t writeLength,
                      const uint8_t* data);
  MxResult InitRequestQueues();
  void FreeRequestQueues();
  void ProcessQueuedRequests();
  MxResult Connect();
  MxResult Disconnect(bool force);
  MxResult GetNamespaces();
  MxResult SendWriteLists();
  void ResetWriteLists();
  MxResult BrowseAllFolders();
  MxResult SendBrowse(uint32_t invokeId, const uint8_t* block, uint32_t blockLength);

  // Lists.
  MxResult RebuildReadLists(int32_t mode);
  void FreeLists();
  void FreeReadLists();
  static void FreeReadListArray(ReadList* lists, uint32_t count);
  void FreeWriteLists();
  void FreeSubscription();
  void FreeNamespaces();

  // Cycle.
  void StepState();
  void RunChildren(void* taskContext);
  void SendReadLists();
  void StepSubscription();
  void RemapNamespaces();
  bool AllReadTimersExpired();

  // Confirmations.
  void OnConnectConfirm(uint32_t result, uint32_t length, const uint8_t* data);
  void OnDisconnectConfirm(uint32_t result);
  void OnNamespacesConfirm(uint32_t result, uint32_t length, const uint8_t* data);
  void OnHandlesConfirm(uint32_t list, uint32_t result, uint32_t length, const uint8_t* data);
  void OnReadListConfirm(uint32_t list, uint32_t result, uint32_t length, const uint8_t* data);
  void OnSubscriptionConfirm(uint32_t result, uint32_t length, const uint8_t* data);
  void OnWriteListConfirm(uint32_t list, uint32_t result, uint32_t length, const uint8_t* data);
  void OnBrowseConfirm(uint32_t invokeId, uint32_t result, uint32_t length, const uint8_t* data);
  void OnBrowseReference(IOpcUaClientItem* requester, const char* name, uint32_t nameLength,
                         const uint8_t* block, uint32_t blockLength);
  // A connection error of the service: its own line for the four that reset the
  // connection, else ownText with the code (%X) and its meaning (%s).
  void ConnectionError(uint32_t result, const char* ownText);
  void OnSubscriptionData(uint32_t length, const uint8_t* data);
  // Hands a child its value (header and the bytes at off that arrived for it) from a read
  // list's answer or a subscription's data; the step to the next value.
  uint32_t PassValueToChild(IOpcUaClientItem* child, const uint8_t* header, const uint8_t* data, uint32_t length,
                            uint64_t off);
  // Stores the elapsed time, (Now() - sendTime) / 1000, in m_latency[first]. It lowers the minimum
  // at first + 1 and raises the maximum at first + 2 when the new value passes them. Read lists
  // pass first = 2.
  void UpdateLatency(uint64_t sendTime, uint32_t first);
  // A value of 0 counts as no clock reading, and UpdateLatency then records nothing.
  uint64_t Now();
  void RestartSupervision();

  // Children.
  IOpcUaClientItem* FindChild(uint32_t key);
  void ChildName(IOpcUaClientItem* child, char* buffer, uint32_t size);
  MxResult ConnectFailed(MxResult why, const char* what);
  void ClearHandleTable();

  // The format is argument 3 because the implicit this pointer counts as argument 1.
  void Log(uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void ReleaseInterfaces();

  // ---- fields -----------------------------------------------------------------------------
  char* m_pEndpointUrl = nullptr;
  uint32_t m_nEndpointUrlLen = 0;
  // A copy of m_pEndpointUrl, taken when a connect succeeds, so the disconnect log line names the
  // URL actually connected even if the parameter has changed since.
  char* m_pConnectedUrl = nullptr;
  char* m_pUserName = nullptr;
  uint32_t m_nUserNameLen = 0;
  char* m_pPassword = nullptr;
  uint32_t m_nPasswordLen = 0;
  uint16_t m_nConnWord1High = 80;
  uint16_t m_nConnWord2High = 256;
  // Set only by a connect answer that carries a 4-byte session handle, and cleared by every
  // disconnect answer. SendBrowse refuses to send while it is 0.
  uint8_t m_bConnected = 0;
  // Cleared by every connect answer, whether it succeeds or fails.
  uint8_t m_bConnectPending = 0;
  // While set, the next failed connect answer writes one error line and clears the flag. A
  // successful connect also clears it.
  uint8_t m_bConnectFailArmed = 0;
  // While set, failed namespace, handle, read-list and subscription answers neither log nor move
  // to Reset.
  uint8_t m_bDisconnecting = 0;
  // Set from a successful connect answer and cleared on disconnect. It is the first word of every
  // browse request body.
  uint32_t m_nSessionHandle = 0;
  // Once set, failed connects stop writing their error line, though they are still counted.
  uint8_t m_bShutdownSeen = 0;
  // Both the connect and the disconnect answer restart this timer with 0.
  Timeout m_connectTimer;
  uint32_t m_nConnectTimeout = 5000;
  uint32_t m_nReadInterval = 1000;
  uint32_t m_nWriteInterval = 1000;
  uint8_t m_bWriteImmediately = 0;
  HopAddr m_serviceAddr{};
  bool m_bServiceNetIdSet = false;
  uint32_t m_nOutstandingLimit = 10;
  // Every answer except Connect and Disconnect lowers this count by one, and it never goes below
  // zero.
  uint32_t m_nOutstanding = 0;
  uint32_t m_nQueueCapacity = 100;
  uint32_t m_nBufferSize = 100000;
  PtrRingQueue* m_pWaiting = nullptr;
  PtrRingQueue* m_pPool = nullptr;
  uint32_t m_nReadLists = 0;
  ReadList* m_pReadLists = nullptr;
  uint32_t m_nNodesPerRequest = 0;
  Subscription* m_pSub = nullptr;
  // The subscription header. Bytes 0..3 hold the publish interval, 4..7 the lifetime count, 8..11
  // the max keep-alive count, byte 12 the max notifications per publish and byte 13 the priority.
  uint8_t* m_pSubRequest = nullptr;
  uint32_t m_nSubRequestLength = 0;
  uint8_t m_nUpdateMode = 0;
  uint8_t m_bSubWithoutItems = 0;
  // One of the OpcUaConn values.
  uint32_t m_nConnState = 0;
  uint32_t m_nNamespaces = 0;
  // Each entry keeps serverIndex == kUnresolved until a namespace answer fills it. Answers fill
  // entries strictly in array order.
  Namespace* m_pNamespaces = nullptr;
  uint8_t m_bNsRequestPending = 0;
  // Set when any resolved server index differs from the entry's position.
  uint8_t m_bNsIndexDiffers = 0;
  uint32_t m_counters[OpcUaCnt::Count] = {};
  // UpdateLatency writes a triple of last, minimum and maximum at its first index. Read lists use
  // slots 2 to 4.
  uint32_t m_latency[8] = {};
  IMxSystemServices* m_pSysServices = nullptr;
  uint32_t m_nSysServicesOid = kMxSystemServicesOid;
  uint32_t m_nSessionKeepAlive = 0;
  uint32_t m_nSecurityMode = 1;
  uint32_t m_nSecurityPolicy = 1;
  uint32_t m_nConnWord2Low = 1;
  uint32_t m_nUserTokenType = 0;
  uint32_t m_nCurrentWriteList = 0;
  uint32_t m_nWriteLists = 0;
  WriteList* m_pWriteLists = nullptr;
  uint32_t m_nQueuedWrites = 0;
  uint8_t m_bWritePassPending = 0;
  uint8_t m_bConfigFailLogged = 0;
  Timeout m_writeTimer;
  uint8_t m_bRebuildAfterConnect = 0;
  // The next browse id to try. It wraps from BrowseLast back to BrowseFirst.
  uint32_t m_nNextBrowseInvokeId = OpcUaInvoke::BrowseFirst;
  // Maps a browse invoke id to the child that asked for the browse. An entry is removed by its
  // answer or by a send that fails.
  HashMapU32* m_pBrowseTable = nullptr;

  HashMapU32* m_pChildren = nullptr;  // key -> child (referenced)
  // OnHandlesConfirm fills this table. When an insert fails, it grows the table once and retries.
  HashMapU32* m_pHandles = nullptr;   // node handle -> child (borrowed)
  IMxRouter* m_pRouter = nullptr;
  COpcUaNameTable m_names;
};

MxResult CreateOpcUaClient(const MxGuid& classId, const MxGuid& iid, void** out);
