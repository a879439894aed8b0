/*
 * Serves a router port as a simulated server of a node-and-method address space, with one session
 * and one subscription at a time. Receive handles each incoming block under the mutex: Handle
 * checks flags, command and the index-group head, and Dispatch routes each service to a Do method.
 * Each Do method parses its body against exact lengths and answers from the in-memory model of
 * nodes, methods, browse references and namespaces. Answers pass through Emit, where per-service
 * controls can drop, hold or delay them in a pending list that Release, ClearControls and Pump
 * send later. Indications go the other way, to the client address learnt from Connect or
 * Subscription, and the client's answers are collected. Every SendBlocks call runs after the mutex
 * is released.
 */
#include "runtime/outside_client_service.h"

#include <algorithm>
#include <cstring>

#include "os/le_bytes.h"
#include "os/mx_os.h"
#include "runtime/port_record.h"

namespace mxrt {

namespace ocs {

// The order fixes each service's index into the per-service arrays of counts, last requests,
// results and controls.
const uint32_t kServices[kServiceCount] = {
    Svc::Connect,       Svc::Disconnect, Svc::ConnectEx, Svc::BrowseNode,   Svc::GetNamespaces,
    Svc::GetNodeHandle, Svc::ReleaseNodeHandles, Svc::GetNodeHandles, Svc::ReadNode, Svc::ReadList,
    Svc::WriteNode,     Svc::WriteList,  Svc::Subscription, Svc::GetMethodHandle, Svc::CallMethod};

// A linear search over the table; a service not in it gives -1, which every caller checks before
// indexing.
int ServiceIndex(uint32_t service) {
  for (uint32_t i = 0; i < kServiceCount; ++i) {
    if (kServices[i] == service) return static_cast<int>(i);
  }
  return -1;
}

// Layout: namespace in bytes 0-1, bytes 2-3 left zero by the zero-filled vector (HeadValid demands
// it), type at 4, length at 8, identifier from 12. A 4-byte identifier thus makes a 16-byte block.
std::vector<uint8_t> NodeIdBlock(uint16_t ns, uint32_t type, const void* identifier, uint32_t length) {
  std::vector<uint8_t> b(12 + size_t(length));
  le::Put16(b.data(), ns);
  le::Put32(b.data() + 4, type);
  le::Put32(b.data() + 8, length);
  if (length != 0) std::memcpy(b.data() + 12, identifier, length);
  return b;
}

// Type 2 with exactly 4 bytes, the only length HeadValid accepts for that type.
std::vector<uint8_t> NumericNodeId(uint16_t ns, uint32_t id) {
  uint8_t bytes[4];
  le::Put32(bytes, id);
  return NodeIdBlock(ns, 2, bytes, 4);
}

// Type 1, identifier bytes without a terminator.
std::vector<uint8_t> StringNodeId(uint16_t ns, const std::string& id) {
  return NodeIdBlock(ns, 1, id.data(), static_cast<uint32_t>(id.size()));
}

}  // namespace ocs

namespace {

constexpr uint32_t kHeader = 32;
// Set in every answer this service builds; on an incoming block it marks the client's answer to an
// indication.
constexpr uint16_t kFlagResponse = 0x0001;
// Requests without this bit are bounced with kRejected instead of being handled.
constexpr uint16_t kFlagLnk = 0x0004;
// Placed in the error word at offset 24 of a bounced block.
constexpr uint32_t kRejected = 11;
// Answer results for bodies whose length fields disagree (kSizeWrong) or whose content is invalid
// (kDataInvalid); both raise the malformed count in Handle.
constexpr uint32_t kSizeWrong = 0x705;
constexpr uint32_t kDataInvalid = 0x706;
// No answer of this stand-in is larger; sizes taken from a request are held to it
// before anything is allocated.
constexpr uint64_t kMaxAnswer = 16u << 20;
// Once full, the oldest stored indication answer is dropped for each new one.
constexpr size_t kMaxIndicationAnswers = 256;

using le::Put16;
using le::Put32;
using le::U16;
using le::U32;

// Appending little-endian writer for answers.
struct Writer {
  std::vector<uint8_t> b;
  void U8(uint8_t v) { b.push_back(v); }
  void U16(uint16_t v) {
    uint8_t t[2];
    le::Put16(t, v);
    Bytes(t, 2);
  }
  void U32(uint32_t v) {
    uint8_t t[4];
    le::Put32(t, v);
    Bytes(t, 4);
  }
  void U64(uint64_t v) {
    uint8_t t[8];
    le::Put64(t, v);
    Bytes(t, 8);
  }
  void Bytes(const void* p, size_t n) {
    const uint8_t* s = static_cast<const uint8_t*>(p);
    b.insert(b.end(), s, s + n);
  }
  void Zeros(size_t n) { b.insert(b.end(), n, 0); }
};

// Checks the 12-byte head of a node-id block: reserved word 0, a known identifier
// type, and the fixed lengths of numeric (4) and Guid (16) identifiers.
bool HeadValid(const uint8_t* h) {
  // Type must be 1 to 4, and types 2 and 3 also need their fixed lengths; for example, type 2 with
  // length 8 fails.
  const uint32_t type = U32(h + 4);
  const uint32_t length = U32(h + 8);
  if (U16(h + 2) != 0 || type < 1 || type > 4) return false;
  if (type == 2 && length != 4) return false;
  if (type == 3 && length != 16) return false;
  return true;
}

// Model key of a node id: namespace, identifier type, identifier bytes.
std::vector<uint8_t> MakeKey(const uint8_t* head, const uint8_t* identifier, uint32_t length) {
  // Drops the reserved word and the length field: the key is 2 namespace bytes, 4 type bytes and
  // the identifier, so a 1-byte string id makes a 7-byte key, and the length is implied by the key
  // size.
  std::vector<uint8_t> key(head, head + 2);
  key.insert(key.end(), head + 4, head + 8);
  key.insert(key.end(), identifier, identifier + length);
  return key;
}

// Key of a whole block known to be well formed (model input); empty when not.
std::vector<uint8_t> KeyOfBlock(const std::vector<uint8_t>& block) {
  // The block must be exactly 12 plus its declared length; a short block or trailing bytes give an
  // empty key, which callers treat as failure.
  if (block.size() < 12 || !HeadValid(block.data()) || uint64_t(12) + U32(block.data() + 8) != block.size()) return {};
  return MakeKey(block.data(), block.data() + 12, U32(block.data() + 8));
}

// Statuses with the top bit set are bad; ReadNode returns them as the result instead of a value.
bool IsBad(uint32_t status) { return (status & 0x80000000u) != 0; }

int64_t Now() {
  int64_t t = 0;
  OsQuerySystemTime(&t);
  return t;
}

// "scheme://host[:port][/path]" with a scheme and a host (a name, or an address in
// brackets): what the service can connect to at all.
bool NamesAServer(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  const size_t host = sep + 3;
  if (host < url.size() && url[host] == '[') {
    const size_t close = url.find(']', host);
    return close != std::string::npos && close > host + 1;
  }
  const size_t end = url.find_first_of(":/", host);
  return (end == std::string::npos ? url.size() : end) > host;
}

}  // namespace

// ---- port ---------------------------------------------------------------------------------

COutsideClientService::COutsideClientService(CRouter& router, const uint8_t* netId, uint16_t port)
    : m_router(router) {
  // Without a net id the router's local one is used. The port goes little-endian into bytes 6-7,
  // completing the 8-byte address used as source in answers and indications.
  if (netId != nullptr) {
    std::memcpy(m_address, netId, 6);
  } else {
    router.GetLocalNetId(m_address);
  }
  Put16(m_address + 6, port);
  // The receive record points the router at this object and the static thunk.
  m_receive.port = this;
  m_receive.fn = &COutsideClientService::ReceiveThunk;
  // Namespace index 0 is always taken, so the first AddNamespace returns 1.
  m_namespaces.push_back("http://opcfoundation.org/UA/");
}

COutsideClientService::~COutsideClientService() { Close(); }

// Opening twice is harmless. A zero handle from the router means the port was not opened, which is
// reported as NotInitialised.
MxResult COutsideClientService::Open() {
  if (m_handle != 0) return MX_OK;
  uint8_t record[kPortRecordSize];
  FillPortRecord(record, le::U16(m_address + 6), "DiVuzAdOruzez", &m_receive);
  m_handle = m_router.OpenPort(record);
  return m_handle != 0 ? MX_OK : MxModuleError(LnkErr::NotInitialised);
}

// The port is closed by its number; the router's result is ignored and the handle cleared so a
// second Close does nothing.
void COutsideClientService::Close() {
  if (m_handle == 0) return;
  MxIgnore(m_router.ClosePort(U16(m_address + 6)), "teardown: nothing left to undo");
  m_handle = 0;
}

void COutsideClientService::GetAddress(uint8_t address[8]) const { std::memcpy(address, m_address, 8); }

// The block is freed right after Receive, so anything kept from it must be copied, as the last
// requests and indication answers are.
void COutsideClientService::ReceiveThunk(void* port, uint8_t* block) {
  auto* self = static_cast<COutsideClientService*>(port);
  self->Receive(block);
  self->m_router.FreeCmd(block);
}

// Answers are built under the lock and sent after it is released; a failed send is ignored because
// the requester times out.
void COutsideClientService::Receive(uint8_t* block) {
  Out out;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    Handle(block, out);
  }
  MxIgnore(SendBlocks(out), "the requester times out");
}

