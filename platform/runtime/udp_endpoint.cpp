/*
 * Implements the runtime's UDP endpoint object: one IPv4 adapter, one send socket bound to the
 * adapter's address, and up to 64 receive ports that are either unicast ports on that address or
 * multicast group ports. Parameters are set and read through SetObjPara and GetObjPara, some of
 * them only while the object is still in its init state. Leaving init runs Start, which resolves
 * the adapter, takes the shared receive buffer and opens the send socket; returning to init, or
 * the final release, runs Stop. Poll takes a snapshot of the open ports under m_mutex and then,
 * under m_pollMutex, reads a batch of datagrams from each one into the buffer and hands them to
 * that port's callback. Ports and group joins are reference-counted, and group memberships are
 * held on the send socket.
 */
#include "runtime/udp_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "os/le_bytes.h"
#include "os/mx_os.h"
#include "runtime/runtime_object.h"

namespace {

constexpr uint32_t kMaxPorts = 64;
constexpr uint32_t kMaxGroups = 32;
constexpr uint32_t kPollBatch = 64;  // datagrams per port and poll
constexpr uint32_t kLargestDatagram = 65507;
const MxResult kGeneral = MxModuleError(LnkErr::General);
const MxResult kAlreadyPresent = MxModuleError(LnkErr::AlreadyPresent);
const MxResult kAccessRefused = MxModuleError(LnkErr::AccessRefused);
const MxResult kBusy = MxModuleError(LnkErr::Busy);
const MxResult kNoMoreHandles = MxModuleError(LnkErr::NoMoreHandles);
const MxResult kNotResolved = MxModuleError(LnkErr::Aborted);

bool IsMulticast(uint32_t address) { return (address >> 28) == 0xE; }

// One receive-port slot. A port and group pair identifies it, so the same port number can sit in
// several slots if their groups differ.
struct PortEntry {
  uint16_t port = 0;  // 0: free
  uint32_t group = 0;  // 0: a unicast port on the adapter's address, else the multicast group
  // The number of OpenPort or OpenGroupPort calls made with the same callback; Close frees the
  // slot only when this count reaches zero.
  uint32_t openings = 0;
  int fd = -1;
  IMxUdpReceiveCallback* callback = nullptr;
};

// One joined multicast group. The membership itself lives on the send socket, and joins counts the
// JoinGroup calls that are still outstanding.
struct GroupEntry {
  uint32_t group = 0;  // 0: free
  uint32_t joins = 0;
};

class CUdpEndpoint final : public mxrt::CRuntimeObject, public IMxUdpEndpoint, public IMxUdpPort {
 public:
  CUdpEndpoint() : CRuntimeObject(MxClsids::UdpEndpoint) {
    // The mode is stored as raw bytes and its length, without a terminating NUL.
    std::memcpy(m_mode, "INTERNALMODE", 12);
    m_modeLength = 12;
  }

  uint32_t AddRef() override { return CRuntimeObject::AddRef(); }
  uint32_t Release() override { return CRuntimeObject::Release(); }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    return QueryFaces(iid, out,
                      {{MxIids::UdpEndpoint, static_cast<IMxUdpEndpoint*>(this)}, {MxIids::UdpPort, static_cast<IMxUdpPort*>(this)}});
  }

