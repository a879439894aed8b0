/*
 * Routes command blocks between the ports of one local router. AllocCmd hides a 16-byte prefix in
 * front of each block, holding a marker, the capacity and a fast route. Route checks a block
 * against that prefix, shows it to the tap, then delivers it at once or queues it for Pump.
 * Deliver hands a block for the local net to the receive function registered by OpenPort, or to
 * the logger, or answers it as undeliverable. One mutex guards the port, name and queue state, and
 * receive functions run outside it.
 */
#include "runtime/router.h"

#include <cstdlib>
#include <cstring>

#include "os/mx_os.h"
#include "os/le_bytes.h"

namespace mxrt {

namespace {
// Size of the block header; the data length is the u32 at offset 20 and the data follows the
// header.
constexpr uint32_t kHeader = 32;
constexpr uint32_t kBlockMagic = 0x4B4C4248;  // marks blocks of this router
constexpr size_t kPrefix = 16;                 // magic u32, capacity u32, fast route: handle u32, port u16
constexpr uint8_t kSumUpNetId[6] = {0xFF, 0xFF, 0, 0, 0, 0};

using le::Put16;
using le::Put32;
using le::U16;
using le::U32;
}  // namespace

CRouter::CRouter() {
  const uint8_t local[6] = {127, 0, 0, 1, 1, 1};
  std::memcpy(m_netId, local, 6);
}

CRouter::~CRouter() {
  for (uint8_t* block : m_queue) FreeCmd(block);
  m_queue.clear();
  DropChannels();
}

uint32_t CRouter::AddRef() { return ++m_refs; }
uint32_t CRouter::Release() { return --m_refs; }

MxResult CRouter::QueryInterface(const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  // The fast-path interface is offered only while FastPathOffered says so; each successful query
  // adds a reference.
  if (iid == MxIids::Base || iid == MxIids::Router) {
    *out = static_cast<IMxRouter*>(this);
  } else if (iid == MxIids::CmdAllocator5 || iid == MxIids::CmdAllocator4 || iid == MxIids::CmdAllocator2) {
    *out = static_cast<IMxCmdAllocator*>(this);
  } else if (iid == MxIids::RouterFastPath && FastPathOffered()) {
    *out = static_cast<IMxRouterFastPath*>(this);
  } else {
    return MX_E_NOINTERFACE;
  }
  AddRef();
  return MX_OK;
}

// ---- blocks ------------------------------------------------------------------------------

uint8_t* CRouter::AllocCmd(uint32_t size) {
  // The caller gets raw + kPrefix. The hidden prefix holds the marker, the requested capacity and
  // handle 0, so a fresh block carries no route. m_nLiveBlocks counts blocks not yet freed.
  uint8_t* raw = static_cast<uint8_t*>(MxMemAllocate(kPrefix + size, nullptr, 0));
  if (raw == nullptr) return nullptr;
  Put32(raw, kBlockMagic);
  Put32(raw + 4, size);
  Put32(raw + 8, 0);
  ++m_nLiveBlocks;
  return raw + kPrefix;
}

void CRouter::FreeCmd(uint8_t* block) {
  if (block == nullptr) return;
  uint8_t* raw = block - kPrefix;
  if (U32(raw) != kBlockMagic) std::abort();  // not a block of this router
  Put32(raw, 0);
  --m_nLiveBlocks;
  MxMemFree(raw);
}

// A block sent through a channel carries its route: the open handle of the target port
// (never 0) and the port number; a block without a route has handle 0.
void CRouter::MarkFast(uint8_t* block, uint64_t route) {
  // A route packs the handle above the 16 port bits. Handle 5 and port 851 give route 0x50353,
  // stored as 5 at prefix offset 8 and 851 at offset 12.
  Put32(block - kPrefix + 8, static_cast<uint32_t>(route >> 16));
  Put16(block - kPrefix + 12, static_cast<uint16_t>(route));
}

bool CRouter::IsFastBlock(const uint8_t* block) { return U32(block - kPrefix + 8) != 0; }

uint64_t CRouter::TakeFastMark(uint8_t* block) {
  const uint64_t route = uint64_t(U32(block - kPrefix + 8)) << 16 | U16(block - kPrefix + 12);
  Put32(block - kPrefix + 8, 0);
  return route;
}

uint32_t CRouter::Capacity(const uint8_t* block) {
  const uint8_t* raw = block - kPrefix;
  return U32(raw) == kBlockMagic ? U32(raw + 4) : 0;
}

// ---- ports -------------------------------------------------------------------------------

uint32_t CRouter::OpenPort(const uint8_t* record) {
  // Record layout: the u32 at 0 must be 1, the port is at 4, the name at 16 (up to 32 bytes), and
  // a little-endian pointer to the receive record at 48. The result is 0 for a bad record, for
  // port 0 or the logger port, for a missing receive function, and for a port already open.
  if (record == nullptr || U32(record) != 1) return 0;
  uint16_t port = U16(record + 4);
  uint64_t receiveBits = 0;
  for (int i = 7; i >= 0; --i) receiveBits = receiveBits << 8 | record[48 + i];
  const HopReceiveRecord* receive = reinterpret_cast<const HopReceiveRecord*>(static_cast<uintptr_t>(receiveBits));
  if (port == 0 || port == kLoggerPort || receive == nullptr || receive->fn == nullptr) return 0;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_ports.count(port) != 0) return 0;
  PortEntry entry;
  entry.receive = *receive;
  entry.handle = m_nextHandle++;
  // Handles skip 0 on wrap, because 0 means failure here and no route in a block prefix.
  if (m_nextHandle == 0) m_nextHandle = 1;
  const char* name = reinterpret_cast<const char*>(record + 16);
  entry.name.assign(name, strnlen(name, 32));
  entry.record.assign(reinterpret_cast<const char*>(record), 56);
  uint32_t handle = entry.handle;
  m_ports[port] = entry;
  return handle;
}