// ---- request handling ---------------------------------------------------------------------

std::vector<uint8_t> COutsideClientService::BuildResponse(const uint8_t* request, const Answer& answer) const {
  // Data is sent only on success; a non-zero result gives an 8-byte body with length 0. Addresses
  // are swapped, the command is 9 and the invoke id is copied. For example, result 0 with 4 data
  // bytes makes a 44-byte block with 12 at offset 20.
  const size_t dataLength = answer.result == 0 ? answer.data.size() : 0;
  std::vector<uint8_t> b(kHeader + 8 + dataLength);
  std::memcpy(b.data(), request + 8, 8);
  std::memcpy(b.data() + 8, request, 8);
  Put16(b.data() + 16, 9);
  Put16(b.data() + 18, kFlagLnk | kFlagResponse);
  Put32(b.data() + 20, static_cast<uint32_t>(8 + dataLength));
  Put32(b.data() + 24, 0);
  Put32(b.data() + 28, U32(request + 28));
  Put32(b.data() + kHeader, answer.result);
  Put32(b.data() + kHeader + 4, static_cast<uint32_t>(dataLength));
  if (dataLength != 0) std::memcpy(b.data() + kHeader + 8, answer.data.data(), dataLength);
  return b;
}

void COutsideClientService::Handle(const uint8_t* block, Out& out) {
  // The header holds target address at 0, source at 8, command at 16, flags at 18, body length at
  // 20, error at 24 and invoke id at 28.
  const uint16_t flags = U16(block + 18);
  const uint16_t command = U16(block + 16);
  const uint32_t length = U32(block + 20);  // the router checked it against the block
  const uint8_t* data = block + kHeader;

  if ((flags & kFlagResponse) != 0) {
    // The device's answer to one of our indications.
    IndicationAnswer a;
    a.command = command;
    a.invokeId = U32(block + 28);
    a.error = U32(block + 24);
    if (length >= 4) a.result = U32(data);
    // A command-2 answer carries a data length at 4 and data from 8. The copy is capped by what
    // the block holds: body length 20 with a declared 100 copies 12 bytes.
    if (command == 2 && length >= 8) {
      const uint32_t n = std::min<uint64_t>(U32(data + 4), length - 8);
      a.data.assign(data + 8, data + 8 + n);
    }
    // Only the recent ones are kept: a host may send indications every cycle.
    if (m_indicationAnswers.size() >= kMaxIndicationAnswers) m_indicationAnswers.erase(m_indicationAnswers.begin());
    m_indicationAnswers.push_back(std::move(a));
    return;
  }
  // The header is echoed with swapped addresses, the response flag added, length 0 and kRejected;
  // the body is not sent back.
  if ((flags & kFlagLnk) == 0) {
    std::vector<uint8_t> b(block, block + kHeader);
    std::memcpy(b.data(), block + 8, 8);
    std::memcpy(b.data() + 8, block, 8);
    Put16(b.data() + 18, static_cast<uint16_t>(flags | kFlagResponse));
    Put32(b.data() + 20, 0);
    Put32(b.data() + 24, kRejected);
    out.push_back(std::move(b));
    return;
  }
  if (command != 9) {
    AnswerOther(block, out);
    return;
  }
  // The body opens with group, service, read length and write length, and the write length must
  // cover every remaining byte: body length 24 needs write length 8.
  if (length < 16 || uint64_t(16) + U32(data + 12) != length) {
    ++m_malformed;
    out.push_back(BuildResponse(block, Answer{kSizeWrong, {}}));
    return;
  }
  const uint32_t group = U32(data);
  const uint32_t service = U32(data + 4);
  const uint32_t readLength = U32(data + 8);
  const uint32_t writeLength = U32(data + 12);
  if (group != ocs::kIndexGroup) {
    out.push_back(BuildResponse(block, Answer{LnkErr::GroupNotServed.Number(), {}}));
    return;
  }
  const int index = ocs::ServiceIndex(service);
  if (index < 0) {
    out.push_back(BuildResponse(block, Answer{LnkErr::OffsetNotServed.Number(), {}}));
    return;
  }
  // The request is counted and recorded before dispatch, so one that fails validation still shows
  // in RequestCount and LastRequest.
  ++m_requestCounts[index];
  m_lastRequests[index].assign(data + 16, data + 16 + writeLength);
  Answer answer = Dispatch(service, block + 8, readLength, data + 16, writeLength);
  if (answer.result == kSizeWrong || answer.result == kDataInvalid) ++m_malformed;
  const Control& control = m_controls[index];
  // An override replaces the result and discards any data; an override of 0 answers success with
  // an empty body.
  if (control.overrideResult) answer = Answer{*control.overrideResult, {}};
  // The result stored is the one actually sent, after any override.
  m_lastResults[index] = answer.result;
  Emit(service, BuildResponse(block, answer), out);
}

// Commands other than 9 get fixed bodies: device info, a state word pair, or a not-supported
// result with or without a trailing zero length.
void COutsideClientService::AnswerOther(const uint8_t* block, Out& out) {
  const uint16_t command = U16(block + 16);
  Writer w;
  switch (command) {
    case 1:  // read device info
      w.U32(0);
      w.U32(1);
      w.Bytes("DiVuzAdOruzez", 13);
      w.Zeros(3);
      break;
    case 4:  // read state: running
      w.U32(0);
      w.U16(5);
      w.U16(0);
      break;
    case 2:
    case 6:
      w.U32(LnkErr::NotSupported.Number());
      w.U32(0);
      break;
    case 3:
    case 5:
    case 7:
      w.U32(LnkErr::NotSupported.Number());
      break;
    default:
      return;  // device notifications and unknown commands get no answer
  }
  // Built like BuildResponse but keeps the request's command and sends the body as written.
  std::vector<uint8_t> b(kHeader + w.b.size());
  std::memcpy(b.data(), block + 8, 8);
  std::memcpy(b.data() + 8, block, 8);
  Put16(b.data() + 16, command);
  Put16(b.data() + 18, kFlagLnk | kFlagResponse);
  Put32(b.data() + 20, static_cast<uint32_t>(w.b.size()));
  Put32(b.data() + 24, 0);
  Put32(b.data() + 28, U32(block + 28));
  std::memcpy(b.data() + kHeader, w.b.data(), w.b.size());
  out.push_back(std::move(b));
}