  // ---- parameters ----
  MxResult SetObjPara(uint32_t id, uint32_t length, const void* data, uint32_t context) override {
    // A null data pointer is accepted only for parameters that take no bytes.
    if (data == nullptr && length != 0) return MX_E_POINTER;
    const auto* bytes = static_cast<const uint8_t*>(data);
    switch (id) {
      case kMxPidUdpDiagnostics:
        if (length != 0) return MX_E_SIZE;
        for (auto& c : m_counters) c.store(0);
        return MX_OK;
      case kMxPidUdpOptionA:
      case kMxPidUdpOptionB:
        if (length != 1) return MX_E_SIZE;
        (id == kMxPidUdpOptionA ? m_optionA : m_optionB) = bytes[0];
        return MX_OK;
      case kMxPidUdpMode:
        // The mode is 1 to 15 bytes long, is copied as it is, and needs no NUL.
        if (length == 0 || length > sizeof m_mode) return MX_E_SIZE;
        std::memcpy(m_mode, bytes, length);
        m_modeLength = length;
        return MX_OK;
      case kMxPidUdpMaxMessageSize: {
        if (length != 4) return MX_E_SIZE;
        const uint32_t v = le::U32(bytes);
        // 65507 is the largest IPv4 UDP payload: 65535 minus the 20-byte IP header minus the
        // 8-byte UDP header.
        if (v == 0 || v > kLargestDatagram) return MX_E_INVALID_PARAM;
        if (State() != kMxStateInit) return MX_E_INVALID_STATE;  // the receive buffer is sized by it
        m_maxMessageSize = v;
        return MX_OK;
      }
      case kMxPidUdpTask:
        if (length != 4) return MX_E_SIZE;
        m_task = le::U32(bytes);
        return MX_OK;
      case kMxPidUdpAdapter:
        if (length != sizeof(MxUdpAdapterSetting)) return MX_E_SIZE;
        if (State() != kMxStateInit) return MX_E_INVALID_STATE;
        // The setting's layout is a little-endian address in its first 4 bytes, followed by the
        // name.
        m_adapter.address = le::U32(bytes);
        std::memcpy(m_adapter.name, bytes + 4, sizeof m_adapter.name);
        if (std::memchr(m_adapter.name, 0, sizeof m_adapter.name) == nullptr) {
          std::memset(&m_adapter, 0, sizeof m_adapter);
          return MX_E_INVALID_PARAM;  // the name needs its NUL
        }
        return MX_OK;
      default:
        return MX_E_PARAM_NOT_SERVED;
    }
  }

  // The usual size query: when *data is null or *length is too small, *length receives the needed
  // size and MX_E_SIZE is returned, so the caller can allocate and call again. buffer must be
  // large enough for the biggest answer.
  MxResult GetObjPara(uint32_t id, uint32_t* length, void** data, uint32_t context) override {
    if (length == nullptr || data == nullptr) return MX_E_POINTER;
    uint8_t buffer[96];
    uint32_t size;
    switch (id) {
      case kMxPidUdpDiagnostics: {
        size = sizeof(MxUdpDiagnostics);
        std::memset(buffer, 0, size);
        // Each counter is written as a little-endian uint32 in enum order; whatever else
        // MxUdpDiagnostics holds stays zero.
        for (size_t i = 0; i < kCounterCount; ++i) le::Put32(buffer + 4 * i, m_counters[i].load());
        break;
      }
      case kMxPidUdpOptionA:
      case kMxPidUdpOptionB:
        buffer[0] = id == kMxPidUdpOptionA ? m_optionA : m_optionB;
        size = 1;
        break;
      case kMxPidUdpMode:
        std::memcpy(buffer, m_mode, m_modeLength);
        size = m_modeLength;
        break;
      case kMxPidUdpMaxMessageSize:
        le::Put32(buffer, m_maxMessageSize);
        size = 4;
        break;
      case kMxPidUdpTask:
        le::Put32(buffer, m_task);
        size = 4;
        break;
      case kMxPidUdpAdapter: {
        // Before resolution this returns the configured address, where 0 means the adapter is
        // chosen by name. After resolution it returns the address actually found.
        le::Put32(buffer, m_resolved ? m_address : m_adapter.address);
        std::memcpy(buffer + 4, m_adapter.name, sizeof m_adapter.name);
        size = sizeof(MxUdpAdapterSetting);
        break;
      }
      default:
        return MX_E_PARAM_NOT_SERVED;
    }
    if (*data == nullptr || *length < size) {
      *length = size;
      return MX_E_SIZE;
    }
    std::memcpy(*data, buffer, size);
    *length = size;
    return MX_OK;
  }

  // ---- IMxUdpEndpoint ----
  MxResult OpenPort(uint16_t port, IMxUdpReceiveCallback* callback) override { return Open(0, port, callback); }
  // A unicast port is stored with group 0.
  MxResult ClosePort(uint16_t port) override { return Close(0, port); }
  MxResult OpenGroupPort(uint32_t group, uint16_t port, IMxUdpReceiveCallback* callback) override {
    if (!IsMulticast(group)) return MX_E_INVALID_PARAM;
    return Open(group, port, callback);
  }
  MxResult CloseGroupPort(uint32_t group, uint16_t port) override {
    if (!IsMulticast(group)) return MX_E_INVALID_PARAM;
    return Close(group, port);
  }