MxResult CRouter::ClosePort(uint16_t port) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A channel left open by the port delivers nothing any more.
  m_names.erase(port);
  m_nameRecords.erase(port);
  return m_ports.erase(port) != 0 ? MX_OK : MX_E_NOT_FOUND;
}

uint16_t CRouter::GetFreePort() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // At most 65536 candidates are tried from m_nextPort, wrapping past 65535 to kFirstFreePort.
  // Port 0, the logger port and open ports are skipped; 0 is returned when none is free.
  for (uint32_t tries = 0; tries < 65536; ++tries) {
    uint16_t port = m_nextPort++;
    if (m_nextPort == 0) m_nextPort = kFirstFreePort;
    if (port != 0 && port != kLoggerPort && m_ports.count(port) == 0) return port;
  }
  return 0;
}

MxResult CRouter::GetLocalAddress(uint8_t address[8]) {
  if (address == nullptr) return MX_E_POINTER;
  std::lock_guard<std::mutex> lock(m_mutex);
  std::memcpy(address, m_netId, 6);
  address[6] = address[7] = 0;
  return MX_OK;
}

MxResult CRouter::Announce(const uint8_t* record) {
  if (record == nullptr) return MX_E_POINTER;
  uint16_t port = U16(record + 4);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_ports.count(port) == 0) return MX_E_NOT_FOUND;
  // The configured refusal applies only to an open port; an unknown port still gets not found.
  if (MxFailed(m_announceRefusal)) return m_announceRefusal;
  const char* text = reinterpret_cast<const char*>(record + 16);
  m_names[port].assign(text, strnlen(text, 32));
  m_nameRecords[port].assign(reinterpret_cast<const char*>(record), 58);
  return MX_OK;
}

MxResult CRouter::Withdraw(uint16_t port) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_nameRecords.erase(port);
  return m_names.erase(port) != 0 ? MX_OK : MX_E_NOT_FOUND;
}

// ---- routing -----------------------------------------------------------------------------

bool CRouter::IsLocalNetId(const uint8_t* netId) {
  // 127.254.5.8.1.1 and 127.254.5.10.1.1 count as one local net, because 8 & ~3 and 10 & ~3 are
  // both 8.
  if (std::memcmp(netId, m_netId, 6) == 0) return true;
  // 127.254.x.y nets differ only in the two low bits of their fourth byte.
  return m_netId[0] == 127 && m_netId[1] == 254 && netId[0] == 127 && netId[1] == 254 && netId[2] == m_netId[2] &&
         (netId[3] & ~3u) == (m_netId[3] & ~3u) && netId[4] == m_netId[4] && netId[5] == m_netId[5];
}