// The source is the requester's 8-byte address, taken from the request's source field; Connect and
// Subscription remember it as the client.
COutsideClientService::Answer COutsideClientService::Dispatch(uint32_t service, const uint8_t* source,
                                                              uint32_t readLength, const uint8_t* d, uint32_t n) {
  switch (service) {
    case ocs::Svc::Connect: return DoConnect(source, d, n, false);
    case ocs::Svc::ConnectEx: return DoConnect(source, d, n, true);
    case ocs::Svc::Disconnect: return DoDisconnect(d, n);
    case ocs::Svc::BrowseNode: return DoBrowse(readLength, d, n);
    case ocs::Svc::GetNamespaces: return DoGetNamespaces(d, n);
    case ocs::Svc::GetNodeHandle: return DoGetNodeHandle(d, n);
    case ocs::Svc::ReleaseNodeHandles: return DoReleaseNodeHandles(d, n);
    case ocs::Svc::GetNodeHandles: return DoGetNodeHandles(readLength, d, n);
    case ocs::Svc::ReadNode: return DoReadNode(d, n);
    case ocs::Svc::ReadList: return DoReadList(readLength, d, n);
    case ocs::Svc::WriteNode: return DoWriteNode(d, n);
    case ocs::Svc::WriteList: return DoWriteList(readLength, d, n);
    case ocs::Svc::Subscription: return DoSubscription(source, d, n);
    case ocs::Svc::GetMethodHandle: return DoGetMethodHandle(d, n);
    case ocs::Svc::CallMethod: return DoCallMethod(readLength, d, n);
    default: return Answer{LnkErr::OffsetNotServed.Number(), {}};
  }
}

// The session is the body's first word. Session 0 never matches, because 0 means no session and
// the session counter skips it.
bool COutsideClientService::SessionOk(const uint8_t* d) const { return m_session != 0 && U32(d) == m_session; }

COutsideClientService::Node* COutsideClientService::FindNode(uint32_t handle) {
  auto it = m_nodes.find(handle);
  return it != m_nodes.end() ? &it->second : nullptr;
}

const COutsideClientService::Node* COutsideClientService::FindNode(uint32_t handle) const {
  auto it = m_nodes.find(handle);
  return it != m_nodes.end() ? &it->second : nullptr;
}

// A linear search over all nodes; callers treat 0 as "no such node".
uint32_t COutsideClientService::FindNodeByKey(const std::vector<uint8_t>& key) const {
  for (const auto& [handle, node] : m_nodes) {
    if (node.key == key) return handle;
  }
  return 0;
}

// A key is known if it names a node, either side of a method, or either side of a browse
// reference, so a parent that exists only as a reference's parent can still be browsed.
bool COutsideClientService::KnownKey(const std::vector<uint8_t>& key) const {
  if (FindNodeByKey(key) != 0) return true;
  for (const auto& [handle, m] : m_methods) {
    if (m.objectKey == key || m.methodKey == key) return true;
  }
  for (const Reference& r : m_references) {
    if (r.parentKey == key || KeyOfBlock(r.childBlock) == key) return true;
  }
  return false;
}

COutsideClientService::Answer COutsideClientService::DoConnect(const uint8_t* source, const uint8_t* d, uint32_t n,
                                                               bool extended) {
  // A Connect body has 32 bytes before its texts and a ConnectEx body has 40, holding 3 or 4 text
  // lengths.
  const uint32_t fixed = extended ? 40 : 32;
  if (n < fixed) return {kSizeWrong, {}};
  // Text lengths: Connect {A fixed text, B client name, C URL}; ConnectEx {B, C, D user, E password}.
  uint32_t lengths[4] = {};
  const uint32_t count = extended ? 4 : 3;
  // Summed in 64 bits so huge lengths cannot wrap around to match n; for example, Connect lengths
  // 3, 5 and 20 need n = 60.
  uint64_t need = fixed;
  for (uint32_t i = 0; i < count; ++i) {
    lengths[i] = U32(d + (extended ? 24 : 20) + 4 * i);
    need += lengths[i];
  }
  if (need != n) return {kSizeWrong, {}};
  const uint8_t* text = d + fixed;
  ConnectInfo info;
  info.extended = extended;
  info.securityMode = U32(d);
  info.policyWord = U32(d + 4);
  info.word2 = U32(d + 8);
  const uint8_t* url = nullptr;
  uint32_t urlLength = 0;
  // Consumes the texts in order, each call moving the text pointer past the one it took.
  auto take = [&](uint32_t i) {
    std::string s(reinterpret_cast<const char*>(text), lengths[i]);
    text += lengths[i];
    return s;
  };
  if (extended) {
    info.userTokenType = U32(d + 12);
    info.keepAlive = U32(d + 16);
    info.timeout = U32(d + 20);
    info.clientName = take(0);
    url = text;
    urlLength = lengths[1];
    info.url = take(1);
    info.user = take(2);
    info.password = take(3);
  } else {
    info.keepAlive = U32(d + 12);
    info.timeout = U32(d + 16);
    info.fixedText = take(0);
    info.clientName = take(1);
    url = text;
    urlLength = lengths[2];
    info.url = take(2);
  }
  // The URL travels with its terminator.
  if (urlLength < 2 || url[urlLength - 1] != 0) return {kDataInvalid, {}};
  info.url.resize(strnlen(info.url.c_str(), info.url.size()));
  // Recorded before the checks below, so LastConnect also shows refused attempts.
  m_lastConnect = info;
  if (extended) {
    // The password travels in the clear: only a requester on this router may send it.
    uint8_t local[6];
    m_router.GetLocalNetId(local);
    // Only the 6-byte net id is compared, not the port.
    if (std::memcmp(source, local, 6) != 0) return {LnkErr::AccessRefused.Number(), {}};
  }
  // As the real service: a URL that names no server (no scheme, no host) connects to
  // nothing.
  if (!NamesAServer(info.url)) return {ocs::kBadTcpEndpointUrlInvalid, {}};
  // A negative count fails every attempt until SetConnectFails changes it; a positive one counts
  // down, so 2 fails two connects and lets the third through.
  if (m_connectFailCount != 0) {
    if (m_connectFailCount > 0) --m_connectFailCount;
    return {m_connectFailResult, {}};
  }
  if (m_endpointUrl && *m_endpointUrl != info.url) return {ocs::kErrConnectionClosed, {}};
  if (extended && m_user && (m_user->first != info.user || m_user->second != info.password)) {
    return {ocs::kBadUserAccessDenied, {}};
  }
  // Each successful connect opens a new session and drops any subscription; the counter skips 0 on
  // wrap so 0 keeps meaning "no session".
  m_session = m_nextSession++;
  if (m_nextSession == 0) m_nextSession = 1;
  m_subscriptionId = 0;
  m_subItems.clear();
  // The requester becomes the target of indications.
  std::memcpy(m_client, source, 8);
  m_haveClient = true;
  Writer w;
  w.U32(m_session);
  return {0, w.b};
}

COutsideClientService::Answer COutsideClientService::DoDisconnect(const uint8_t* d, uint32_t n) {
  // The session is ended only for the matching session word, and its subscription goes with it.
  if (n != 4) return {kSizeWrong, {}};
  if (!SessionOk(d)) return {ocs::kErrInvalidSession, {}};
  m_session = 0;
  m_subscriptionId = 0;
  m_subItems.clear();
  return {0, {}};
}

