// Stand-in of the runtime's outside OPC UA client service "DiVuzAdOruzez": a routing
// port (10235 by default) on the stand-in router that answers the client device's
// read-write requests (index group 0x40000, the service number as index offset) from
// a small in-memory server model, and sends the device its indications (subscription
// data and status, keep-alive, connection status, counters) as read and write
// requests in index groups 0x8000xxxx.
//
// It is a test and demo peer, not part of the module: it uses std containers and a
// mutex. Tests can override the result of a service, hold, delay or drop its
// answers, and step delayed answers with Pump().
//
// Wire details that only this service defines (the client device must agree):
// - Session handles, node handles and method handles are non-zero u32 values.
// - The 8 item-data bytes of a ReadList / subscription item header are the value's
//   time stamp (OPC UA DateTime, 100-ns ticks since 1601).
// - The second WriteList status word is 0 unless a test sets one for the node.
// - A BrowseNode answer is {u32 0, u32 count, count records}; each record is
//     u32 L1, browse name text (L1 bytes, no terminator)           <- name to look up
//     u32 node class, u16 browse-name namespace index, u8 is-forward (1),
//       u32 L2, display name text
//     u8 0, u32 reference type id (numeric, namespace 0), 8 zero bytes,
//       u32 L3, display-name locale text (empty)
//     u32 server index (0), u32 L4, namespace URI (empty), target node-id block
//     u32 server index (0), u32 L5, namespace URI (empty), type-definition node-id block
//   where a node-id block is {u16 namespace, u16 0, u32 identifier type, u32 length,
//   identifier bytes}.
// - A Subscription answer is the revised 16-byte header followed by the u32
//   subscription id (20 bytes).
// - A CallMethod answer is {u32 output count N, u32 0, N 24-byte argument records,
//   the N values}; output i occupies the size that record i of the request's output
//   descriptor gives (zero padded).
// - A ReleaseNodeHandles answer is one u32 status (0).
// - Read lengths are checked (0x705) where the request's own fields fix the answer's
//   size: GetNodeHandles, ReadList, WriteList, CallMethod, BrowseNode. The other
//   answers (a ReadNode value, a namespace index, the subscription answer) go out
//   whatever read length came, since the device sends fixed read lengths there.
// - A value longer than the slot the device gave for it is not cut: its item gets
//   BadTypeMismatch with value length 0.
// - Requests whose sizes disagree with their counts get 0x705, bodies with invalid
//   content (identifier type, non-zero reserved words, an unterminated URL) 0x706;
//   a ConnectEx (it carries the password in the clear) from another router's net id
//   gets 0x704.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/mx_interfaces.h"
#include "runtime/router.h"

namespace mxrt {

namespace ocs {

constexpr uint16_t kDefaultPort = 10235;
constexpr uint32_t kIndexGroup = 0x40000;
// Indications travel in index groups with bit 31 set; the low 16 bits are the code.
constexpr uint32_t kIndicationGroup = 0x80000000u;

// Service numbers (the index offset of a request).
namespace Svc {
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
}  // namespace Svc
constexpr uint32_t kServiceCount = 15;
extern const uint32_t kServices[kServiceCount];
// Position of a service number in kServices, -1 when it is not a service.
int ServiceIndex(uint32_t service);

// Write-indication codes (index group 0x80000000 | code).
namespace Ind {
constexpr uint32_t ClearCounters = 0;
constexpr uint32_t LogText = 1;
constexpr uint32_t SubscriptionData = 3;
constexpr uint32_t SubscriptionStatus = 4;
constexpr uint32_t KeepAlive = 5;
constexpr uint32_t ConnectionStatus = 6;
// Read-indication codes.
constexpr uint32_t ReadCounters = 1;
constexpr uint32_t ReadLatency = 2;
}  // namespace Ind

// Results of the service itself.
constexpr uint32_t kErrCertificates = 0xE4DD0102u;
constexpr uint32_t kErrConnectionClosed = 0xE4DD0110u;
constexpr uint32_t kErrTimeout = 0xE4DD0111u;
constexpr uint32_t kErrInvalidSession = 0xE4DD0112u;
constexpr uint32_t kErrInvalidNodeHandle = 0xE4DD0116u;
constexpr uint32_t kErrInvalidMethodHandle = 0xE4DD0119u;
constexpr uint32_t kErrSubscriptionInvalid = 0xE4DD0129u;
// OPC UA status codes the model answers with.
constexpr uint32_t kBadTcpEndpointUrlInvalid = 0x80830000u;
constexpr uint32_t kBadUserAccessDenied = 0x801F0000u;
constexpr uint32_t kBadNodeIdUnknown = 0x80340000u;
constexpr uint32_t kBadAttributeIdInvalid = 0x80350000u;
constexpr uint32_t kBadIndexRangeInvalid = 0x80360000u;
constexpr uint32_t kBadNotWritable = 0x803B0000u;
constexpr uint32_t kBadNotFound = 0x803E0000u;
constexpr uint32_t kBadTypeMismatch = 0x80740000u;
constexpr uint32_t kBadMethodInvalid = 0x80750000u;
constexpr uint32_t kBadArgumentsMissing = 0x80760000u;
constexpr uint32_t kBadTooManyArguments = 0x80E50000u;

constexpr uint32_t kAttributeValue = 13;
constexpr uint32_t kHasComponent = 47;

// Node-id blocks: u16 namespace, u16 0, u32 identifier type (1 String, 2 Numeric,
// 3 Guid, 4 ByteString), u32 identifier length, identifier bytes.
std::vector<uint8_t> NodeIdBlock(uint16_t ns, uint32_t type, const void* identifier, uint32_t length);
std::vector<uint8_t> NumericNodeId(uint16_t ns, uint32_t id);
std::vector<uint8_t> StringNodeId(uint16_t ns, const std::string& id);

}  // namespace ocs

class COutsideClientService {
 public:
  // netId null: the router's local net id.
  explicit COutsideClientService(CRouter& router, const uint8_t* netId = nullptr,
                                 uint16_t port = ocs::kDefaultPort);
  ~COutsideClientService();
  COutsideClientService(const COutsideClientService&) = delete;
  COutsideClientService& operator=(const COutsideClientService&) = delete;