  MxResult SendTo(uint32_t address, uint16_t port, uint16_t sourcePort, uint32_t length, const uint8_t* data,
  uint32_t flags, const uint32_t* sendInterface) override {
    if (data == nullptr && length != 0) return MX_E_POINTER;
    MxResult r = CheckSend(address, port, length);
    if (MxFailed(r)) {
      Count(kSendFailed, +1);
      return r;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(address);
    to.sin_port = htons(port);
    std::lock_guard<std::mutex> g(m_mutex);
    // A nonzero sourcePort that matches an open unicast port sends from that port's socket, so the
    // datagram carries that source port. Any other case uses the send socket, whose port the
    // kernel picked.
    const PortEntry* from = sourcePort != 0 ? Find(0, sourcePort) : nullptr;
    const int fd = from != nullptr ? from->fd : m_sendFd;
    // For multicast only, the outgoing interface is switched for this one send and then put back
    // to the adapter's index. Because this happens under m_mutex, no other send sees the switched
    // interface.
    const bool otherInterface = IsMulticast(address) && sendInterface != nullptr && *sendInterface != 0;
    if (otherInterface && !SetMulticastInterface(fd, *sendInterface)) {
      Count(kSendFailed, +1);
      return MX_E_INVALID_PARAM;
    }
    ssize_t n;
    do {
      n = sendto(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } while (n < 0 && errno == EINTR);
    // errno is saved here, because the SetMulticastInterface call that follows may overwrite it.
    const int e = errno;
    if (otherInterface) SetMulticastInterface(fd, m_ifIndex);
    // A short send also counts as a failure. Full socket buffers or no buffer space give kBusy;
    // every other failure gives kGeneral.
    if (n != static_cast<ssize_t>(length)) {
      Count(kSendFailed, +1);
      return n < 0 && (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) ? kBusy : kGeneral;
    }
    Count(kSent, +1);
    return MX_OK;
  }

  MxResult GetLocalAddress(uint32_t* address) override {
    if (address == nullptr) return MX_E_POINTER;
    if (!m_resolved) return kNotResolved;
    *address = m_address;
    return MX_OK;
  }

  MxResult JoinGroup(uint32_t group) override { return Membership(group, true); }
  MxResult LeaveGroup(uint32_t group) override { return Membership(group, false); }

  // ---- IMxUdpPort ----
  MxResult Open(uint32_t, uint32_t, uint32_t) override { return m_sendFd >= 0 ? MX_OK : MX_E_INVALID_STATE; }

  MxResult Poll() override {
    // m_buffer exists only between a successful Start and Stop.
    if (m_buffer == nullptr) return MX_E_INVALID_STATE;
    // The ports as they are now, each with a reference on its callback, so that a
    // callback may open or close ports while it runs.
    struct Target {
      uint16_t port;
      int fd;
      IMxUdpReceiveCallback* callback;
    } targets[kMaxPorts];
    uint32_t count = 0;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      for (auto& e : m_ports) {
        if (e.port == 0) continue;
        // dup gives Poll a descriptor of its own, so a callback that closes this port closes only
        // the endpoint's copy and the loop below keeps reading from a valid fd. If dup fails, fd
        // is -1: the port is skipped, but its callback is still released.
        targets[count++] = {e.port, dup(e.fd), e.callback};
        e.callback->AddRef();
      }
    }
    std::lock_guard<std::mutex> poll(m_pollMutex);  // one poller at a time: the buffer is shared
    for (uint32_t i = 0; i < count; ++i) {
      if (targets[i].fd >= 0) {
        // At most kPollBatch datagrams are read per port and poll; the loop stops at the first
        // read that finds nothing. Dropped datagrams also count toward the batch.
        for (uint32_t k = 0; k < kPollBatch && ReceiveOne(targets[i].fd, targets[i].port, targets[i].callback); ++k) {
        }
        close(targets[i].fd);
      }
      targets[i].callback->Release();
    }
    return MX_OK;
  }

 protected:
  // Leaving init starts the endpoint, and a failure there is returned. Entering init stops it. All
  // other transitions change nothing.
  MxResult OnStep(uint32_t from, uint32_t to) override {
    if (from == kMxStateInit) return Start();
    if (to == kMxStateInit) Stop();
    return MX_OK;
  }

 private:
  enum Counter : size_t {
    kSent,
    kSendFailed,
    kReceived,
    kNotTaken,
    kDroppedTooLong,
    kDroppedForeign,
    kReceiveErrors,
    kPortsOpen,
    kGroupsJoined,
    kCounterCount
  };
  // A delta of -1 becomes 0xFFFFFFFF, and adding it modulo 2^32 decrements the counter.
  void Count(Counter c, int delta) { m_counters[c].fetch_add(static_cast<uint32_t>(delta)); }

  // Releasing the last reference closes every port and socket through Stop.
  ~CUdpEndpoint() override { Stop(); }

  // Resolves the adapter, opens the send socket and takes the receive buffer.
  MxResult Start() {
    MxResult r = ResolveAdapter();
    if (MxFailed(r)) return r;
    // The extra byte lets an oversized datagram be detected. With a maximum of 1472, a 1500-byte
    // datagram comes back with n = 1500 (MSG_TRUNC), which is above 1472, so it is dropped.
    m_buffer = static_cast<uint8_t*>(MxMemAllocate(m_maxMessageSize + 1, nullptr, 0));
    if (m_buffer == nullptr) {
      // The resolution is undone, so GetLocalAddress goes on reporting kNotResolved.
      m_resolved = false;
      return MX_E_NO_MEMORY;
    }
    // Port 0 lets the kernel choose the port. The socket is not shared.
    m_sendFd = OpenSocket(m_address, 0, false);
    if (m_sendFd < 0) {
      Stop();
      return kGeneral;
    }
    return MX_OK;
  }

  // The ports are moved out under m_mutex, but they are closed and notified only after the mutex
  // is released. A callback that calls ClosePort or OpenPort therefore does not wait on a mutex
  // its own thread already holds.
  void Stop() {
    PortEntry ports[kMaxPorts];
    {
      std::lock_guard<std::mutex> g(m_mutex);
      for (uint32_t i = 0; i < kMaxPorts; ++i) {
        ports[i] = m_ports[i];
        m_ports[i] = PortEntry{};
      }
      for (auto& grp : m_groups) {
        // Memberships are dropped while the send socket that holds them is still open.
        if (grp.group != 0 && m_sendFd >= 0) ChangeMembership(grp.group, false);
        grp = GroupEntry{};
      }
      if (m_sendFd >= 0) close(m_sendFd);
      m_sendFd = -1;
      m_counters[kPortsOpen].store(0);
      m_counters[kGroupsJoined].store(0);
    }
    for (auto& e : ports) {
      if (e.port == 0) continue;
      close(e.fd);
      MxIgnore(e.callback->OnUdpEvent(kMxUdpEventPortClosed, e.port), "the callback handles its own failure");
      e.callback->Release();
    }
    // Taking m_pollMutex waits for a running Poll to finish using the buffer before the buffer is
    // freed.
    std::lock_guard<std::mutex> poll(m_pollMutex);
    MxMemFree(m_buffer);
    m_buffer = nullptr;
    m_resolved = false;
  }

  // With an adapter address set, the first IPv4 entry carrying that address wins. Otherwise the
  // first IPv4 entry whose name matches wins, and the name defaults to "lo". An entry whose
  // interface index cannot be found does not count as a match, and the search goes on.
  MxResult ResolveAdapter() {
    const bool byAddress = m_adapter.address != 0;
    const char* name = m_adapter.name[0] != 0 ? m_adapter.name : "lo";
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return kGeneral;
    bool found = false;
    for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
      const uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
      if (byAddress ? address == m_adapter.address : std::strcmp(a->ifa_name, name) == 0) {
        m_address = address;
        m_ifIndex = if_nametoindex(a->ifa_name);
        found = m_ifIndex != 0;
      }
    }
    freeifaddrs(list);
    if (!found) return MX_E_NOT_FOUND;
    m_resolved = true;
    return MX_OK;
  }