COutsideClientService::Answer COutsideClientService::DoBrowse(uint32_t readLength, const uint8_t* d, uint32_t n) {
  // The node id's head is at 28 and its identifier at 52; the reference type follows the
  // identifier, and the whole body is 56 plus the identifier length.
  if (n < 56) return {kSizeWrong, {}};
  const uint32_t idLength = U32(d + 36);
  if (uint64_t(56) + idLength != n) return {kSizeWrong, {}};
  // Offsets 28..39 are the node-id head; 40..51 the reference type's head {0, 2, 4}.
  if (!HeadValid(d + 28) || U32(d + 40) != 0 || U32(d + 44) != 2 || U32(d + 48) != 4) return {kDataInvalid, {}};
  if (!SessionOk(d)) return {ocs::kErrInvalidSession, {}};
  const std::vector<uint8_t> key = MakeKey(d + 28, d + 52, idLength);
  if (!KnownKey(key)) return {ocs::kBadNodeIdUnknown, {}};
  // A maxReferences of 0 means no limit, and a classMask of 0 lets every node class through.
  const uint32_t maxReferences = U32(d + 4);
  const uint32_t classMask = U32(d + 20);
  const uint32_t referenceType = U32(d + 52 + idLength);
  Writer w;
  w.U32(0);
  w.U32(0);  // count, filled below
  uint32_t count = 0;
  // Each match is written with its browse name twice, node class, child namespace, the child's
  // whole node-id block and a numeric type definition.
  for (const Reference& r : m_references) {
    if (r.parentKey != key || r.referenceType != referenceType) continue;
    if (classMask != 0 && (r.nodeClass & classMask) == 0) continue;
    if (maxReferences != 0 && count == maxReferences) break;
    const uint32_t nameLength = static_cast<uint32_t>(r.name.size());
    w.U32(nameLength);
    w.Bytes(r.name.data(), nameLength);
    w.U32(r.nodeClass);
    w.U16(U16(r.childBlock.data()));
    w.U8(1);
    w.U32(nameLength);
    w.Bytes(r.name.data(), nameLength);
    w.U8(0);
    w.U32(r.referenceType);
    w.Zeros(8);
    w.U32(0);
    w.U32(0);
    w.U32(0);
    w.Bytes(r.childBlock.data(), r.childBlock.size());
    w.U32(0);
    w.U32(0);
    // Class 2 gets numeric type definition 63, class 1 gets 61, and any other class gets 0.
    const uint32_t typeDefinition = r.nodeClass == 2 ? 63 : r.nodeClass == 1 ? 61 : 0;
    const std::vector<uint8_t> td = ocs::NumericNodeId(0, typeDefinition);
    w.Bytes(td.data(), td.size());
    ++count;
  }
  // The count is patched into the placeholder word once the loop knows it.
  Put32(w.b.data() + 4, count);
  // The whole answer must fit the read length; no partial list is returned.
  if (w.b.size() > readLength) return {kSizeWrong, {}};
  return {0, w.b};
}

COutsideClientService::Answer COutsideClientService::DoGetNamespaces(const uint8_t* d, uint32_t n) {
  if (n < 8) return {kSizeWrong, {}};
  const uint32_t length = U32(d + 4);
  if (uint64_t(8) + length != n) return {kSizeWrong, {}};
  if (!SessionOk(d)) return {ocs::kErrInvalidSession, {}};
  std::string uri(reinterpret_cast<const char*>(d + 8), length);
  // One trailing terminator is dropped, so "urn" sent as "urn\0" still matches.
  if (!uri.empty() && uri.back() == '\0') uri.pop_back();
  for (size_t i = 0; i < m_namespaces.size(); ++i) {
    if (m_namespaces[i] == uri) {
      Writer w;
      w.U16(static_cast<uint16_t>(i));
      return {0, w.b};
    }
  }
  return {ocs::kBadNotFound, {}};
}

COutsideClientService::Answer COutsideClientService::DoGetNodeHandle(const uint8_t* d, uint32_t n) {
  if (n < 16) return {kSizeWrong, {}};
  const uint32_t idLength = U32(d + 12);
  // The body is session, a 12-byte head from offset 4 and the identifier from 16.
  if (uint64_t(16) + idLength != n) return {kSizeWrong, {}};
  if (!HeadValid(d + 4)) return {kDataInvalid, {}};
  if (!SessionOk(d)) return {ocs::kErrInvalidSession, {}};
  const uint32_t handle = FindNodeByKey(MakeKey(d + 4, d + 16, idLength));
  if (handle == 0) return {ocs::kBadNodeIdUnknown, {}};
  Writer w;
  w.U32(handle);
  return {0, w.b};
}

// Only checks that the handle exists and answers one zero status; the node stays in the model and
// the handle keeps working.
COutsideClientService::Answer COutsideClientService::DoReleaseNodeHandles(const uint8_t* d, uint32_t n) {
  if (n != 8) return {kSizeWrong, {}};
  if (!SessionOk(d)) return {ocs::kErrInvalidSession, {}};
  if (FindNode(U32(d + 4)) == nullptr) return {ocs::kErrInvalidNodeHandle, {}};
  Writer w;
  w.U32(0);
  return {0, w.b};
}

COutsideClientService::Answer COutsideClientService::DoGetNodeHandles(uint32_t readLength, const uint8_t* d,
                                                                      uint32_t n) {
  if (n < 10) return {kSizeWrong, {}};
  const uint32_t count = U16(d + 4);
  const uint32_t slotMax = U32(d + 6);
  // Heads are 12 bytes each and slots slotMax plus 1 each, hence slotMax plus 13 per item; count 2
  // with slotMax 7 needs n = 50.
  if (uint64_t(10) + (uint64_t(slotMax) + 13) * count != n) return {kSizeWrong, {}};
  // The answer is a 4-byte status and a 4-byte handle per item.
  if (uint64_t(8) * count > readLength) return {kSizeWrong, {}};
  const uint8_t* heads = d + 10;
  const uint8_t* slots = heads + 12 * size_t(count);
  for (uint32_t j = 0; j < count; ++j) {
    // Every head is checked, and its identifier must fit its slot, before any lookup.
    if (!HeadValid(heads + 12 * size_t(j)) || U32(heads + 12 * size_t(j) + 8) > slotMax) return {kDataInvalid, {}};
  }
  if (!SessionOk(d)) return {ocs::kErrInvalidSession, {}};
  Writer statuses, handles;
  for (uint32_t j = 0; j < count; ++j) {
    const uint8_t* head = heads + 12 * size_t(j);
    const uint8_t* slot = slots + (uint64_t(slotMax) + 1) * j;
    const uint32_t handle = FindNodeByKey(MakeKey(head, slot, U32(head + 8)));
    // An unknown node fails only its own item, with handle 0; the call as a whole succeeds.
    statuses.U32(handle != 0 ? 0 : ocs::kBadNodeIdUnknown);
    handles.U32(handle);
  }
  statuses.Bytes(handles.b.data(), handles.b.size());
  return {0, statuses.b};
}

COutsideClientService::Answer COutsideClientService::DoReadNode(const uint8_t* d, uint32_t n) {
  if (n != 16) return {kSizeWrong, {}};
  if (!SessionOk(d)) return {ocs::kErrInvalidSession, {}};
  const Node* node = FindNode(U32(d + 4));
  if (node == nullptr) return {ocs::kErrInvalidNodeHandle, {}};
  if (U32(d + 8) != ocs::kAttributeValue) return {ocs::kBadAttributeIdInvalid, {}};
  // A bad status is returned as the result with no value; otherwise the whole stored value is
  // answered.
  if (IsBad(node->status)) return {node->status, {}};
  return {0, node->value};
}

// Bytes 0-3 are the session, 4-5 must be zero and 6-7 are the count; then handles, sizes, optional
// 24-byte monitoring records and {attribute, 0} records. Count 3 gives 56 bytes plain or 128 in
// subscription mode.
uint32_t COutsideClientService::ParseReadList(const uint8_t* d, uint32_t n, std::vector<uint32_t>* handles,
                                              std::vector<uint32_t>* sizes, std::vector<uint32_t>* attributes) const {
  if (n < 8) return kSizeWrong;
  const uint32_t count = U16(d + 6);
  const uint64_t plain = 8 + uint64_t(16) * count;
  const uint64_t monitored = 8 + uint64_t(40) * count;
  if (n != plain && n != monitored) return kSizeWrong;
  if (U16(d + 4) != 0) return kDataInvalid;
  // Attribute records {id, 0} follow the handles, the sizes and, in subscription
  // mode, the 24-byte monitoring records.
  const uint8_t* records = d + 8 + 8 * size_t(count) + (n == plain ? 0 : 24 * size_t(count));
  // The two forms differ by length only; the zero word of each attribute record keeps a
  // cut subscription-mode body from passing as a plain one.
  for (uint32_t j = 0; j < count; ++j) {
    if (U32(records + 8 * size_t(j) + 4) != 0) return kDataInvalid;
  }
  for (uint32_t j = 0; j < count; ++j) {
    handles->push_back(U32(d + 8 + 4 * size_t(j)));
    sizes->push_back(U32(d + 8 + 4 * size_t(count) + 4 * size_t(j)));
    attributes->push_back(U32(records + 8 * size_t(j)));
  }
  return 0;
}