  // Opens the port on the router (0x98110718 when the router refuses it).
  MxResult Open();
  void Close();

  // ---- the server model ----------------------------------------------------------------
  // Namespace 0 is the OPC UA namespace; returns the new server index.
  uint16_t AddNamespace(const std::string& uri);
  // Adds a variable; returns its node handle (0 when the block is malformed or the
  // node exists already).
  uint32_t AddNode(const std::vector<uint8_t>& nodeIdBlock, const std::vector<uint8_t>& value,
                   uint32_t status = 0);
  void SetWritable(uint32_t nodeHandle, bool writable);
  // Adds a method on an object; returns its method handle (0 when malformed).
  // inputCount -1 accepts any number of inputs.
  uint32_t AddMethod(const std::vector<uint8_t>& objectBlock, const std::vector<uint8_t>& methodBlock,
                     const std::vector<std::vector<uint8_t>>& outputs, int32_t inputCount = -1);
  // Computes the outputs from the argument bytes instead of the fixed outputs.
  using MethodFn = std::function<std::vector<std::vector<uint8_t>>(const std::vector<uint8_t>& input)>;
  void SetMethodHandler(uint32_t methodHandle, MethodFn fn);
  // A reference from parent to child, found by BrowseNode. Node class 1 object,
  // 2 variable, 4 method.
  void AddBrowseChild(const std::vector<uint8_t>& parentBlock, const std::string& browseName,
                      const std::vector<uint8_t>& childBlock, uint32_t nodeClass,
                      uint32_t referenceType = ocs::kHasComponent);
  // A small demo server: namespace "urn:morlane:demo" (index 1) with the variables
  // "Demo.Counter" (u32, read only), "Demo.Setpoint" (i32), "Demo.Message" (string of
  // 32 bytes), the method "Demo.Add" on "Demo" (two i32 in, one i32 out) and a folder
  // "Demo" that browses to them.
  void LoadDemoModel();
  // Advances the demo counter (no-op without the demo model).
  void StepDemo();

  // Test controls and views: how a test plays a peer's side and reads it back. The runtime
  // has none of them; nothing in the module calls them.
  bool IsOpen() const { return m_handle != 0; }
  // The service's routing address (net id and port).
  void GetAddress(uint8_t address[8]) const;

  // ---- the server model, seen and steered by a test ------------------------------------
  bool SetValue(uint32_t nodeHandle, const std::vector<uint8_t>& value, uint32_t status = 0);
  std::vector<uint8_t> Value(uint32_t nodeHandle) const;
  // Array dimension lengths; a WriteNode with dimension words writes one element.
  void SetDimensions(uint32_t nodeHandle, const std::vector<uint32_t>& lengths);
  // Writes of the node are answered with this pair and leave the value unchanged;
  // status 0 and second 0 remove it.
  void SetWriteResult(uint32_t nodeHandle, uint32_t status, uint32_t second);
  void SetCallResult(uint32_t methodHandle, uint32_t status);
  // Argument bytes of the last call of the method.
  std::vector<uint8_t> LastCallInput(uint32_t methodHandle) const;
  uint32_t CallCount(uint32_t methodHandle) const;
  // The next count connects (-1: all) fail with result; result 0 ends it.
  void SetConnectFails(uint32_t result, int32_t count = -1);
  // When set, Connect and ConnectEx succeed only for this URL (0xE4DD0110 otherwise).
  void SetEndpointUrl(const std::string& url);
  // When set, ConnectEx succeeds only with this pair (BadUserAccessDenied otherwise).
  void SetUser(const std::string& name, const std::string& password);
  // The header the service answers a Subscription with; unset: the request's header,
  // with the lifetime count raised to three keep-alive counts when below.
  void SetRevisedSubscription(const std::optional<std::array<uint8_t, 16>>& header);

