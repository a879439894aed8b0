#include "runtime/tcp_client.h"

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
#include <new>

#include "os/mx_os.h"

namespace {

class CTcpClient final : public ITcpClient, public IMxObject {
 public:
  CTcpClient() : m_keep(new (std::nothrow) uint8_t[kTcpClientKeepSize]) {}
  ~CTcpClient() { Close(); }

  bool Valid() const { return m_keep != nullptr; }

  // IMxBase (both faces, one count)
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    uint32_t n = --m_refs;
    if (n == 0) delete this;
    return n;
  }
  MX_CHECK_RETURN MxResult QueryInterface(const MxGuid& iid, void** out) override {
    if (out == nullptr) return MX_E_POINTER;
    *out = nullptr;
    if (iid == MxIids::Base || iid == MxIids::TcpClient) *out = static_cast<ITcpClient*>(this);
    else if (iid == MxIids::Object || iid == MxIids::Object2) *out = static_cast<IMxObject*>(this);
    else return MX_E_NOINTERFACE;
    AddRef();
    return MX_OK;
  }

  // ITcpClient
  MX_CHECK_RETURN MxResult SetRemoteAddress(const char* host, uint16_t port) override {
    if (host == nullptr || host[0] == 0 || std::strlen(host) >= sizeof m_host) return MX_E_INVALID_PARAM;
    std::snprintf(m_host, sizeof m_host, "%s", host);
    m_port = port;
    return MX_OK;
  }