COutsideClientService::Answer COutsideClientService::DoReadList(uint32_t readLength, const uint8_t* d, uint32_t n) {
  std::vector<uint32_t> handles, sizes, attributes;
  if (uint32_t e = ParseReadList(d, n, &handles, &sizes, &attributes)) return {e, {}};
  // Each item answers a 16-byte header plus its full slot.
  uint64_t need = 16 * uint64_t(handles.size());
  for (uint32_t s : sizes) need += s;
  // Checked against kMaxAnswer before anything is allocated.
  if (need > readLength || need > kMaxAnswer) return {kSizeWrong, {}};
  if (!SessionOk(d)) return {ocs::kErrInvalidSession, {}};
  // Every handle is checked first, so one unknown handle fails the whole list.
  for (uint32_t h : handles) {
    if (FindNode(h) == nullptr) return {ocs::kErrInvalidNodeHandle, {}};
  }
  Writer headers, values;
  for (size_t j = 0; j < handles.size(); ++j) {
    const Node& node = *FindNode(handles[j]);
    uint32_t status = node.status;
    uint32_t length = static_cast<uint32_t>(node.value.size());
    if (attributes[j] != ocs::kAttributeValue) {
      status = ocs::kBadAttributeIdInvalid;
      length = 0;
    } else if (length > sizes[j]) {
      // A value that does not fit the device's slot is not cut: the item fails.
      status = ocs::kBadTypeMismatch;
      length = 0;
    }
    headers.U32(status);
    headers.U32(length);
    headers.U64(static_cast<uint64_t>(node.timestamp));
    values.Bytes(node.value.data(), length);
    // Values are padded to their slot sizes, and the answer is all headers followed by all slots.
    values.Zeros(sizes[j] - length);
  }
  headers.Bytes(values.b.data(), values.b.size());
  return {0, headers.b};
}

uint32_t COutsideClientService::WriteValue(Node& node, const uint8_t* value, uint32_t length, uint32_t attributeId,
                                           const uint8_t* dims, uint32_t dimCount, uint32_t* second) {
  *second = 0;
  // A write result forced by SetWriteResult wins over every other check and leaves the value
  // untouched.
  if (node.writeStatus != 0 || node.writeSecond != 0) {
    *second = node.writeSecond;
    return node.writeStatus;
  }
  if (attributeId != ocs::kAttributeValue) return ocs::kBadAttributeIdInvalid;
  if (!node.writable) return ocs::kBadNotWritable;
  // An empty value takes any length, but a non-empty one takes only its own: a 4-byte node refuses
  // a 2-byte write.
  if (dimCount == 0) {
    if (!node.value.empty() && node.value.size() != length) return ocs::kBadTypeMismatch;
    node.value.assign(value, value + length);
  } else {
    if (node.dims.size() != dimCount) return ocs::kBadIndexRangeInvalid;
    uint64_t index = 0;
    uint64_t elements = 1;
    for (uint32_t i = 0; i < dimCount; ++i) {
      const uint32_t at = U32(dims + 8 * size_t(i));
      if (at >= node.dims[i]) return ocs::kBadIndexRangeInvalid;
      // Row-major index: with dims {3, 4}, position {1, 2} gives 6. The element length must make
      // the value size exactly, so 12 elements in 48 bytes need length 4.
      index = index * node.dims[i] + at;
      elements *= node.dims[i];
    }
    if (length == 0 || uint64_t(length) * elements != node.value.size()) return ocs::kBadTypeMismatch;
    std::memcpy(node.value.data() + index * length, value, length);
  }
  // The new timestamp and version are what SendSubscriptionData compares against to find changes.
  node.timestamp = Now();
  ++node.version;
  return 0;
}

COutsideClientService::Answer COutsideClientService::DoWriteNode(const uint8_t* d, uint32_t n) {
  if (n < 20) return {kSizeWrong, {}};
  const uint32_t valueLength = U32(d + 12);
  const uint32_t dimCount = U32(d + 16);
  // The body holds handle at 4, attribute at 8, value length at 12, dimension count at 16, 8 bytes
  // per dimension, then the value; one dimension and 4 value bytes make n = 32.
  if (uint64_t(20) + uint64_t(8) * dimCount + valueLength != n) return {kSizeWrong, {}};
  if (!SessionOk(d)) return {ocs::kErrInvalidSession, {}};
  Node* node = FindNode(U32(d + 4));
  if (node == nullptr) return {ocs::kErrInvalidNodeHandle, {}};
  uint32_t second = 0;
  const uint32_t status =
      WriteValue(*node, d + 20 + 8 * size_t(dimCount), valueLength, U32(d + 8), d + 20, dimCount, &second);
  // The write status becomes the answer's result; this form has no second word.
  return {status, {}};
}

COutsideClientService::Answer COutsideClientService::DoWriteList(uint32_t readLength, const uint8_t* d, uint32_t n) {
  if (n < 12) return {kSizeWrong, {}};
  const uint32_t count = U16(d + 6);
  // Items {handle, length, attribute, 0, value}, then 4 reserved bytes.
  std::vector<uint64_t> items;
  uint64_t pos = 8;
  for (uint32_t i = 0; i < count; ++i) {
    // Each item must leave room for its 16-byte head and the 4 trailing bytes before its length is
    // read.
    if (pos + 16 + 4 > n) return {kSizeWrong, {}};
    const uint32_t length = U32(d + pos + 4);
    if (pos + 16 + length + 4 > n) return {kSizeWrong, {}};
    items.push_back(pos);
    pos += 16 + uint64_t(length);
  }
  if (pos + 4 != n) return {kSizeWrong, {}};
  if (U16(d + 4) != 0) return {kDataInvalid, {}};
  // The answer holds a status and a second word per item, 8 bytes each.
  if (uint64_t(8) * count > readLength) return {kSizeWrong, {}};
  if (!SessionOk(d)) return {ocs::kErrInvalidSession, {}};
  // Handles are all checked before any write, so an unknown handle writes nothing.
  for (uint64_t at : items) {
    if (FindNode(U32(d + at)) == nullptr) return {ocs::kErrInvalidNodeHandle, {}};
  }
  Writer w;
  for (uint64_t at : items) {
    uint32_t second = 0;
    // List writes pass no dimensions, so they write whole values only.
    const uint32_t status = WriteValue(*FindNode(U32(d + at)), d + at + 16, U32(d + at + 4), U32(d + at + 8),
                                       nullptr, 0, &second);
    w.U32(status);
    w.U32(second);
  }
  return {0, w.b};
}