  // ---- control of the answers -------------------------------------------------------------
  // Every answer of the service carries this result and no data.
  void OverrideResult(uint32_t service, uint32_t result);
  void ClearOverride(uint32_t service);
  // Answers of the service are kept until Release (which sends those kept).
  void Hold(uint32_t service);
  void Release(uint32_t service);
  // Answers of the service go out after pumps calls of Pump(); 0 ends the delay.
  void Delay(uint32_t service, uint32_t pumps);
  // Answers of the service are discarded.
  void Drop(uint32_t service, bool drop = true);
  // Ends every control; held answers are sent (delayed ones keep counting).
  void ClearControls();
  // One step: delayed answers count down, those due are sent; the number sent.
  size_t Pump();
  size_t PendingAnswers() const;

  // ---- what the service saw ---------------------------------------------------------------
  uint32_t RequestCount(uint32_t service) const;
  // Requests answered 0x705 or 0x706.
  uint64_t MalformedCount() const;
  // Body (write data) of the last request of the service, and the result it got.
  std::vector<uint8_t> LastRequest(uint32_t service) const;
  uint32_t LastResult(uint32_t service) const;
  struct ConnectInfo {
    bool extended = false;
    uint32_t securityMode = 0, policyWord = 0, word2 = 0, userTokenType = 0, keepAlive = 0, timeout = 0;
    std::string fixedText, clientName, url, user, password;
  };
  ConnectInfo LastConnect() const;
  uint32_t SessionHandle() const;
  // Ends the session as a server would on connection loss: later requests with the
  // old session handle get 0xE4DD0112.
  void EndSession();
  uint32_t SubscriptionId() const;

  // ---- indications --------------------------------------------------------------------------
  // Target of the indications: the source of the last successful connect, unless set.
  void SetClientAddress(const uint8_t address[8]);
  // Code 3 with the subscribed values changed since the last data (all when all is
  // set); 0x9811070C when nothing is to be sent, 0x98110712 without a subscription.
  MxResult SendSubscriptionData(bool all = false);
  MxResult SendSubscriptionStatus(uint32_t status);
  MxResult SendKeepAlive();
  MxResult SendConnectionStatus(uint32_t status, uint32_t hr = 0);
  MxResult SendLogText(const std::string& text);
  MxResult SendClearCounters();
  MxResult SendReadCounters();
  MxResult SendReadLatency();
  // Any indication: command 2 (read, length = readLength) or 3 (write, data).
  // The device's answers are kept (the last 256) in IndicationAnswers().
  MxResult SendIndication(uint16_t command, uint32_t code, uint32_t offset,
                          const std::vector<uint8_t>& data, uint32_t readLength = 0);
  struct IndicationAnswer {
    uint16_t command = 0;
    uint32_t invokeId = 0;
    uint32_t error = 0;   // header error code
    uint32_t result = 0;  // first word of the data
    std::vector<uint8_t> data;  // read answers: the bytes after {result, length}
  };
  std::vector<IndicationAnswer> IndicationAnswers() const;

 private:
  struct Node {
    std::vector<uint8_t> key;  // namespace, type, identifier
    std::vector<uint8_t> value;
    uint32_t status = 0;
    int64_t timestamp = 0;
    uint64_t version = 0;
    bool writable = true;
    std::vector<uint32_t> dims;
    uint32_t writeStatus = 0, writeSecond = 0;
  };
  struct Method {
    std::vector<uint8_t> objectKey, methodKey;
    std::vector<std::vector<uint8_t>> outputs;
    int32_t inputCount = -1;
    uint32_t callResult = 0;
    uint32_t calls = 0;
    std::vector<uint8_t> lastInput;
    MethodFn fn;
  };
  struct Reference {
    std::vector<uint8_t> parentKey, childBlock;
    std::string name;
    uint32_t nodeClass = 0, referenceType = 0;
  };
  struct SubItem {
    uint32_t handle = 0, size = 0;
    uint64_t sentVersion = 0;
    bool sent = false;
  };
  struct Control {
    std::optional<uint32_t> overrideResult;
    bool hold = false, drop = false;
    uint32_t delay = 0;
  };
  struct Pending {
    uint32_t service = 0;
    uint32_t pumpsLeft = 0;
    bool held = false;
    std::vector<uint8_t> block;
  };
  struct Answer {
    uint32_t result = 0;
    std::vector<uint8_t> data;
  };
  using Out = std::vector<std::vector<uint8_t>>;