  MX_CHECK_RETURN MxResult Connect(uint32_t timeoutMs) override {
    if (m_link != Link::Idle) return MX_E_INVALID_STATE;
    if (m_host[0] == 0 || m_port == 0) return MX_E_INVALID_PARAM;
    char service[8];
    std::snprintf(service, sizeof service, "%u", unsigned(m_port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(m_host, service, &hints, &found) != 0 || found == nullptr) return MX_E_NOT_FOUND;
    int fd = socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
    if (fd < 0) {
      freeaddrinfo(found);
      return MX_E_FAIL;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
    int error = errno;
    freeaddrinfo(found);
    if (rc != 0 && error != EINPROGRESS) {
      ::close(fd);
      // Refused at once: reported like any failed attempt.
      m_reportFailure = true;
      return MX_OK;
    }
    m_fd = fd;
    m_keepStart = m_keepEnd = 0;
    m_link = Link::Connecting;
    int64_t now = 0;
    OsQuerySystemTime(&now);
    m_connectDeadline = now + int64_t(timeoutMs != 0 ? timeoutMs : kTcpClientDefaultConnectTimeoutMs) * 10000;
    return MX_OK;
  }

  MX_CHECK_RETURN MxResult Disconnect() override {
    Close();
    m_reportFailure = false;
    return MX_OK;
  }

  MxResult Send(const uint8_t* data, uint32_t length, uint32_t flags) override {
    if (m_link != Link::Connected) return MX_E_NOT_READY;
    if (data == nullptr && length != 0) return MX_E_POINTER;
    Flush();
    if (m_link != Link::Connected) return MX_E_NOT_READY;
    uint32_t sent = 0;
    if (m_keepEnd == m_keepStart) {
      while (sent < length) {
        ssize_t n = ::send(m_fd, data + sent, length - sent, MSG_NOSIGNAL);
        if (n > 0) {
          sent += uint32_t(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        Lost();
        return MX_E_NOT_READY;
      }
    }
    uint32_t rest = length - sent;
    if (rest == 0) return MX_OK;
    if (m_keepStart > 0) {
      std::memmove(m_keep.get(), m_keep.get() + m_keepStart, m_keepEnd - m_keepStart);
      m_keepEnd -= m_keepStart;
      m_keepStart = 0;
    }
    if (uint64_t(m_keepEnd) + rest > kTcpClientKeepSize) {
      // Part of the message may already be on the wire: the stream is broken.
      if (sent > 0) Lost();
      return MX_E_SIZE;
    }
    std::memcpy(m_keep.get() + m_keepEnd, data + sent, rest);
    m_keepEnd += rest;
    return MX_OK;
  }

  MX_CHECK_RETURN MxResult Poll(ITcpClientCallback* callback, TcpReceiveRecord* record) override {
    if (callback == nullptr) return MX_E_POINTER;
    if (m_reportFailure) {
      m_reportFailure = false;
      callback->OnDisconnected();
      return MX_OK;
    }
    if (m_reportLoss) {
      m_reportLoss = false;
      callback->OnDisconnected();
      return MX_OK;
    }
    if (m_link == Link::Connecting) {
      pollfd p{m_fd, POLLOUT, 0};
      int rc = ::poll(&p, 1, 0);
      if (rc > 0) {
        int error = 0;
        socklen_t len = sizeof error;
        getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error == 0 && (p.revents & (POLLERR | POLLHUP)) == 0) {
          m_link = Link::Connected;
          callback->OnConnected();
        } else {
          Close();
          callback->OnDisconnected();
        }
        return MX_OK;
      }
      int64_t now = 0;
      OsQuerySystemTime(&now);
      if (now > m_connectDeadline) {
        Close();
        callback->OnDisconnected();
      }
      return MX_OK;
    }
    if (m_link != Link::Connected) return MX_OK;
    Flush();
    if (m_link != Link::Connected) {
      m_reportLoss = false;
      callback->OnDisconnected();
      return MX_OK;
    }
    if (record == nullptr || record->data == nullptr || record->held >= record->capacity) return MX_OK;
    ssize_t n;
    do {
      n = ::recv(m_fd, record->data + record->held, record->capacity - record->held, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      callback->OnReceive(record->data, record->held + uint32_t(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      Close();
      callback->OnDisconnected();
    }
    return MX_OK;
  }

  // IMxObject (recorded only)
  MX_CHECK_RETURN MxResult GetClassId(MxGuid* classId) override {
    if (classId == nullptr) return MX_E_POINTER;
    *classId = MxClsids::TcpClient;
    return MX_OK;
  }
  MX_CHECK_RETURN MxResult GetObjectId(uint32_t* objectId) override {
    if (objectId == nullptr) return MX_E_POINTER;
    *objectId = m_objectId;
    return MX_OK;
  }
  MX_CHECK_RETURN MxResult GetObjectName(char* buffer, uint32_t size) override {
    if (buffer == nullptr || size == 0) return MX_E_POINTER;
    std::snprintf(buffer, size, "%s", m_name);
    return MX_OK;
  }
  MX_CHECK_RETURN MxResult SetObjectId(uint32_t objectId) override {
    m_objectId = objectId;
    return MX_OK;
  }
  MX_CHECK_RETURN MxResult SetObjectName(const char* name) override {
    std::snprintf(m_name, sizeof m_name, "%s", name != nullptr ? name : "");
    return MX_OK;
  }
  MX_CHECK_RETURN MxResult SetObjState(uint32_t state, IMxObjectServer*, const uint8_t*, uint32_t) override {
    if (state != kMxStateInit && state != kMxStatePreop && state != kMxStateSafeop && state != kMxStateOp)
      return MX_E_INVALID_PARAM;
    // Leaving OP or going down closes the connection, as the runtime's object does.
    if (state < kMxStateOp) MxIgnore(Disconnect(), "the connection ends whatever the socket answers");
    m_state = state;
    return MX_OK;
  }
  MX_CHECK_RETURN MxResult GetObjState(uint32_t* state) override {
    if (state == nullptr) return MX_E_POINTER;
    *state = m_state;
    return MX_OK;
  }
  MxResult GetObjPara(uint32_t, uint32_t*, void**, uint32_t) override { return MX_E_PARAM_NOT_SERVED; }
  MxResult SetObjPara(uint32_t, uint32_t, const void*, uint32_t) override { return MX_E_PARAM_NOT_SERVED; }
  MX_CHECK_RETURN MxResult GetParentId(uint32_t* parentId) override {
    if (parentId == nullptr) return MX_E_POINTER;
    *parentId = m_parentId;
    return MX_OK;
  }
  MX_CHECK_RETURN MxResult SetParentId(uint32_t parentId) override {
    m_parentId = parentId;
    return MX_OK;
  }

 private:
  enum class Link { Idle, Connecting, Connected };

  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_link = Link::Idle;
    m_keepStart = m_keepEnd = 0;
  }
  // A broken connection found outside Poll: reported by the next Poll.
  void Lost() {
    Close();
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
  int64_t m_connectDeadline = 0;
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
  auto* client = new (std::nothrow) CTcpClient();
  if (client == nullptr || !client->Valid()) {
    delete client;
    return MX_E_OUTOFMEMORY;
  }
  client->AddRef();
  MxResult r = client->QueryInterface(iid, out);
  client->Release();
  return r;
}