  // One opening of a receive port: a unicast port (group 0) or a group's port.
  MxResult Open(uint32_t group, uint16_t port, IMxUdpReceiveCallback* callback) {
    if (callback == nullptr) return MX_E_POINTER;
    if (port == 0) return MX_E_INVALID_PARAM;
    // Ports open only after Start, because they bind to the resolved adapter address.
    if (State() == kMxStateInit) return MX_E_INVALID_STATE;
    std::lock_guard<std::mutex> g(m_mutex);
    PortEntry* free = nullptr;
    for (auto& e : m_ports) {
      if (e.port == port && e.group == group) {
        // The same port and group with a different callback is refused. The same callback just
        // adds one more opening.
        if (e.callback != callback) return kAlreadyPresent;
        ++e.openings;
        return MX_OK;
      }
      if (e.port == 0 && free == nullptr) free = &e;
    }
    if (free == nullptr) return kNoMoreHandles;
    // A unicast port is the endpoint's alone, on the adapter's address; a group's port is
    // shared with the other receivers of the group on this host.
    int fd = OpenSocket(group != 0 ? group : m_address, port, group != 0);
    // OpenSocket preserves the errno of the step that failed.
    if (fd < 0) return errno == EADDRINUSE || errno == EACCES ? kAccessRefused : kGeneral;
    *free = PortEntry{port, group, 1, fd, callback};
    callback->AddRef();
    Count(kPortsOpen, +1);
    return MX_OK;
  }