  static void ReceiveThunk(void* port, uint8_t* block);
  void Receive(uint8_t* block);
  void Handle(const uint8_t* block, Out& out);
  void AnswerOther(const uint8_t* block, Out& out);
  Answer Dispatch(uint32_t service, const uint8_t* source, uint32_t readLength, const uint8_t* data,
                  uint32_t length);
  Answer DoConnect(const uint8_t* source, const uint8_t* d, uint32_t n, bool extended);
  Answer DoDisconnect(const uint8_t* d, uint32_t n);
  Answer DoBrowse(uint32_t readLength, const uint8_t* d, uint32_t n);
  Answer DoGetNamespaces(const uint8_t* d, uint32_t n);
  Answer DoGetNodeHandle(const uint8_t* d, uint32_t n);
  Answer DoReleaseNodeHandles(const uint8_t* d, uint32_t n);
  Answer DoGetNodeHandles(uint32_t readLength, const uint8_t* d, uint32_t n);
  Answer DoReadNode(const uint8_t* d, uint32_t n);
  Answer DoReadList(uint32_t readLength, const uint8_t* d, uint32_t n);
  Answer DoWriteNode(const uint8_t* d, uint32_t n);
  Answer DoWriteList(uint32_t readLength, const uint8_t* d, uint32_t n);
  Answer DoSubscription(const uint8_t* source, const uint8_t* d, uint32_t n);
  Answer DoGetMethodHandle(const uint8_t* d, uint32_t n);
  Answer DoCallMethod(uint32_t readLength, const uint8_t* d, uint32_t n);

  bool SessionOk(const uint8_t* d) const;
  Node* FindNode(uint32_t handle);
  // Only Value, a test view, calls the const one.
  const Node* FindNode(uint32_t handle) const;
  uint32_t FindNodeByKey(const std::vector<uint8_t>& key) const;
  bool KnownKey(const std::vector<uint8_t>& key) const;
  uint32_t WriteValue(Node& node, const uint8_t* value, uint32_t length, uint32_t attributeId,
                      const uint8_t* dims, uint32_t dimCount, uint32_t* second);
  // Parses the list part shared by ReadList and Subscription (session handle first);
  // fills handles and sizes; 0 or a protocol error number.
  uint32_t ParseReadList(const uint8_t* d, uint32_t n, std::vector<uint32_t>* handles,
                         std::vector<uint32_t>* sizes, std::vector<uint32_t>* attributes) const;
  std::vector<uint8_t> BuildResponse(const uint8_t* request, const Answer& answer) const;
  // Queues or passes on an answer according to the service's controls.
  void Emit(uint32_t service, std::vector<uint8_t> block, Out& out);
  // Only the Send* test controls build indications.
  std::vector<uint8_t> BuildIndication(uint16_t command, uint32_t group, uint32_t offset,
                                       const std::vector<uint8_t>& data, uint32_t readLength);
  MxResult SendBlocks(Out& out);

  CRouter& m_router;
  uint8_t m_address[8];
  HopReceiveRecord m_receive;
  uint32_t m_handle = 0;

  mutable std::mutex m_mutex;
  std::vector<std::string> m_namespaces;
  std::map<uint32_t, Node> m_nodes;
  std::map<uint32_t, Method> m_methods;
  std::vector<Reference> m_references;
  uint32_t m_nextNodeHandle = 0x1001;
  uint32_t m_nextMethodHandle = 0x2001;
  uint32_t m_nextSession = 0x5E550001;
  uint32_t m_nextSubscription = 1;
  uint32_t m_nextIndicationId = 1;
  uint32_t m_session = 0;
  uint32_t m_subscriptionId = 0;
  std::vector<SubItem> m_subItems;
  uint32_t m_connectFailResult = 0;
  int32_t m_connectFailCount = 0;
  std::optional<std::string> m_endpointUrl;
  std::optional<std::pair<std::string, std::string>> m_user;
  std::optional<std::array<uint8_t, 16>> m_revisedSubscription;
  bool m_haveClient = false;
  uint8_t m_client[8] = {};
  ConnectInfo m_lastConnect;
  uint32_t m_demoCounter = 0;

  std::array<Control, ocs::kServiceCount> m_controls;
  std::array<uint32_t, ocs::kServiceCount> m_requestCounts{};
  std::array<uint32_t, ocs::kServiceCount> m_lastResults{};
  std::array<std::vector<uint8_t>, ocs::kServiceCount> m_lastRequests;
  uint64_t m_malformed = 0;
  std::deque<Pending> m_pending;
  std::vector<IndicationAnswer> m_indicationAnswers;
};

}  // namespace mxrt
