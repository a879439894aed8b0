/*
 * Runtime-side services for the host: a process image, readiness and deferred-call objects, and
 * the system ports that answer command blocks. CProcessImage hands out 8-byte-aligned areas from
 * one fixed buffer under a mutex. CDeferredCalls holds a reference to each queued callback until
 * Pump runs it or Cancel drops it. CSystemPorts opens three router ports whose receive records
 * point back at it. Handle answers reads with fixed or zero data and, for writes, changes an
 * object's state or creates an object. Open must succeed before blocks arrive, and Close (also run
 * by the destructor) closes the ports and frees the records.
 */
#include "runtime/pubsub_runtime.h"

#include <cstring>

#include "os/le_bytes.h"
#include "runtime/object_server.h"
#include "runtime/port_record.h"
#include "runtime/router.h"

namespace mxrt {

namespace {
using le::Put16;
using le::Put32;
using le::U16;
using le::U32;
constexpr uint32_t kHeader = 32;
constexpr uint16_t kFlagLnk = 0x0004;
constexpr uint16_t kFlagResponse = 0x0001;
}  // namespace

// ---- process image -------------------------------------------------------------------------

CProcessImage::CProcessImage(uint32_t size) : m_memory(size, 0) {}
CProcessImage::~CProcessImage() = default;

MxResult CProcessImage::QueryInterface(const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  if (iid == MxIids::Base || iid == MxIids::ProcessImage) {
    *out = static_cast<IMxProcessImage*>(this);
  } else if (iid == MxIids::ProcessImageIo) {
    *out = static_cast<IMxProcessImageIo*>(this);
  } else {
    *out = nullptr;
    return MX_E_NOINTERFACE;
  }
  // On success the caller owns one reference and must Release it.
  AddRef();
  return MX_OK;
}

MxResult CProcessImage::AllocArea(uint32_t size, uint32_t, uint32_t areaId, uint8_t** area) {
  if (area == nullptr) return MX_E_POINTER;
  std::lock_guard<std::mutex> g(m_mutex);
  // The sum is taken in 64 bits so a huge size cannot wrap past the check. The second argument is
  // ignored.
  if (size == 0 || uint64_t(m_next) + size > m_memory.size()) return MxModuleError(LnkErr::SizeWrong);
  *area = m_memory.data() + m_next;
  std::memset(*area, 0, size);
  m_areas.push_back({*area, size, areaId});
  // The next area starts on an 8-byte boundary: a 5-byte area advances m_next by 8.
  m_next += (size + 7) & ~7u;
  return MX_OK;
}

MxResult CProcessImage::FreeArea(uint8_t* area) {
  std::lock_guard<std::mutex> g(m_mutex);
  for (auto it = m_areas.begin(); it != m_areas.end(); ++it)
    if (it->p == area) {
      m_areas.erase(it);
      // Space is reclaimed only once every area is freed; until then m_next keeps growing.
      if (m_areas.empty()) m_next = 0;
      return MX_OK;
    }
  return MX_E_NOT_FOUND;
}

MxResult CProcessImage::GetAreaSize(uint8_t* area, uint32_t* size) {
  std::lock_guard<std::mutex> g(m_mutex);
  for (const Slot& a : m_areas)
    if (a.p == area) {
      if (size != nullptr) *size = a.size;
      return MX_OK;
    }
  return MX_E_NOT_FOUND;
}

MxResult CProcessImage::InputUpdate(IMxBase*) {
  ++m_inputUpdates;
  // Counts the call and returns whatever m_updateResult holds.
  return m_updateResult.load();
}
MxResult CProcessImage::OutputUpdate(IMxBase*) {
  ++m_outputUpdates;
  return m_updateResult.load();
}

size_t CProcessImage::AreasInUse() {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_areas.size();
}

uint8_t* CProcessImage::Area(uint32_t areaId, uint32_t* size) {
  std::lock_guard<std::mutex> g(m_mutex);
  // Searches newest first, so when two areas share an id the latest one is returned.
  for (auto it = m_areas.rbegin(); it != m_areas.rend(); ++it)
    if (it->areaId == areaId) {
      if (size != nullptr) *size = it->size;
      return it->p;
    }
  return nullptr;
}

// ---- readiness and deferred call ---------------------------------------------------------------

MxResult CReadinessObject::QueryInterface(const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  if (!(iid == MxIids::Base || iid == MxIids::Readiness)) {
    *out = nullptr;
    return MX_E_NOINTERFACE;
  }
  *out = static_cast<IMxReadiness*>(this);
  AddRef();
  return MX_OK;
}

CDeferredCalls::~CDeferredCalls() {
  // Drops the reference that Defer took for each call never run.
  for (auto& c : m_queue) c.first->Release();
}

MxResult CDeferredCalls::QueryInterface(const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  if (!(iid == MxIids::Base || iid == MxIids::DeferredCall)) {
    *out = nullptr;
    return MX_E_NOINTERFACE;
  }
  *out = static_cast<IMxDeferredCall*>(this);
  AddRef();
  return MX_OK;
}

MxResult CDeferredCalls::Cancel(IMxDeferredCallback* callback) {
  std::lock_guard<std::mutex> g(m_mutex);
  for (auto it = m_queue.begin(); it != m_queue.end();) {
    // Removes every queued call of this callback, each with the reference it held.
    if (it->first == callback) {
      it->first->Release();
      it = m_queue.erase(it);
    } else {
      ++it;
    }
  }
  return MX_OK;
}

MxResult CDeferredCalls::Defer(IMxDeferredCallback* callback, uint32_t argument) {
  if (callback == nullptr) return MX_E_POINTER;
  // The reference is taken before queueing and is released after Run, by Cancel, or by the
  // destructor.
  callback->AddRef();
  std::lock_guard<std::mutex> g(m_mutex);
  m_queue.emplace_back(callback, argument);
  return MX_OK;
}

// Runs calls one by one outside the lock, so Run may Defer or Cancel without deadlock. Calls
// deferred during pumping run in the same Pump. Returns the count run.
size_t CDeferredCalls::Pump() {
  size_t n = 0;
  for (;;) {
    std::pair<IMxDeferredCallback*, uint32_t> call;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      if (m_queue.empty()) return n;
      call = m_queue.front();
      m_queue.pop_front();
    }
    MxIgnore(call.first->Run(call.second), "the deferred call handles its own failure");
    call.first->Release();
    ++n;
  }
}