  MxResult Close(uint32_t group, uint16_t port) {
    IMxUdpReceiveCallback* release = nullptr;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      PortEntry* e = Find(group, port);
      if (e == nullptr) return MX_E_NOT_FOUND;
      // Only the last Close frees the slot and the socket.
      if (--e->openings > 0) return MX_OK;
      release = e->callback;
      close(e->fd);
      *e = PortEntry{};
      Count(kPortsOpen, -1);
    }
    // The callback is released outside m_mutex, so whatever its Release runs does not happen under
    // the endpoint's lock.
    release->Release();
    return MX_OK;
  }

  // A non-blocking socket bound to address:port that reports the destination and the
  // arrival interface of each datagram and sends multicast through the adapter. Only a
  // shared socket (a multicast group's) lets others bind the same port: a unicast port
  // held by anyone else fails to open, and one of ours cannot be taken over.
  int OpenSocket(uint32_t address, uint16_t port, bool shared) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address);
    local.sin_port = htons(port);
    if (shared && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      close(fd);
      return -1;
    }
    // IP_PKTINFO provides the arrival interface and destination address that ReceiveOne filters
    // on. Multicast loopback lets receivers on this same host get the endpoint's own group sends.
    if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on) != 0 || !SetMulticastInterface(fd, m_ifIndex) ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      const int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
    return fd;
  }

  static bool SetMulticastInterface(int fd, uint32_t ifIndex) {
    ip_mreqn m{};
    m.imr_ifindex = static_cast<int>(ifIndex);
    return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) == 0;
  }

  MxResult CheckSend(uint32_t address, uint16_t port, uint32_t length) const {
    if (State() == kMxStateInit || m_sendFd < 0) return MX_E_INVALID_STATE;
    if (length == 0 || length > m_maxMessageSize) return MX_E_SIZE;
    if (address == 0 || address == 0xFFFFFFFFu || port == 0) return MX_E_INVALID_PARAM;
    return MX_OK;
  }

  // Takes one datagram from fd to the callback; false when there was none.
  bool ReceiveOne(int fd, uint16_t port, IMxUdpReceiveCallback* callback) {
    sockaddr_in from{};
    iovec io{m_buffer, m_maxMessageSize + 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
      // With MSG_TRUNC, n is the datagram's real length even when the datagram was longer than the
      // buffer.
      n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // An empty queue ends the batch without being counted as an error.
      if (errno != EAGAIN && errno != EWOULDBLOCK) Count(kReceiveErrors, +1);
      return false;
    }
    const in_pktinfo* info = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) info = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c));
    // Through the adapter, or addressed to the adapter's own address (which the host
    // delivers through its loopback interface when the sender is local).
    if (info == nullptr ||
        (static_cast<uint32_t>(info->ipi_ifindex) != m_ifIndex && ntohl(info->ipi_addr.s_addr) != m_address)) {
      Count(kDroppedForeign, +1);
      // Returning true means the datagram was consumed, and the batch moves on to the next one.
      return true;
    }
    if ((msg.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(n) > m_maxMessageSize) {
      Count(kDroppedTooLong, +1);
      return true;
    }
    // The callback gets the destination address (the group, or the adapter's address), the port,
    // the payload and the sender. The payload lives in m_buffer, which the next datagram
    // overwrites.
    const MxResult r = callback->OnUdpReceive(ntohl(info->ipi_addr.s_addr), port, m_buffer, static_cast<uint32_t>(n),
                                              ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
    // Any result other than MX_OK counts as not taken. The datagram is not read again.
    Count(r == MX_OK ? kReceived : kNotTaken, +1);
    return true;
  }

  MxResult Membership(uint32_t group, bool join) {
    if (!IsMulticast(group)) return MX_E_INVALID_PARAM;
    std::lock_guard<std::mutex> g(m_mutex);
    // JoinGroup and LeaveGroup work only after Start has resolved the adapter and opened the send
    // socket.
    if (!m_resolved || m_sendFd < 0) return MX_E_INVALID_STATE;
    GroupEntry* entry = nullptr;
    GroupEntry* free = nullptr;
    for (auto& e : m_groups) {
      if (e.group == group) entry = &e;
      if (e.group == 0 && free == nullptr) free = &e;
    }
    if (!join) {
      if (entry == nullptr) return MX_E_NOT_FOUND;
      // The kernel membership is dropped only when the last join is left.
      if (--entry->joins == 0) {
        ChangeMembership(group, false);
        *entry = GroupEntry{};
        Count(kGroupsJoined, -1);
      }
      return MX_OK;
    }
    if (entry != nullptr) {
      ++entry->joins;
      return MX_OK;
    }
    if (free == nullptr) return kNoMoreHandles;
    // If the kernel refuses to join, no slot is taken.
    if (!ChangeMembership(group, true)) return kGeneral;
    *free = GroupEntry{group, 1};
    Count(kGroupsJoined, +1);
    return MX_OK;
  }

  // Memberships belong to the interface, not to a port: the send socket holds them for
  // the whole endpoint, and every port socket (bound to any address) receives the group.
  bool ChangeMembership(uint32_t group, bool join) {
    ip_mreqn m{};
    m.imr_multiaddr.s_addr = htonl(group);
    m.imr_ifindex = static_cast<int>(m_ifIndex);
    return setsockopt(m_sendFd, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &m, sizeof m) == 0;
  }

  // The match must be exact on both port and group; unicast ports are looked up with group 0.
  PortEntry* Find(uint32_t group, uint16_t port) {
    for (auto& e : m_ports)
      if (e.port == port && e.group == group) return &e;
    return nullptr;
  }

  std::mutex m_mutex;      // ports, groups, send socket
  std::mutex m_pollMutex;  // the receive buffer
  PortEntry m_ports[kMaxPorts];
  GroupEntry m_groups[kMaxGroups];
  int m_sendFd = -1;
  uint8_t* m_buffer = nullptr;
  std::atomic<uint32_t> m_counters[kCounterCount] = {};
  // Parameters.
  uint8_t m_optionA = 0;
  uint8_t m_optionB = 0;
  // Holds up to 15 bytes; m_modeLength gives how many of them are used.
  char m_mode[15];
  uint32_t m_modeLength = 0;
  uint32_t m_maxMessageSize = 1472;
  uint32_t m_task = 0;
  MxUdpAdapterSetting m_adapter{};
  // The adapter once resolved.
  bool m_resolved = false;
  uint32_t m_address = 0;
  // Used for the multicast send interface, for group memberships and for the receive filter.
  uint32_t m_ifIndex = 0;
};

}  // namespace

// *out is cleared first. After QueryInterface, Release drops the creating reference, so the
// queried interface is what keeps the object alive.
MxResult CreateUdpEndpointObject(const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  auto* object = new (std::nothrow) CUdpEndpoint();
  if (object == nullptr) return MX_E_NO_MEMORY;
  MxResult r = object->QueryInterface(iid, out);
  object->Release();
  return r;
}
