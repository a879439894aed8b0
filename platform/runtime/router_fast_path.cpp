// The router's fast path: one channel per port that asks for one. A route is the
// target port with the open handle it had when it was resolved, so that a route to a
// port that closed (or closed and opened again) is refused instead of delivered to a
// stranger.
#include <cstring>

#include "os/le_bytes.h"
#include "runtime/router.h"

namespace mxrt {

namespace {
// Commands are judged whole by their 32-byte header: the little-endian 32-bit value at offset 20
// is the length of the data after it, so a 40-byte command announcing 8 data bytes is whole (32 +
// 8 ≤ 40) and one announcing 9 is cut.
constexpr uint32_t kHeader = 32;
uint32_t DataLength(const uint8_t* header) {
  return le::U32(header + 20);
}
// The open handle goes in the high bits and the port in the low 16 bits, so handle 5 and port 851
// give 5 << 16 | 851 = 328531, and RoutePort gives back 851.
uint64_t MakeRoute(uint32_t handle, uint16_t port) { return uint64_t(handle) << 16 | port; }
uint16_t RoutePort(uint64_t route) { return static_cast<uint16_t>(route); }
}  // namespace

// Starts with one reference for the caller of Open, and Open adds the router's own, which Close or
// DropChannels gives back. The destructor is private, so only Release deletes a channel. Its sent
// and refused counters are its own, apart from the router's fast-path counters.
class CRouter::Channel final : public IMxFastPathChannel {
 public:
  Channel(CRouter* router, uint32_t handle, uint16_t port) : m_pRouter(router), m_handle(handle), m_port(port) {}

  uint32_t AddRef() override { return ++m_refs; }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    if (out == nullptr) return MX_E_POINTER;
    *out = nullptr;
    // Only the base interface is answered; anything else leaves out null.
    if (iid != MxIids::Base) return MX_E_NOINTERFACE;
    *out = this;
    AddRef();
    return MX_OK;
  }
  uint32_t Release() override {
    const uint32_t n = --m_refs;
    if (n == 0) delete this;
    return n;
  }

  uint32_t GetHandle() override { return m_handle; }
  uint16_t GetPort() override { return m_port; }
  uint8_t* AllocCmd(uint32_t size) override { return m_pRouter->AllocCmd(size); }
  void FreeCmd(uint8_t* block) override { m_pRouter->FreeCmd(block); }
  MxResult Send(uint64_t route, const uint8_t* header, uint32_t length) override {
    const MxResult r = m_pRouter->FastSend(route, header, length);
    // In queued mode FastSend answers MX_OK on queuing, so such a command counts as sent here even
    // if delivery refuses it later.
    ++(MxSucceeded(r) ? m_nSent : m_nRefused);
    return r;
  }
  MxResult ReleaseRoute(uint64_t) override { return MX_OK; }  // a route holds nothing
  uint32_t GetMaxLength() override { return kFastMaxLength; }
  MxResult GetLocalAddress(uint8_t address[8]) override {
    MxResult r = m_pRouter->GetLocalAddress(address);
    // Bytes 6 and 7 take the channel's port, the same place FastResolve reads a target's port
    // from.
    if (MxSucceeded(r)) le::Put16(address + 6, m_port);
    return r;
  }
  MxResult Resolve(const uint8_t target[8], uint32_t value, uint64_t* route) override {
    if (target == nullptr || route == nullptr) return MX_E_POINTER;
    // Any value but kMxFastPathResolveValue is refused before the router is asked.
    if (value != kMxFastPathResolveValue) return MX_E_INVALID_PARAM;
    return m_pRouter->FastResolve(target, route);
  }
  MxResult GetCounters(uint64_t* sent, uint64_t* refused) override {
    if (sent == nullptr || refused == nullptr) return MX_E_POINTER;
    *sent = m_nSent;
    *refused = m_nRefused;
    return MX_OK;
  }

 private:
  ~Channel() = default;
  CRouter* m_pRouter;
  uint32_t m_handle;
  uint16_t m_port;
  std::atomic<uint32_t> m_refs{1};
  std::atomic<uint64_t> m_nSent{0};
  std::atomic<uint64_t> m_nRefused{0};
};

void CRouter::SetFastPathOffered(bool offered) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_fastPathOffered = offered;
}

bool CRouter::FastPathOffered() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_fastPathOffered;
}

// The port comes from the receive interface, not from the caller. Open answers MX_E_NOT_FOUND when
// the fast path is not offered, the port is not open, or it has a channel already.
MxResult CRouter::Open(IMxHopCmdHandlerHolder* holder, IMxHopFastReceive* receive, IMxFastPathChannel** channel) {
  if (channel == nullptr) return MX_E_POINTER;
  *channel = nullptr;
  if (holder == nullptr || receive == nullptr) return MX_E_POINTER;
  const uint16_t port = receive->GetPort();
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_ports.find(port);
  // Only an open port gets a channel, and only one.
  if (!m_fastPathOffered || it == m_ports.end() || it->second.fast != nullptr) return MX_E_NOT_FOUND;
  const uint32_t handle = m_nextChannel++;
  // Handle 0 is skipped on wrap-around, since a fastHandle of 0 marks a port without a channel.
  if (m_nextChannel == 0) m_nextChannel = 1;
  Channel* c = new Channel(this, handle, port);
  c->AddRef();  // the router's own reference
  m_channels[handle] = c;
  it->second.fast = receive;
  it->second.holder = holder;
  it->second.fastHandle = handle;
  *channel = c;
  return MX_OK;
}