// ---- system ports ---------------------------------------------------------------------------

struct CSystemPorts::Receive {
  HopReceiveRecord record;
  CSystemPorts* owner;
  uint16_t port;
};

// Orders GUIDs by their stored 16-byte form, for the m_failures map.
bool CSystemPorts::GuidLess::operator()(const MxGuid& a, const MxGuid& b) const {
  uint8_t x[16], y[16];
  a.Store(x);
  b.Store(y);
  return std::memcmp(x, y, 16) < 0;
}

CSystemPorts::CSystemPorts(CObjectServer& server, CRouter& router) : m_server(server), m_router(router) {
  m_syncAnswer.assign(80, 0);
  // 80 fixed bytes, each 0xA0 plus its index, sent back for sync reads.
  for (uint32_t i = 0; i < 80; ++i) m_syncAnswer[i] = static_cast<uint8_t>(0xA0 + i);
}

CSystemPorts::~CSystemPorts() { Close(); }

MxResult CSystemPorts::Open() {
  for (uint16_t port : {kStatePort, kServicePort, kSyncPort}) {
    auto* r = new Receive{{nullptr, &CSystemPorts::ReceiveThunk}, this, port};
    // The record's port pointer is the Receive itself, which is how ReceiveThunk finds the owner
    // and the port number.
    r->record.port = r;
    uint8_t record[kPortRecordSize];
    FillPortRecord(record, port, "System", &r->record);
    // On failure, ports opened earlier stay in m_receives and are closed by Close.
    if (m_router.OpenPort(record) == 0) {
      delete r;
      return MxModuleError(LnkErr::NotInitialised);
    }
    m_receives.push_back(r);
  }
  return MX_OK;
}

void CSystemPorts::Close() {
  for (Receive* r : m_receives) {
    MxIgnore(m_router.ClosePort(r->port), "teardown: nothing left to undo");
    delete r;
  }
  m_receives.clear();
}

void CSystemPorts::FailCreation(const MxGuid& classId, uint32_t error) { m_failures[classId] = error; }

void CSystemPorts::ReceiveThunk(void* port, uint8_t* block) {
  auto* r = static_cast<Receive*>(port);
  r->owner->Handle(r->port, block);
  // The block is freed right after Handle, so Handle and Answer must not keep it. Answer copies
  // what it needs into a new block.
  r->owner->m_router.FreeCmd(block);
}

void CSystemPorts::Answer(const uint8_t* request, uint32_t result, const uint8_t* data, uint32_t length, bool read) {
  const uint32_t dataLength = read ? 8 + length : 4;
  uint8_t* b = m_router.AllocCmd(kHeader + dataLength);
  // With no block to send, the request goes unanswered.
  if (b == nullptr) return;
  // The answer swaps the request's first two 8-byte fields, keeps its command and the word at 28,
  // and marks itself as a response.
  std::memcpy(b, request + 8, 8);
  std::memcpy(b + 8, request, 8);
  Put16(b + 16, U16(request + 16));
  Put16(b + 18, kFlagLnk | kFlagResponse);
  Put32(b + 20, dataLength);
  Put32(b + 24, 0);
  Put32(b + 28, U32(request + 28));
  Put32(b + kHeader, result);
  if (read) {
    Put32(b + kHeader + 4, length);
    if (length != 0) std::memcpy(b + kHeader + 8, data, length);
  }
  MxIgnore(m_router.Route(b), "the router answers or frees a block it cannot deliver");
}

