/*
 * Implements a non-blocking TCP client whose progress is driven by Poll. Connect only starts an
 * attempt: a socket to a numeric address, or a host-name look-up on a detached thread. Each later
 * Poll moves the attempt on and reports connection, received data or disconnection through the
 * callback. Send writes what the socket takes and keeps the rest in a fixed buffer, which Flush
 * drains first on later calls, so bytes leave in order. Failures found outside Poll are held in
 * flags for the next Poll. The object also records id, name, parent and state, and any state below
 * OP closes the connection.
 */
#include "runtime/tcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "os/mx_os.h"

namespace {

// g_resolverLock guards g_resolver, which SetTcpNameResolver may replace while look-ups are
// starting.
std::mutex g_resolverLock;
TcpNameResolver g_resolver;  // null: getaddrinfo

int ResolveWithGetaddrinfo(const char* host, uint16_t port, sockaddr_storage* address, socklen_t* length) {
  // A port needs at most five digits plus the terminator.
  char service[8];
  std::snprintf(service, sizeof service, "%u", unsigned(port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The service is always numeric, so no service look-up is made.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host, service, &hints, &found);
  if (rc != 0) return rc;
  if (found == nullptr || found->ai_addrlen > sizeof(sockaddr_storage)) {
    if (found != nullptr) freeaddrinfo(found);
    return EAI_FAIL;
  }
  // Only the first address found is used; the others are not tried.
  std::memcpy(address, found->ai_addr, found->ai_addrlen);
  *length = found->ai_addrlen;
  freeaddrinfo(found);
  return 0;
}

// A numeric IPv4 or IPv6 address needs no look-up.
bool ParseNumericAddress(const char* host, uint16_t port, sockaddr_storage* address, socklen_t* length) {
  // Zeroing first leaves the IPv6 flow info and scope id at 0.
  std::memset(address, 0, sizeof *address);
  auto* v4 = reinterpret_cast<sockaddr_in*>(address);
  // IPv4 text is tried before IPv6.
  if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
  if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// One host name looked up on a thread of its own. The thread and the TCP object share
// it: an object that goes away (or gives up waiting) leaves it to the thread, which
// frees it when done. A look-up that is still running when the same name is asked
// for again is waited for instead of starting another thread.
struct NameLookup {
  std::string host;
  uint16_t port = 0;
  std::atomic<bool> done{false};
  int error = 0;  // EAI_* code (0: the address is valid)
  sockaddr_storage address{};
  socklen_t length = 0;
};

bool StartLookup(const std::shared_ptr<NameLookup>& lookup) {
  TcpNameResolver resolver;
  {
    std::lock_guard<std::mutex> guard(g_resolverLock);
    // The resolver is copied under the lock, so a resolver set later does not affect this look-up.
    resolver = g_resolver;
  }
  try {
    std::thread([lookup, resolver] {
      // Either resolver's return value becomes error, so a resolver set through SetTcpNameResolver
      // must return 0 on success, as getaddrinfo does.
      const int rc = resolver ? resolver(lookup->host.c_str(), lookup->port, &lookup->address, &lookup->length)
                              : ResolveWithGetaddrinfo(lookup->host.c_str(), lookup->port, &lookup->address,
                                                       &lookup->length);
      lookup->error = rc;
      // The release store publishes error, address and length to any reader that sees done through
      // an acquire load.
      lookup->done.store(true, std::memory_order_release);
    }).detach();
  } catch (...) {
    return false;  // no thread: the attempt fails like a refused connect
  }
  return true;
}

class CTcpClient final : public ITcpClient, public IMxObject {
 public:
  // Because of nothrow, a failed buffer allocation leaves m_keep null; Valid reports it and
  // CreateTcpClientObject turns it into MX_E_OUTOFMEMORY.
  CTcpClient() : m_keep(new (std::nothrow) uint8_t[kTcpClientKeepSize]) {}
  ~CTcpClient() { Close(); }

  bool Valid() const { return m_keep != nullptr; }

  // IMxBase (both faces, one count)
  uint32_t AddRef() override { return ++m_refs; }
  // The count starts at 0; CreateTcpClientObject brings it to 1 for the caller.
  uint32_t Release() override {
    uint32_t n = --m_refs;
    if (n == 0) delete this;
    return n;
  }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    if (out == nullptr) return MX_E_POINTER;
    *out = nullptr;
    if (iid == MxIids::Base || iid == MxIids::TcpClient) *out = static_cast<ITcpClient*>(this);
    else if (iid == MxIids::Object || iid == MxIids::Object2) *out = static_cast<IMxObject*>(this);
    else return MX_E_NOINTERFACE;
    AddRef();
    return MX_OK;
  }

  // ITcpClient
  MxResult SetRemoteAddress(const char* host, uint16_t port) override {
    // The host must fit m_host with its terminator, so it can have at most 255 characters.
    if (host == nullptr || host[0] == 0 || std::strlen(host) >= sizeof m_host) return MX_E_INVALID_PARAM;
    std::snprintf(m_host, sizeof m_host, "%s", host);
    m_port = port;
    return MX_OK;
  }

  MxResult Connect(uint32_t timeoutMs) override {
    // Only an idle client can start an attempt; a running attempt must end first, through Poll or
    // Disconnect.
    if (m_link != Link::Idle) return MX_E_INVALID_STATE;
    if (m_host[0] == 0 || m_port == 0) return MX_E_INVALID_PARAM;
    int64_t now = 0;
    OsQuerySystemTime(&now);
    // The timeout is multiplied by 10000, so the system time is taken to count 10000 ticks per
    // millisecond. A timeout of 0 takes the default.
    m_connectDeadline = now + int64_t(timeoutMs != 0 ? timeoutMs : kTcpClientDefaultConnectTimeoutMs) * 10000;
    m_failure = MX_OK;
    sockaddr_storage address;
    socklen_t length = 0;
    if (ParseNumericAddress(m_host, m_port, &address, &length)) {
      // Even a failed start returns MX_OK here; Fail holds the failure and the next Poll returns
      // it.
      StartSocket(address, length);
      return MX_OK;
    }
    // A name: looked up on a thread, Poll goes on from there.
    const bool running = m_lookup && !m_lookup->done.load(std::memory_order_acquire) &&
                         m_lookup->host == m_host && m_lookup->port == m_port;
    if (!running) {
      m_lookup = std::make_shared<NameLookup>();
      m_lookup->host = m_host;
      m_lookup->port = m_port;
      if (!StartLookup(m_lookup)) {
        m_lookup.reset();
        Fail(MX_E_FAIL);
        return MX_OK;
      }
    }
    // From here Poll follows the look-up through PollLookup.
    m_link = Link::Resolving;
    return MX_OK;
  }

  MxResult Disconnect() override {
    Close();
    // A pending failure report is dropped; a pending loss report is kept.
    m_reportFailure = false;
    return MX_OK;
  }

  MxResult Send(const uint8_t* data, uint32_t length, uint32_t flags) override {
    if (m_link != Link::Connected) return MX_E_NOT_READY;
    if (data == nullptr && length != 0) return MX_E_POINTER;
    // Kept bytes go first. If flushing finds the connection broken, this send is refused.
    Flush();
    if (m_link != Link::Connected) return MX_E_NOT_READY;
    uint32_t sent = 0;
    // Bytes are written directly only when nothing is kept, so new bytes never overtake kept ones.
    if (m_keepEnd == m_keepStart) {
      while (sent < length) {
        ssize_t n = ::send(m_fd, data + sent, length - sent, MSG_NOSIGNAL);
        if (n > 0) {
          sent += uint32_t(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // When the socket is full, the rest of the message is kept.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        Lost();
        return MX_E_NOT_READY;
      }
    }
    // Example: a 100-byte message of which the socket takes 60 leaves 40 to keep.
    uint32_t rest = length - sent;
    if (rest == 0) return MX_OK;
    // Kept bytes move to the front, so all the free room is at the end.
    if (m_keepStart > 0) {
      std::memmove(m_keep.get(), m_keep.get() + m_keepStart, m_keepEnd - m_keepStart);
      m_keepEnd -= m_keepStart;
      m_keepStart = 0;
    }
    // When nothing was sent, the whole message is refused and the stream stays intact.
    if (uint64_t(m_keepEnd) + rest > kTcpClientKeepSize) {
      // Part of the message may already be on the wire: the stream is broken.
      if (sent > 0) Lost();
      return MX_E_SIZE;
    }
    std::memcpy(m_keep.get() + m_keepEnd, data + sent, rest);
    m_keepEnd += rest;
    return MX_OK;
  }

  MxResult Poll(ITcpClientCallback* callback, TcpReceiveRecord* record) override {
    if (callback == nullptr) return MX_E_POINTER;
    // Held reports come first, one per call, each with OnDisconnected. A failed attempt returns
    // its failure; a loss returns MX_OK.
    if (m_reportFailure) {
      m_reportFailure = false;
      callback->OnDisconnected();
      return m_failure;
    }
    if (m_reportLoss) {
      m_reportLoss = false;
      callback->OnDisconnected();
      return MX_OK;
    }
    if (m_link == Link::Resolving) return PollLookup(callback);
    if (m_link == Link::Connecting) {
      pollfd p{m_fd, POLLOUT, 0};
      // The zero timeout means Poll never blocks.
      int rc = ::poll(&p, 1, 0);
      if (rc > 0) {
        int error = 0;
        socklen_t len = sizeof error;
        // A writable socket is not yet known to be connected; SO_ERROR holds the result of the
        // connect.
        getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error == 0 && (p.revents & (POLLERR | POLLHUP)) == 0) {
          m_link = Link::Connected;
          callback->OnConnected();
          return MX_OK;
        }
        Close();
        callback->OnDisconnected();
        return MX_E_FAIL;
      }
      if (Expired()) {
        Close();
        callback->OnDisconnected();
        return MX_E_TIMEOUT;
      }
      return MX_OK;
    }
    if (m_link != Link::Connected) return MX_OK;
    Flush();
    if (m_link != Link::Connected) {
      // The loss that Flush just flagged is reported here, so the next Poll does not report it
      // again.
      m_reportLoss = false;
      callback->OnDisconnected();
      return MX_OK;
    }
    // With no record or no room left in it, nothing is read this time.
    if (record == nullptr || record->data == nullptr || record->held >= record->capacity) return MX_OK;
    ssize_t n;
    do {
      n = ::recv(m_fd, record->data + record->held, record->capacity - record->held, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      // The callback gets the whole filled length, the held bytes plus the new ones; held itself
      // is not changed here.
      callback->OnReceive(record->data, record->held + uint32_t(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      // This is reached on a zero read, meaning the peer closed, or on any error other than no
      // data yet.
      Close();
      callback->OnDisconnected();
    }
    return MX_OK;
  }

  // IMxObject (recorded only)
  MxResult GetClassId(MxGuid* classId) override {
    if (classId == nullptr) return MX_E_POINTER;
    *classId = MxClsids::TcpClient;
    return MX_OK;
  }
  MxResult GetObjectId(uint32_t* objectId) override {
    if (objectId == nullptr) return MX_E_POINTER;
    *objectId = m_objectId;
    return MX_OK;
  }
  MxResult GetObjectName(char* buffer, uint32_t size) override {
    if (buffer == nullptr || size == 0) return MX_E_POINTER;
    // A name longer than the buffer is cut to fit, not refused.
    std::snprintf(buffer, size, "%s", m_name);
    return MX_OK;
  }
  MxResult SetObjectId(uint32_t objectId) override {
    m_objectId = objectId;
    return MX_OK;
  }
  MxResult SetObjectName(const char* name) override {
    std::snprintf(m_name, sizeof m_name, "%s", name != nullptr ? name : "");
    return MX_OK;
  }
  MxResult SetObjState(uint32_t state, IMxObjectServer*, const uint8_t*, uint32_t) override {
    if (state != kMxStateInit && state != kMxStatePreop && state != kMxStateSafeop && state != kMxStateOp)
      return MX_E_INVALID_PARAM;
    // Leaving OP or going down closes the connection, as the runtime's object does.
    if (state < kMxStateOp) MxIgnore(Disconnect(), "the connection ends whatever the socket answers");
    // States are compared by number, and any state may follow any other, with no walk through
    // neighbours.
    m_state = state;
    return MX_OK;
  }
  MxResult GetObjState(uint32_t* state) override {
    if (state == nullptr) return MX_E_POINTER;
    *state = m_state;
    return MX_OK;
  }
  // Neither parameter call is served.
  MxResult GetObjPara(uint32_t, uint32_t*, void**, uint32_t) override { return MX_E_PARAM_NOT_SERVED; }
  MxResult SetObjPara(uint32_t, uint32_t, const void*, uint32_t) override { return MX_E_PARAM_NOT_SERVED; }
  MxResult GetParentId(uint32_t* parentId) override {
    if (parentId == nullptr) return MX_E_POINTER;
    *parentId = m_parentId;
    return MX_OK;
  }
  MxResult SetParentId(uint32_t parentId) override {
    m_parentId = parentId;
    return MX_OK;
  }

 private:
  enum class Link { Idle, Resolving, Connecting, Connected };

  bool Expired() const {
    int64_t now = 0;
    OsQuerySystemTime(&now);
    // The attempt has expired only once the time is strictly past the deadline.
    return now > m_connectDeadline;
  }

  // An attempt that ends before it has a socket: reported by the next Poll.
  void Fail(MxResult why) {
    m_failure = why;
    m_reportFailure = true;
  }

  void StartSocket(const sockaddr_storage& address, socklen_t length) {
    // The socket is non-blocking from the start, so connect returns at once and Poll watches the
    // result.
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      Fail(MX_E_FAIL);
      return;
    }
    int one = 1;
    // TCP_NODELAY sends small messages at once instead of holding them to join with later ones.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
    // EINPROGRESS is the normal answer of a non-blocking connect.
    if (rc != 0 && errno != EINPROGRESS) {
      ::close(fd);
      // Refused at once: reported like any failed attempt.
      Fail(MX_E_FAIL);
      return;
    }
    m_fd = fd;
    // Nothing kept from an earlier connection carries over.
    m_keepStart = m_keepEnd = 0;
    m_link = Link::Connecting;
  }

  // The look-up of the attempt: its address starts the connect; a name that is not
  // known, or an attempt whose time ran out meanwhile, ends the attempt.
  MxResult PollLookup(ITcpClientCallback* callback) {
    if (!m_lookup->done.load(std::memory_order_acquire)) {
      if (!Expired()) return MX_OK;
      // The look-up goes on without us; a next attempt at the same name waits for it.
      m_link = Link::Idle;
      callback->OnDisconnected();
      // A look-up that runs out of time is reported in this same Poll.
      return MX_E_TIMEOUT;
    }
    // The look-up is taken out of m_lookup, so a finished look-up is never reused by a later
    // Connect.
    const std::shared_ptr<NameLookup> lookup = std::move(m_lookup);
    m_link = Link::Idle;
    if (lookup->error != 0) {
      callback->OnDisconnected();
      // Unknown names give MX_E_NOT_FOUND; other resolver errors give MX_E_NOT_READY.
      return lookup->error == EAI_NONAME || lookup->error == EAI_NODATA || lookup->error == EAI_FAIL ? MX_E_NOT_FOUND
                                                                                                     : MX_E_NOT_READY;
    }
    StartSocket(lookup->address, lookup->length);
    // A socket that fails to start is reported in this same Poll rather than the next one.
    if (m_reportFailure) {
      m_reportFailure = false;
      callback->OnDisconnected();
      return m_failure;
    }
    return MX_OK;
  }

  void Close() {
    // Setting m_fd to -1 means a repeated Close closes nothing twice.
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    // A look-up still running is left to its thread (a next attempt may take it up).
    m_link = Link::Idle;
    m_keepStart = m_keepEnd = 0;
  }
  // A broken connection found outside Poll: reported by the next Poll.
  void Lost() {
    Close();
    // The next Poll reports the loss once, with OnDisconnected and MX_OK.
    m_reportLoss = true;
  }
  void Flush() {
    while (m_link == Link::Connected && m_keepStart < m_keepEnd) {
      ssize_t n = ::send(m_fd, m_keep.get() + m_keepStart, m_keepEnd - m_keepStart, MSG_NOSIGNAL);
      if (n > 0) {
        m_keepStart += uint32_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      Lost();
      return;
    }
    // Offsets go back to 0 once the buffer is drained, so it is reused from its start.
    if (m_keepStart == m_keepEnd) m_keepStart = m_keepEnd = 0;
  }

  std::atomic<uint32_t> m_refs{0};
  std::unique_ptr<uint8_t[]> m_keep;
  uint32_t m_keepStart = 0;
  uint32_t m_keepEnd = 0;
  int m_fd = -1;
  Link m_link = Link::Idle;
  bool m_reportFailure = false;
  bool m_reportLoss = false;
  MxResult m_failure = MX_OK;              // why the attempt that m_reportFailure reports failed
  std::shared_ptr<NameLookup> m_lookup;    // the look-up of the host name, while it runs
  // In system-time ticks, checked by Expired.
  int64_t m_connectDeadline = 0;
  // Empty until SetRemoteAddress; Connect refuses an empty host or a port of 0.
  char m_host[256] = {};
  uint16_t m_port = 0;
  uint32_t m_objectId = 0;
  uint32_t m_parentId = 0;
  uint32_t m_state = kMxStateInit;
  char m_name[64] = {};
};

}  // namespace

MxResult CreateTcpClientObject(const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  // Because of nothrow, both a failed object allocation and a failed buffer allocation end in
  // MX_E_OUTOFMEMORY.
  auto* client = new (std::nothrow) CTcpClient();
  if (client == nullptr || !client->Valid()) {
    delete client;
    return MX_E_OUTOFMEMORY;
  }
  // The count goes from 0 to 1 here, to 2 on a successful QueryInterface, and back to 1 for the
  // caller. On failure QueryInterface adds nothing, so Release takes the count from 1 to 0 and
  // deletes the client.
  client->AddRef();
  MxResult r = client->QueryInterface(iid, out);
  client->Release();
  return r;
}

void SetTcpNameResolver(TcpNameResolver resolver) {
  std::lock_guard<std::mutex> guard(g_resolverLock);
  // Look-ups already started keep the resolver they copied.
  g_resolver = std::move(resolver);
}