COutsideClientService::Answer COutsideClientService::DoSubscription(const uint8_t* source, const uint8_t* d,
                                                                    uint32_t n) {
  // The 16-byte subscription head comes first, then a read list whose first word is the session.
  if (n < 16 + 8) return {kSizeWrong, {}};
  std::vector<uint32_t> handles, sizes, attributes;
  if (uint32_t e = ParseReadList(d + 16, n - 16, &handles, &sizes, &attributes)) return {e, {}};
  if (!SessionOk(d + 16)) return {ocs::kErrInvalidSession, {}};
  // Later data indications will carry a count, 20 bytes per item and each slot, and that total
  // must stay within kMaxAnswer.
  uint64_t dataSize = 4 + 20 * uint64_t(handles.size());
  for (uint32_t s : sizes) dataSize += s;
  if (dataSize > kMaxAnswer) return {kSizeWrong, {}};
  for (uint32_t h : handles) {
    if (FindNode(h) == nullptr) return {ocs::kErrInvalidNodeHandle, {}};
  }
  std::array<uint8_t, 16> revised;
  if (m_revisedSubscription) {
    revised = *m_revisedSubscription;
  } else {
    // The head is echoed unless a revised one was forced; a lifetime below three keep-alives is
    // raised, so a keep-alive of 1000 turns lifetime 2000 into 3000.
    std::memcpy(revised.data(), d, 16);
    // As servers do: the lifetime covers at least three keep-alive periods.
    const uint64_t minLifetime = uint64_t(3) * U32(d + 8);
    if (U32(d + 4) < minLifetime) Put32(revised.data() + 4, static_cast<uint32_t>(std::min<uint64_t>(minLifetime, 0xFFFFFFFFu)));
  }
  // Each call makes a new subscription that replaces the items of the previous one; the counter
  // skips 0 on wrap.
  m_subscriptionId = m_nextSubscription++;
  if (m_nextSubscription == 0) m_nextSubscription = 1;
  m_subItems.clear();
  // Items start unsent, so the first SendSubscriptionData(false) sends all of them.
  for (size_t j = 0; j < handles.size(); ++j) m_subItems.push_back(SubItem{handles[j], sizes[j], 0, false});
  std::memcpy(m_client, source, 8);
  m_haveClient = true;
  Writer w;
  w.Bytes(revised.data(), revised.size());
  w.U32(m_subscriptionId);
  return {0, w.b};
}

COutsideClientService::Answer COutsideClientService::DoGetMethodHandle(const uint8_t* d, uint32_t n) {
  if (n < 12) return {kSizeWrong, {}};
  const uint32_t objectSize = U32(d + 4);
  const uint32_t methodSize = U32(d + 8);
  // Each block must be at least a head and exactly 12 plus its declared length.
  if (objectSize < 12 || methodSize < 12 || uint64_t(12) + objectSize + methodSize != n) return {kSizeWrong, {}};
  const uint8_t* object = d + 12;
  const uint8_t* method = object + objectSize;
  if (!HeadValid(object) || uint64_t(12) + U32(object + 8) != objectSize || !HeadValid(method) ||
      uint64_t(12) + U32(method + 8) != methodSize) {
    return {kDataInvalid, {}};
  }
  if (!SessionOk(d)) return {ocs::kErrInvalidSession, {}};
  const std::vector<uint8_t> objectKey = MakeKey(object, object + 12, objectSize - 12);
  const std::vector<uint8_t> methodKey = MakeKey(method, method + 12, methodSize - 12);
  bool methodKnown = false;
  for (const auto& [handle, m] : m_methods) {
    if (m.methodKey != methodKey) continue;
    methodKnown = true;
    if (m.objectKey == objectKey) {
      Writer w;
      w.U32(handle);
      return {0, w.b};
    }
  }
  // A method known only on another object gives kBadMethodInvalid; a method unknown everywhere
  // gives kBadNodeIdUnknown.
  return {methodKnown ? ocs::kBadMethodInvalid : ocs::kBadNodeIdUnknown, {}};
}

COutsideClientService::Answer COutsideClientService::DoCallMethod(uint32_t readLength, const uint8_t* d, uint32_t n) {
  if (n < 20) return {kSizeWrong, {}};
  const uint32_t inCount = U32(d + 12);
  const uint32_t outCount = U32(d + 16);
  // The descriptors travel without their lengths: a count and 24 bytes per argument.
  const uint64_t fixed = 20 + uint64_t(24) * (uint64_t(inCount) + outCount);
  if (fixed > n) return {kSizeWrong, {}};
  const uint8_t* inRecords = d + 20;
  const uint8_t* outRecords = inRecords + 24 * size_t(inCount);
  uint64_t inputBytes = 0;
  for (uint32_t i = 0; i < inCount; ++i) inputBytes += U32(inRecords + 24 * size_t(i) + 20);
  // Summed in 64 bits; input values fill whatever follows the descriptors.
  if (inputBytes > n - fixed) return {kSizeWrong, {}};
  if (!SessionOk(d)) return {ocs::kErrInvalidSession, {}};
  auto it = m_methods.find(U32(d + 4));
  if (it == m_methods.end()) return {ocs::kErrInvalidMethodHandle, {}};
  Method& m = it->second;
  // A negative inputCount accepts any number of inputs.
  if (m.inputCount >= 0 && inCount < uint32_t(m.inputCount)) return {ocs::kBadArgumentsMissing, {}};
  if (m.inputCount >= 0 && inCount > uint32_t(m.inputCount)) return {ocs::kBadTooManyArguments, {}};
  ++m.calls;
  m.lastInput.assign(d + fixed, d + n);
  // A forced call result still counts the call and records its input.
  if (m.callResult != 0) return {m.callResult, {}};
  // A handler set by SetMethodHandler computes the outputs; otherwise the fixed outputs from
  // AddMethod are used.
  const std::vector<std::vector<uint8_t>> outputs = m.fn ? m.fn(m.lastInput) : m.outputs;
  uint64_t answerSize = 8;
  for (size_t i = 0; i < outputs.size(); ++i) {
    // A described output takes the size of the requester's descriptor, and an extra output takes
    // its own size.
    answerSize += 24 + (i < outCount ? U32(outRecords + 24 * i + 20) : outputs[i].size());
  }
  if (answerSize > readLength || answerSize > kMaxAnswer) return {kSizeWrong, {}};
  Writer records, values;
  for (size_t i = 0; i < outputs.size(); ++i) {
    const std::vector<uint8_t>& v = outputs[i];
    if (i < outCount) {
      const uint8_t* record = outRecords + 24 * i;
      const uint32_t size = U32(record + 20);
      // An output larger than its described slot fails the whole call.
      if (v.size() > size) return {ocs::kBadTypeMismatch, {}};
      records.Bytes(record, 24);
      values.Bytes(v.data(), v.size());
      values.Zeros(size - v.size());
    } else {
      // Outputs beyond the requester's count get a generated 24-byte descriptor holding their own
      // size.
      records.U32(0);
      records.U32(0xFFFFFFFFu);
      records.Zeros(12);
      records.U32(static_cast<uint32_t>(v.size()));
      values.Bytes(v.data(), v.size());
    }
  }
  Writer w;
  w.U32(static_cast<uint32_t>(outputs.size()));
  w.U32(0);
  w.Bytes(records.b.data(), records.b.size());
  w.Bytes(values.b.data(), values.b.size());
  return {0, w.b};
}

// ---- answers and their control --------------------------------------------------------------

void COutsideClientService::Emit(uint32_t service, std::vector<uint8_t> block, Out& out) {
  // Only services that passed ServiceIndex in Handle reach here. Drop wins over hold and delay,
  // and an answer with neither is sent at once.
  const Control& c = m_controls[ocs::ServiceIndex(service)];
  if (c.drop) return;
  if (c.hold || c.delay != 0) {
    m_pending.push_back(Pending{service, c.delay, c.hold, std::move(block)});
    return;
  }
  out.push_back(std::move(block));
}

// Each block is copied into router memory and routed, and later blocks are still tried after a
// failure. The result is the first routing failure, or no-memory when an allocation fails.
MxResult COutsideClientService::SendBlocks(Out& out) {
  MxResult result = MX_OK;
  for (const std::vector<uint8_t>& b : out) {
    uint8_t* block = m_router.AllocCmd(static_cast<uint32_t>(b.size()));
    if (block == nullptr) {
      result = MX_E_NO_MEMORY;
      continue;
    }
    std::memcpy(block, b.data(), b.size());
    const MxResult r = m_router.Route(block);
    if (MxFailed(r) && result == MX_OK) result = r;
  }
  out.clear();
  return result;
}