uint32_t CSystemPorts::SetState(uint32_t objectId, uint32_t state) {
  IMxObject* obj = nullptr;
  if (MxFailed(m_server.GetObject(objectId, MxIids::Object, reinterpret_cast<void**>(&obj))) || obj == nullptr)
    return LnkErr::NotFound.Number();
  // Downward one state at a time (OP is left only to SAFEOP).
  uint32_t current = 0;
  MxIgnore(obj->GetObjState(&current), "outputs preset: state unknown");
  MxResult r = MX_OK;
  // Steps down through OP, SAFEOP, PREOP and INIT, one SetObjState each, and stops at the first
  // failure. A step below the target is clamped to it. This relies on lower states having lower
  // numbers.
  while (MxSucceeded(r) && state < current) {
    current = current == kMxStateOp ? kMxStateSafeop : current == kMxStateSafeop ? kMxStatePreop : kMxStateInit;
    if (current < state) current = state;
    r = obj->SetObjState(current, &m_server, nullptr, 0);
  }
  // Upward moves go straight to the target in one call.
  if (MxSucceeded(r) && state > current) r = obj->SetObjState(state, &m_server, nullptr, 0);
  obj->Release();
  return MxLnkErrorOf(r).Number();
}

uint32_t CSystemPorts::Create(const uint8_t* record, uint32_t length) {
  // Records shorter than 192 bytes are refused.
  if (length < 192) return LnkErr::DataInvalid.Number();
  const MxGuid classId = MxGuid::Load(record);
  auto f = m_failures.find(classId);
  // An error stored by FailCreation for this class is returned before anything is read or created.
  if (f != m_failures.end()) return f->second;
  char name[129] = {};
  // 128 bytes copied into a zeroed 129-byte buffer, so the name is always terminated.
  std::memcpy(name, record + 48, 128);
  uint32_t objectId = U32(record + 16);
  // An id of 0xFFFFFFFF is passed on as 0.
  if (objectId == 0xFFFFFFFFu) objectId = 0;
  IMxObject* obj = nullptr;
  const MxResult r = m_server.CreateObject(classId, MxIids::Object, reinterpret_cast<void**>(&obj), name,
                                           U32(record + 20), objectId, U32(record + 24), record + 180, length - 180);
  if (MxFailed(r)) return MxLnkErrorOf(r).Number();
  uint32_t id = 0;
  MxIgnore(obj->GetObjectId(&id), "outputs preset: no id");
  // Kept so ShutdownCreated can take each object to INIT, newest first.
  m_created.push_back(id);
  // The object lives as long as it is registered with the object server.
  obj->Release();
  return 0;
}

void CSystemPorts::ShutdownCreated() {
  for (auto it = m_created.rbegin(); it != m_created.rend(); ++it) SetState(*it, kMxStateInit);
  m_created.clear();
}

void CSystemPorts::Handle(uint16_t port, uint8_t* block) {
  const uint16_t flags = U16(block + 18);
  // Incoming responses are dropped without an answer.
  if ((flags & kFlagResponse) != 0) return;
  const uint16_t cmd = U16(block + 16);
  const uint32_t n = U32(block + 20);
  const uint8_t* d = block + kHeader;
  // Blocks with fewer than 12 data bytes, and commands other than 2 (read) or 3 (write), get
  // NotSupported.
  if (n < 12 || (cmd != 2 && cmd != 3)) return Answer(block, LnkErr::NotSupported.Number(), nullptr, 0, cmd == 2);
  const uint32_t group = U32(d), offset = U32(d + 4), length = U32(d + 8);
  if (cmd == 2) {
    if (port == kSyncPort && group == 0x2BE) {
      // While m_holdSync is set, sync reads get no answer at all.
      if (m_holdSync) return;
      // Capped at the 80 bytes held: a request for 100 gets 80.
      const uint32_t k = length < m_syncAnswer.size() ? length : static_cast<uint32_t>(m_syncAnswer.size());
      return Answer(block, 0, m_syncAnswer.data(), k, true);
    }
    // Task parameters: zeros of the asked length.
    std::vector<uint8_t> zeros(length < 4096 ? length : 4096, 0);
    (void)offset;
    // The offset is not used, and the data is capped at 4096 bytes: a request for 10000 gets 4096
    // zeros.
    return Answer(block, 0, zeros.data(), static_cast<uint32_t>(zeros.size()), true);
  }
  // A write must carry length bytes after its 12-byte head; the sum is taken in 64 bits so a huge
  // length cannot wrap.
  if (uint64_t(length) + 12 > n) return Answer(block, LnkErr::DataInvalid.Number(), nullptr, 0, false);
  const uint8_t* data = d + 12;
  // Exactly 12 bytes: the object id, then the target state.
  if (group == 0x100 && length == 12) return Answer(block, SetState(U32(data), U32(data + 4)), nullptr, 0, false);
  if (group == 3) return Answer(block, Create(data, length), nullptr, 0, false);
  // Writes to any other group are acknowledged with success and ignored.
  Answer(block, 0, nullptr, 0, false);
}

}  // namespace mxrt