MxResult CRouter::Route(uint8_t* block) {
  if (block == nullptr) return MX_E_POINTER;
  const uint32_t capacity = Capacity(block);
  // Both the header and the data must fit the capacity: with capacity 40, a length of 8 passes and
  // 9 is refused. A block without the marker has capacity 0 and is refused without being freed.
  if (capacity < kHeader || uint64_t(kHeader) + U32(block + 20) > capacity) {
    ++m_nRefused;
    if (capacity != 0) FreeCmd(block);
    return MX_E_DATA_INVALID;
  }
  TakeFastMark(block);  // a block passed on from a fast delivery goes the normal way
  // The internal sum-up address belongs to the module itself: nobody may send from it.
  if (std::memcmp(block + 8, kSumUpNetId, 6) == 0) {
    ++m_nRefused;
    FreeCmd(block);
    return MxModuleError(LnkErr::AccessRefused);
  }
  std::function<void(const uint8_t*)> tap;
  bool queued;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    tap = m_tap;
    queued = m_queued;
    // Only the queuing happens under the lock. The tap and delivery run after it is released, so
    // they can take the lock again.
    if (queued) m_queue.push_back(block);
  }
  if (tap) tap(block);
  // MX_OK only means the block was accepted; an undeliverable block is answered to its sender or
  // freed, not reported here.
  if (!queued) Deliver(block);
  return MX_OK;
}

void CRouter::AnswerUndeliverable(uint8_t* block, uint32_t error) {
  // Responses are dropped, never answered: no ping-pong between routers and ports.
  if ((U16(block + 18) & 1) != 0) {
    FreeCmd(block);
    return;
  }
  // Target and source (8 bytes each) swap places so the answer goes back to the sender, marked as
  // a response, with no data and the error.
  uint8_t tmp[8];
  std::memcpy(tmp, block, 8);
  std::memcpy(block, block + 8, 8);
  std::memcpy(block + 8, tmp, 8);
  Put16(block + 18, static_cast<uint16_t>(U16(block + 18) | 1));
  Put32(block + 20, 0);
  Put32(block + 24, error);
  MxIgnore(Route(block), "an answer that cannot be delivered either is freed by Route");
}

void CRouter::ToLogger(uint8_t* block) {
  const bool response = (U16(block + 18) & 1) != 0;
  // Only a non-response command 8 reaches the logger, with its data after the header; anything
  // else sent to the logger port is answered port not found.
  if (!response && U16(block + 16) == 8) {
    m_logger.ReceiveNotification(block + kHeader, U32(block + 20));
    ++m_nDelivered;
    FreeCmd(block);
    return;
  }
  AnswerUndeliverable(block, kErrPortNotFound);
}

void CRouter::Deliver(uint8_t* block) {
  if (IsFastBlock(block)) {
    MxIgnore(DeliverFast(block), "a fast block that cannot be delivered is answered or freed there");
    return;
  }
  const uint16_t port = U16(block + 6);
  HopReceiveRecord receive{};
  bool found = false;
  bool local;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The lookup is done under the lock, but receive.fn runs after it is released; a receiver that
    // routes a block would otherwise lock the same non-recursive mutex again.
    local = IsLocalNetId(block);
    if (local) {
      auto it = m_ports.find(port);
      if (it != m_ports.end()) {
        receive = it->second.receive;
        found = true;
      }
    }
  }
  if (!local) return AnswerUndeliverable(block, kErrNetNotFound);
  if (!found) {
    if (port == kLoggerPort) return ToLogger(block);
    return AnswerUndeliverable(block, kErrPortNotFound);
  }
  ++m_nDelivered;
  // From here the block belongs to the receiver; Deliver neither frees it nor touches it again.
  receive.fn(receive.port, block);
}

void CRouter::SetLocalNetId(const uint8_t netId[6]) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::memcpy(m_netId, netId, 6);
}

void CRouter::GetLocalNetId(uint8_t netId[6]) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::memcpy(netId, m_netId, 6);
}

void CRouter::SetQueued(bool queued) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_queued = queued;
}

bool CRouter::Pump() {
  uint8_t* block = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_queue.empty()) return false;
    block = m_queue.front();
    m_queue.pop_front();
  }
  Deliver(block);
  return true;
}

size_t CRouter::PumpAll(size_t limit) {
  size_t n = 0;
  while (n < limit && Pump()) ++n;
  return n;
}

size_t CRouter::QueuedCount() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_queue.size();
}

void CRouter::SetTap(std::function<void(const uint8_t*)> tap) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_tap = std::move(tap);
}

bool CRouter::IsPortOpen(uint16_t port) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_ports.count(port) != 0;
}

std::string CRouter::PortName(uint16_t port) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_ports.find(port);
  return it != m_ports.end() ? it->second.name : std::string();
}

std::string CRouter::PortRecord(uint16_t port) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_ports.find(port);
  return it != m_ports.end() ? it->second.record : std::string();
}

std::string CRouter::AnnouncedName(uint16_t port) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_names.find(port);
  return it != m_names.end() ? it->second : std::string();
}

std::string CRouter::AnnounceRecord(uint16_t port) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_nameRecords.find(port);
  return it != m_nameRecords.end() ? it->second : std::string();
}

}  // namespace mxrt