// Unknown services are ignored by all the control setters.
void COutsideClientService::OverrideResult(uint32_t service, uint32_t result) {
  const int i = ocs::ServiceIndex(service);
  if (i < 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_controls[i].overrideResult = result;
}

void COutsideClientService::ClearOverride(uint32_t service) {
  const int i = ocs::ServiceIndex(service);
  if (i < 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_controls[i].overrideResult.reset();
}

void COutsideClientService::Hold(uint32_t service) {
  const int i = ocs::ServiceIndex(service);
  if (i < 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_controls[i].hold = true;
}

// Held answers of this service with no delay go out now; delayed ones keep waiting for Pump.
void COutsideClientService::Release(uint32_t service) {
  const int i = ocs::ServiceIndex(service);
  if (i < 0) return;
  Out out;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_controls[i].hold = false;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
      if (it->service == service && it->held) {
        it->held = false;
        if (it->pumpsLeft == 0) {
          out.push_back(std::move(it->block));
          it = m_pending.erase(it);
          continue;
        }
      }
      ++it;
    }
  }
  MxIgnore(SendBlocks(out), "the requester times out");
}

void COutsideClientService::Delay(uint32_t service, uint32_t pumps) {
  const int i = ocs::ServiceIndex(service);
  if (i < 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_controls[i].delay = pumps;
}

void COutsideClientService::Drop(uint32_t service, bool drop) {
  const int i = ocs::ServiceIndex(service);
  if (i < 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_controls[i].drop = drop;
}

// Resets every control and releases every hold; answers that still have a delay stay pending for
// Pump.
void COutsideClientService::ClearControls() {
  Out out;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Control& c : m_controls) c = Control{};
    for (auto it = m_pending.begin(); it != m_pending.end();) {
      it->held = false;
      if (it->pumpsLeft == 0) {
        out.push_back(std::move(it->block));
        it = m_pending.erase(it);
        continue;
      }
      ++it;
    }
  }
  MxIgnore(SendBlocks(out), "the requester times out");
}

// A delay of n goes out on the nth Pump: delay 3 counts down to 2, then 1, and is sent on the
// third call. Held answers do not count down.
size_t COutsideClientService::Pump() {
  Out out;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_pending.begin(); it != m_pending.end();) {
      if (!it->held && (it->pumpsLeft <= 1)) {
        out.push_back(std::move(it->block));
        it = m_pending.erase(it);
        continue;
      }
      if (!it->held) --it->pumpsLeft;
      ++it;
    }
  }
  const size_t sent = out.size();
  MxIgnore(SendBlocks(out), "the requester times out");
  return sent;
}

size_t COutsideClientService::PendingAnswers() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pending.size();
}

// ---- model ----------------------------------------------------------------------------------

uint16_t COutsideClientService::AddNamespace(const std::string& uri) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_namespaces.push_back(uri);
  return static_cast<uint16_t>(m_namespaces.size() - 1);
}

uint32_t COutsideClientService::AddNode(const std::vector<uint8_t>& nodeIdBlock, const std::vector<uint8_t>& value,
                                        uint32_t status) {
  std::vector<uint8_t> key = KeyOfBlock(nodeIdBlock);
  std::lock_guard<std::mutex> lock(m_mutex);
  // A malformed block or a key already in the model gives handle 0 and adds nothing.
  if (key.empty() || FindNodeByKey(key) != 0) return 0;
  const uint32_t handle = m_nextNodeHandle++;
  Node& node = m_nodes[handle];
  node.key = std::move(key);
  node.value = value;
  node.status = status;
  node.timestamp = Now();
  return handle;
}

// The version bump makes SendSubscriptionData(false) resend the node.
bool COutsideClientService::SetValue(uint32_t nodeHandle, const std::vector<uint8_t>& value, uint32_t status) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Node* node = FindNode(nodeHandle);
  if (node == nullptr) return false;
  node->value = value;
  node->status = status;
  node->timestamp = Now();
  ++node->version;
  return true;
}

std::vector<uint8_t> COutsideClientService::Value(uint32_t nodeHandle) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const Node* node = FindNode(nodeHandle);
  return node != nullptr ? node->value : std::vector<uint8_t>();
}

void COutsideClientService::SetWritable(uint32_t nodeHandle, bool writable) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (Node* node = FindNode(nodeHandle)) node->writable = writable;
}

// The dimensions must multiply with the element length to the value size, or element writes fail
// with kBadTypeMismatch.
void COutsideClientService::SetDimensions(uint32_t nodeHandle, const std::vector<uint32_t>& lengths) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (Node* node = FindNode(nodeHandle)) node->dims = lengths;
}

// Setting status and second both to 0 restores normal writes.
void COutsideClientService::SetWriteResult(uint32_t nodeHandle, uint32_t status, uint32_t second) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (Node* node = FindNode(nodeHandle)) {
    node->writeStatus = status;
    node->writeSecond = second;
  }
}

// A negative inputCount accepts any number of inputs; malformed blocks give handle 0.
uint32_t COutsideClientService::AddMethod(const std::vector<uint8_t>& objectBlock,
                                          const std::vector<uint8_t>& methodBlock,
                                          const std::vector<std::vector<uint8_t>>& outputs, int32_t inputCount) {
  std::vector<uint8_t> objectKey = KeyOfBlock(objectBlock);
  std::vector<uint8_t> methodKey = KeyOfBlock(methodBlock);
  if (objectKey.empty() || methodKey.empty()) return 0;
  std::lock_guard<std::mutex> lock(m_mutex);
  const uint32_t handle = m_nextMethodHandle++;
  Method& m = m_methods[handle];
  m.objectKey = std::move(objectKey);
  m.methodKey = std::move(methodKey);
  m.outputs = outputs;
  m.inputCount = inputCount;
  return handle;
}

void COutsideClientService::SetCallResult(uint32_t methodHandle, uint32_t status) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_methods.find(methodHandle);
  if (it != m_methods.end()) it->second.callResult = status;
}

void COutsideClientService::SetMethodHandler(uint32_t methodHandle, MethodFn fn) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_methods.find(methodHandle);
  if (it != m_methods.end()) it->second.fn = std::move(fn);
}

std::vector<uint8_t> COutsideClientService::LastCallInput(uint32_t methodHandle) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_methods.find(methodHandle);
  return it != m_methods.end() ? it->second.lastInput : std::vector<uint8_t>();
}

uint32_t COutsideClientService::CallCount(uint32_t methodHandle) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_methods.find(methodHandle);
  return it != m_methods.end() ? it->second.calls : 0;
}

void COutsideClientService::AddBrowseChild(const std::vector<uint8_t>& parentBlock, const std::string& browseName,
                                           const std::vector<uint8_t>& childBlock, uint32_t nodeClass,
                                           uint32_t referenceType) {
  std::vector<uint8_t> parentKey = KeyOfBlock(parentBlock);
  if (parentKey.empty() || KeyOfBlock(childBlock).empty()) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_references.push_back(Reference{std::move(parentKey), childBlock, browseName, nodeClass, referenceType});
}

// A result of 0 clears the count, so connects succeed again.
void COutsideClientService::SetConnectFails(uint32_t result, int32_t count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_connectFailResult = result;
  m_connectFailCount = result == 0 ? 0 : count;
}

void COutsideClientService::SetEndpointUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_endpointUrl = url;
}

void COutsideClientService::SetUser(const std::string& name, const std::string& password) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_user = std::make_pair(name, password);
}

void COutsideClientService::SetRevisedSubscription(const std::optional<std::array<uint8_t, 16>>& header) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_revisedSubscription = header;
}