// Every port bound to the handle loses its channel. The router's reference is released only after
// the lock is dropped.
MxResult CRouter::Close(uint32_t handle) {
  Channel* c = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_channels.find(handle);
    if (it == m_channels.end()) return MX_E_NOT_FOUND;
    c = it->second;
    m_channels.erase(it);
    for (auto& p : m_ports) {
      if (p.second.fastHandle != handle) continue;
      p.second.fast = nullptr;
      p.second.holder = nullptr;
      p.second.fastHandle = 0;
    }
  }
  c->Release();
  return MX_OK;
}

void CRouter::DropChannels() {
  std::map<uint32_t, Channel*> channels;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The map is swapped out under the lock and the channels are released outside it.
    channels.swap(m_channels);
  }
  for (auto& c : channels) c.second->Release();
}

bool CRouter::HasFastChannel(uint16_t port) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_ports.find(port);
  return it != m_ports.end() && it->second.fast != nullptr;
}

MxResult CRouter::InstallCmdHandler(uint16_t port, IMxHopCmdHandler* handler) {
  IMxHopCmdHandlerHolder* holder = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_ports.find(port);
    if (it != m_ports.end()) holder = it->second.holder;
  }
  // The holder is copied under the lock; SetCmdHandler is called after the lock is dropped.
  if (holder == nullptr) return MX_E_NOT_FOUND;
  return holder->SetCmdHandler(handler);
}

// Bytes 0 to 5 of the target must be the local net id and bytes 6 and 7 hold the port. The route
// keeps the handle the port has now. Ports absent from m_ports, the logger at port 100 among them,
// answer MX_E_NOT_FOUND.
MxResult CRouter::FastResolve(const uint8_t target[8], uint64_t* route) {
  const uint16_t port = le::U16(target + 6);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!IsLocalNetId(target)) return MX_E_NOT_FOUND;
  auto it = m_ports.find(port);
  if (it == m_ports.end()) return MX_E_NOT_FOUND;  // the logger and lost targets go the normal way
  *route = MakeRoute(it->second.handle, port);
  return MX_OK;
}

MxResult CRouter::FastSend(uint64_t route, const uint8_t* header, uint32_t length) {
  if (header == nullptr) return MX_E_POINTER;
  if (length > kFastMaxLength) return MX_E_SIZE;
  const uint16_t port = RoutePort(route);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_ports.find(port);
    // A stale route is refused before a block is allocated. DeliverFast checks again, because the
    // port may close between the two locks.
    if (it == m_ports.end() || MakeRoute(it->second.handle, port) != route) return MX_E_NOT_FOUND;
  }
  uint8_t* block = AllocCmd(length);
  if (block == nullptr) return MX_E_NO_MEMORY;
  if (length != 0) std::memcpy(block, header, length);
  MarkFast(block, route);
  std::function<void(const uint8_t*)> tap;
  bool queued;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    tap = m_tap;
    queued = m_queued;
    // In queued mode the block is queued before the tap sees it, and Pump delivers it later.
    if (queued) m_queue.push_back(block);
  }
  // The tap reads the length the header announces: a cut command is not shown to it.
  if (tap && length >= kHeader && uint64_t(kHeader) + DataLength(block) <= length) tap(block);
  if (queued) return MX_OK;
  return DeliverFast(block);
}

// Length is the block's capacity. There are four outcomes: the port's own channel takes the block;
// a matching port without a channel gets a whole command through its receive record; a gone port
// answers a whole command with kErrPortNotFound; a cut command to a port without a channel is
// freed. Only the first two count as delivered.
MxResult CRouter::DeliverFast(uint8_t* block) {
  const uint32_t length = Capacity(block);
  const uint64_t route = TakeFastMark(block);
  const uint16_t port = RoutePort(route);
  HopReceiveRecord receive{};
  IMxHopFastReceive* fast = nullptr;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_ports.find(port);
    // The port as it was when the command was sent, not one opened under its number since.
    if (it != m_ports.end() && MakeRoute(it->second.handle, port) == route) {
      receive = it->second.receive;
      fast = it->second.fast;
      found = true;
    }
  }
  const bool whole = length >= kHeader && uint64_t(kHeader) + DataLength(block) <= length;
  MxResult r = MX_E_NOT_FOUND;
  if (found && fast != nullptr) {
    r = fast->ReceiveFast(block, length);  // the port takes the block
  } else if (found && whole) {
    receive.fn(receive.port, block);  // a target without a channel of its own
    r = MX_OK;
  } else if (!found && whole) {
    AnswerUndeliverable(block, kErrPortNotFound);  // as the router's route answers a port that is gone
  } else {
    FreeCmd(block);
  }
  ++(MxSucceeded(r) ? m_nFastDelivered : m_nFastRefused);
  return r;
}

}  // namespace mxrt