// Each setter used here takes the mutex itself, so the lock is held only for the final assignment;
// the counter node is read-only and Add sums two inputs.
void COutsideClientService::LoadDemoModel() {
  const uint16_t ns = AddNamespace("urn:morlane:demo");
  const std::vector<uint8_t> demo = ocs::StringNodeId(ns, "Demo");
  const std::vector<uint8_t> counter = ocs::StringNodeId(ns, "Demo.Counter");
  const std::vector<uint8_t> setpoint = ocs::StringNodeId(ns, "Demo.Setpoint");
  const std::vector<uint8_t> message = ocs::StringNodeId(ns, "Demo.Message");
  const std::vector<uint8_t> add = ocs::StringNodeId(ns, "Demo.Add");
  const uint32_t hCounter = AddNode(counter, std::vector<uint8_t>(4, 0));
  SetWritable(hCounter, false);
  AddNode(setpoint, std::vector<uint8_t>(4, 0));
  std::vector<uint8_t> text(32, 0);
  const char hello[] = "Hello from DiVuzAdOruzez";
  std::memcpy(text.data(), hello, sizeof(hello) - 1);
  AddNode(message, text);
  const uint32_t hAdd = AddMethod(demo, add, {std::vector<uint8_t>(4, 0)}, 2);
  // Missing inputs read as 0, and the 32-bit sum wraps on overflow.
  SetMethodHandler(hAdd, [](const std::vector<uint8_t>& in) {
    const uint32_t a = in.size() >= 4 ? U32(in.data()) : 0;
    const uint32_t b = in.size() >= 8 ? U32(in.data() + 4) : 0;
    std::vector<uint8_t> sum(4);
    Put32(sum.data(), a + b);
    return std::vector<std::vector<uint8_t>>{sum};
  });
  AddBrowseChild(ocs::NumericNodeId(0, 85), "Demo", demo, 1, 35);
  AddBrowseChild(demo, "Counter", counter, 2);
  AddBrowseChild(demo, "Setpoint", setpoint, 2);
  AddBrowseChild(demo, "Message", message, 2);
  AddBrowseChild(demo, "Add", add, 4);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_demoCounter = hCounter;
}

// Adds 1 to the 4-byte counter, wrapping at the top, and bumps its version so a subscription
// resends it.
void COutsideClientService::StepDemo() {
  std::lock_guard<std::mutex> lock(m_mutex);
  Node* node = FindNode(m_demoCounter);
  if (m_demoCounter == 0 || node == nullptr || node->value.size() != 4) return;
  Put32(node->value.data(), U32(node->value.data()) + 1);
  node->timestamp = Now();
  ++node->version;
}

// ---- what the service saw -----------------------------------------------------------------------

uint32_t COutsideClientService::RequestCount(uint32_t service) const {
  const int i = ocs::ServiceIndex(service);
  std::lock_guard<std::mutex> lock(m_mutex);
  return i < 0 ? 0 : m_requestCounts[i];
}

uint64_t COutsideClientService::MalformedCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_malformed;
}

std::vector<uint8_t> COutsideClientService::LastRequest(uint32_t service) const {
  const int i = ocs::ServiceIndex(service);
  std::lock_guard<std::mutex> lock(m_mutex);
  return i < 0 ? std::vector<uint8_t>() : m_lastRequests[i];
}

uint32_t COutsideClientService::LastResult(uint32_t service) const {
  const int i = ocs::ServiceIndex(service);
  std::lock_guard<std::mutex> lock(m_mutex);
  return i < 0 ? 0 : m_lastResults[i];
}

COutsideClientService::ConnectInfo COutsideClientService::LastConnect() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lastConnect;
}

uint32_t COutsideClientService::SessionHandle() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_session;
}

// Ends the session as Disconnect does, without a request.
void COutsideClientService::EndSession() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_session = 0;
  m_subscriptionId = 0;
  m_subItems.clear();
}

uint32_t COutsideClientService::SubscriptionId() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_subscriptionId;
}

// ---- indications --------------------------------------------------------------------------------

void COutsideClientService::SetClientAddress(const uint8_t address[8]) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::memcpy(m_client, address, 8);
  m_haveClient = true;
}

// The indication is addressed from this service to the client. Command 2 carries only the read
// length, other commands carry the data, and each indication takes the next invoke id.
std::vector<uint8_t> COutsideClientService::BuildIndication(uint16_t command, uint32_t group, uint32_t offset,
                                                            const std::vector<uint8_t>& data, uint32_t readLength) {
  Writer w;
  w.U32(group);
  w.U32(offset);
  if (command == 2) {
    w.U32(readLength);
  } else {
    w.U32(static_cast<uint32_t>(data.size()));
    w.Bytes(data.data(), data.size());
  }
  std::vector<uint8_t> b(kHeader + w.b.size());
  std::memcpy(b.data(), m_client, 8);
  std::memcpy(b.data() + 8, m_address, 8);
  Put16(b.data() + 16, command);
  Put16(b.data() + 18, kFlagLnk);
  Put32(b.data() + 20, static_cast<uint32_t>(w.b.size()));
  Put32(b.data() + 24, 0);
  Put32(b.data() + 28, m_nextIndicationId++);
  std::memcpy(b.data() + kHeader, w.b.data(), w.b.size());
  return b;
}

MxResult COutsideClientService::SendIndication(uint16_t command, uint32_t code, uint32_t offset,
                                               const std::vector<uint8_t>& data, uint32_t readLength) {
  // Only commands 2 and 3 are sent, and only once a client address is known.
  if (command != 2 && command != 3) return MX_E_INVALID_PARAM;
  Out out;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_haveClient) return MX_E_INVALID_STATE;
    out.push_back(BuildIndication(command, ocs::kIndicationGroup | code, offset, data, readLength));
  }
  return SendBlocks(out);
}

// The block is a count, 16-byte headers, handles, then values padded to slot sizes. With all
// false, only items whose version changed since their last send go; nothing to send gives
// MX_E_NOT_FOUND, and items whose node is gone are skipped.
MxResult COutsideClientService::SendSubscriptionData(bool all) {
  Out out;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_haveClient || m_subscriptionId == 0) return MX_E_INVALID_STATE;
    Writer headers, handles, values;
    uint32_t count = 0;
    for (SubItem& item : m_subItems) {
      const Node* node = FindNode(item.handle);
      if (node == nullptr || (!all && item.sent && item.sentVersion == node->version)) continue;
      uint32_t status = node->status;
      uint32_t length = static_cast<uint32_t>(node->value.size());
      if (length > item.size) {
        status = ocs::kBadTypeMismatch;
        length = 0;
      }
      headers.U32(status);
      headers.U32(length);
      headers.U64(static_cast<uint64_t>(node->timestamp));
      handles.U32(item.handle);
      values.Bytes(node->value.data(), length);
      values.Zeros(item.size - length);
      item.sent = true;
      item.sentVersion = node->version;
      ++count;
    }
    if (count == 0) return MX_E_NOT_FOUND;
    Writer w;
    w.U32(count);
    w.Bytes(headers.b.data(), headers.b.size());
    w.Bytes(handles.b.data(), handles.b.size());
    w.Bytes(values.b.data(), values.b.size());
    out.push_back(BuildIndication(3, ocs::kIndicationGroup | ocs::Ind::SubscriptionData, 0, w.b, 0));
  }
  return SendBlocks(out);
}

MxResult COutsideClientService::SendSubscriptionStatus(uint32_t status) {
  // The id is read under the lock and released before SendIndication, which takes the lock again.
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    id = m_subscriptionId;
  }
  Writer w;
  w.U32(id);
  return SendIndication(3, ocs::Ind::SubscriptionStatus, status, w.b);
}

MxResult COutsideClientService::SendKeepAlive() { return SendIndication(3, ocs::Ind::KeepAlive, 0, {}); }

MxResult COutsideClientService::SendConnectionStatus(uint32_t status, uint32_t hr) {
  Writer w;
  w.U32(status);
  w.U32(hr);
  return SendIndication(3, ocs::Ind::ConnectionStatus, 0, w.b);
}

// The text is sent with a terminating zero.
MxResult COutsideClientService::SendLogText(const std::string& text) {
  std::vector<uint8_t> data(text.begin(), text.end());
  data.push_back(0);
  return SendIndication(3, ocs::Ind::LogText, 0, data);
}

MxResult COutsideClientService::SendClearCounters() { return SendIndication(3, ocs::Ind::ClearCounters, 0, {}); }

MxResult COutsideClientService::SendReadCounters() { return SendIndication(2, ocs::Ind::ReadCounters, 0, {}, 84); }

MxResult COutsideClientService::SendReadLatency() { return SendIndication(2, ocs::Ind::ReadLatency, 0, {}, 32); }

std::vector<COutsideClientService::IndicationAnswer> COutsideClientService::IndicationAnswers() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_indicationAnswers;
}

}  // namespace mxrt
