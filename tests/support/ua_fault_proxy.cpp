/*
 * A single thread in Run carries the proxy. It accepts client connections, opens a matching
 * upstream connection for each, and moves bytes both ways in whole UA TCP messages framed by their
 * 8-byte header. The client's messages are counted and offered to the client hook, then forwarded
 * as they came. The server's messages go through the server hook and then the current fault, and
 * wait in a per-connection queue until their release time. Setters change the shared settings
 * under m_lock and write a byte to the wake pipe; Run copies the settings after each poll, and
 * Stop joins the thread before closing its descriptors.
 */
#include "ua_fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace dztest {
namespace {

using Clock = std::chrono::steady_clock;
// Same order as m_sent, so index t counts client messages whose first three bytes are kTypes[t].
constexpr const char* kTypes[4] = {"HEL", "OPN", "MSG", "CLO"};

// A server message waiting for the client, and the time it may be sent.
struct Held {
  std::string bytes;
  Clock::time_point release;
};

// One client connection and its server connection.
struct Pair {
  int client = -1;
  int server = -1;
  std::string fromServer;  // bytes not yet a whole message
  std::string fromClient;
  std::deque<Held> toClient;
  uint32_t messages = 0;   // server messages seen
  uint32_t stallEpoch = 0; // the fault epoch whose stall this connection has served
  bool mute = false;       // nothing more is passed to the client
  bool closing = false;    // closed once the held answers are out
};

// The message size is the 32-bit field at bytes 4 to 7 of the header, in host byte order; callers
// make sure 8 bytes are there.
uint32_t Size(const std::string& b) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + 4, 4);
  return v;
}

void SendAll(int fd, const char* data, size_t n) {
  while (n != 0) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE; on
    // any error the rest is dropped without notice.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    data += w;
    n -= size_t(w);
  }
}

void Close(int& fd) {
  // Setting -1 marks the connection closed for the checks in Run and makes a second Close do
  // nothing.
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int ConnectUpstream(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// An ERR message: error code and a reason text.
std::string ErrorMessage(uint32_t code, const std::string& reason) {
  const uint32_t len = uint32_t(reason.size());
  // The reason follows 16 bytes of fixed fields: type and size, error code, and reason length.
  // With the default reason of 29 characters the size is 45.
  const uint32_t size = 16 + len;
  std::string b = "ERRF";
  b.append(reinterpret_cast<const char*>(&size), 4);
  b.append(reinterpret_cast<const char*>(&code), 4);
  b.append(reinterpret_cast<const char*>(&len), 4);
  return b + reason;
}

// 32 bytes whose size field fits but whose type is none of UA TCP's.
std::string Garbage() {
  std::string b = "GRBF";
  const uint32_t size = 32;
  b.append(reinterpret_cast<const char*>(&size), 4);
  b += "garbage, no message at all";
  // Resizing makes the length equal to the size field, so the client reads exactly one 32-byte
  // frame.
  b.resize(size, '\xff');
  return b;
}

}  // namespace

bool UaFaultProxy::Start(uint16_t upstreamPort, uint16_t listenPort, bool ipv6) {
  // A running proxy is left as it is, so a second Start keeps the first ports.
  if (m_thread.joinable()) return true;
  m_upstream = upstreamPort;
  m_ipv6 = ipv6;
  m_listen = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listen < 0) return false;
  int one = 1;
  ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage address{};
  socklen_t n = 0;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(listenPort);
    n = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(listenPort);
    n = sizeof *a;
  }
  // With listenPort 0 the system picks a port, which getsockname reads back into m_port; the pipe
  // is what Wake writes to.
  if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), n) != 0 || ::listen(m_listen, 8) != 0 ||
      ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &n) != 0 || ::pipe2(m_wake, O_CLOEXEC) != 0) {
    Close(m_listen);
    return false;
  }
  m_port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  m_stop = false;
  m_thread = std::thread([this] { Run(); });
  return true;
}

void UaFaultProxy::Stop() {
  if (!m_thread.joinable()) return;
  // The descriptors are closed only after the join, so Run never polls a closed one.
  m_stop = true;
  Wake();
  m_thread.join();
  Close(m_listen);
  Close(m_wake[0]);
  Close(m_wake[1]);
}

uint32_t UaFaultProxy::ClientMessages(const char* type) const {
  for (int t = 0; t < 4; ++t)
    if (std::strcmp(type, kTypes[t]) == 0) return m_sent[t].load();
  return 0;
}

void UaFaultProxy::SetFault(Fault fault, uint32_t delayMs) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_fault = fault;
    m_delayMs = delayMs;
    // Each call starts a new epoch, so StallMidMessage cuts one answer per connection per call,
    // even when the fault stays the same.
    ++m_faultEpoch;
  }
  Wake();
}

// Without its byte the proxy's thread would sleep through a stop or a new fault.
void UaFaultProxy::Wake() {
  const char c = 0;
  if (::write(m_wake[1], &c, 1) != 1) std::abort();
}

void UaFaultProxy::SetDelayedTypes(const std::string& types) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_delayedTypes = types;
}

void UaFaultProxy::SetErrorReason(const std::string& reason) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_errorReason = reason;
}

void UaFaultProxy::SetServerHook(ServerHook hook) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_serverHook = std::move(hook);
}

void UaFaultProxy::SetClientHook(ClientHook hook) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_clientHook = std::move(hook);
}

void UaFaultProxy::Run() {
  std::vector<std::unique_ptr<Pair>> pairs;
  char buffer[65536];
  while (!m_stop) {
    // Held answers whose time has come go out; the next one sets the poll time-out.
    const auto now = Clock::now();
    // Without held answers Run still wakes every 100 ms to check m_stop.
    int timeout = 100;
    for (auto& p : pairs) {
      while (!p->toClient.empty() && p->toClient.front().release <= now) {
        SendAll(p->client, p->toClient.front().bytes.data(), p->toClient.front().bytes.size());
        p->toClient.pop_front();
      }
      if (!p->toClient.empty()) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(p->toClient.front().release - now).count();
        // One millisecond is added because the cast truncates: a release 12.4 ms away gives 12,
        // and a 13 ms time-out keeps poll from waking just before the answer is due.
        if (wait + 1 < timeout) timeout = int(wait + 1);
      } else if (p->closing) {
        Close(p->client);
        Close(p->server);
      }
    }
    for (size_t i = 0; i < pairs.size();) {
      // A pair is dropped once its client side is closed; its server side is closed with it, and
      // the open count falls.
      if (pairs[i]->client < 0) {
        Close(pairs[i]->server);
        pairs.erase(pairs.begin() + long(i));
        --m_open;
      } else {
        ++i;
      }
    }

    std::vector<pollfd> fds = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    for (auto& p : pairs) {
      fds.push_back({p->client, POLLIN, 0});
      // A closed server keeps its slot with no events (poll ignores a negative descriptor), so
      // pair i stays at entries 2+2i and 3+2i.
      fds.push_back({p->server, short(p->server >= 0 ? POLLIN : 0), 0});
    }
    // A failed poll, as on a signal, just starts the next round.
    if (::poll(fds.data(), fds.size(), timeout) < 0) continue;
    Fault fault;
    uint32_t delayMs, epoch;
    std::string errorReason;
    std::string delayedTypes;
    ServerHook serverHook;
    ClientHook clientHook;
    // Read after the wait, so that a fault or hook set before a message was sent applies to it.
    {
      // Copies are taken under m_lock so that the hooks run without it held, while setters may
      // change the originals.
      std::lock_guard<std::mutex> guard(m_lock);
      fault = m_fault;
      delayMs = m_delayMs;
      epoch = m_faultEpoch;
      errorReason = m_errorReason;
      delayedTypes = m_delayedTypes;
      serverHook = m_serverHook;
      clientHook = m_clientHook;
    }
    // One read of up to 64 KiB drains the wake pipe, so several setter calls cost a single round.
    if (fds[1].revents != 0 && ::read(m_wake[0], buffer, sizeof buffer) < 0 && errno != EINTR) std::abort();
    if (fds[0].revents & POLLIN) {
      int c = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        // Counted even when the upstream connect fails, in which case the client is closed at
        // once.
        ++m_connections;
        auto p = std::make_unique<Pair>();
        p->client = c;
        p->server = ConnectUpstream(m_upstream);
        if (p->server < 0) {
          ::close(c);
        } else {
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          ++m_open;
          pairs.push_back(std::move(p));
        }
      }
    }
    // A connection accepted just now has no poll entry yet: it is served next round.
    const size_t polled = (fds.size() - 2) / 2;
    for (size_t i = 0; i < polled; ++i) {
      Pair& p = *pairs[i];
      const pollfd& cf = fds[2 + 2 * i];
      const pollfd& sf = fds[3 + 2 * i];
      if (p.client < 0) continue;
      if (cf.revents != 0) {
        ssize_t n = ::recv(p.client, buffer, sizeof buffer, 0);
        if (n <= 0) {
          Close(p.client);
          continue;
        }
        p.fromClient.append(buffer, size_t(n));
        // A message is taken once its header and all its bytes are buffered. A size below 8 takes
        // the whole buffer as one message, so a size field of 0 still makes progress instead of
        // looping.
        while (p.fromClient.size() >= 8 && p.fromClient.size() >= Size(p.fromClient)) {
          const uint32_t size = Size(p.fromClient) < 8 ? uint32_t(p.fromClient.size()) : Size(p.fromClient);
          // Every message that starts with a known type is counted, even one the hook then cuts.
          for (int t = 0; t < 4; ++t)
            if (p.fromClient.compare(0, 3, kTypes[t]) == 0) ++m_sent[t];
          if (clientHook && clientHook(p.fromClient.substr(0, size))) {
            // Cut: nothing of it reaches the server, and nothing more either way.
            ++m_cuts;
            Close(p.client);
            Close(p.server);
            p.toClient.clear();
            break;
          }
          if (p.server >= 0) SendAll(p.server, p.fromClient.data(), size);
          p.fromClient.erase(0, size);
        }
        if (p.client < 0) continue;
      }
      // The server side is read only while it is open and the client connection survived the
      // client step.
      if (p.server >= 0 && sf.revents != 0) {
        ssize_t n = ::recv(p.server, buffer, sizeof buffer, 0);
        if (n <= 0) {
          // The server closed: so does the client's connection, after what is held.
          Close(p.server);
          p.closing = true;
          continue;
        }
        p.fromServer.append(buffer, size_t(n));
        std::vector<std::string> messages;
        while (p.fromServer.size() >= 8 && p.fromServer.size() >= Size(p.fromServer)) {
          const uint32_t size = Size(p.fromServer) < 8 ? uint32_t(p.fromServer.size()) : Size(p.fromServer);
          std::string whole = p.fromServer.substr(0, size);
          p.fromServer.erase(0, size);
          if (!serverHook) {
            messages.push_back(std::move(whole));
            continue;
          }
          // The hook may return several messages, one, or none, in which case nothing of this
          // message reaches the client.
          for (auto& m : serverHook(std::move(whole))) messages.push_back(std::move(m));
        }
        for (auto& message : messages) {
          const bool ack = message.compare(0, 3, "ACK") == 0;
          // Counts every message after the hook, including those a muted connection drops.
          ++p.messages;
          if (p.mute) continue;
          auto release = Clock::now();
          switch (fault) {
            case Fault::Delay:
              // A type matches when its three letters appear anywhere in delayedTypes, as ACK and
              // OPN do in "ACK OPN". Only the queue's front is sent, so an undelayed message
              // behind a delayed one waits, and order is kept.
              if (delayedTypes.empty() || delayedTypes.find(message.substr(0, 3)) != std::string::npos)
                release += std::chrono::milliseconds(delayMs);
              break;
            case Fault::StallMidMessage:
              // Happens once per fault epoch and connection: a 56-byte answer is cut to 28 bytes
              // and the connection muted, so later answers are dropped.
              if (p.stallEpoch != epoch) {
                p.stallEpoch = epoch;
                message.resize(message.size() / 2);
                p.mute = true;
              }
              break;
            case Fault::Silent:
              // The message is dropped without being queued, and so is every later one, through
              // mute.
              p.mute = true;
              continue;
            case Fault::CloseAfterAck:
              // The ACK is still queued; the break below drops the messages after it, and the top
              // of Run closes both connections once the queue drains.
              if (ack) p.closing = true;
              break;
            case Fault::Garbage:
              if (ack) message = Garbage();
              break;
            case Fault::Error:
              if (ack) message = ErrorMessage(0x80830000u, errorReason);
              break;
            case Fault::WrongChannelId:
              // The 32-bit value right after the 8-byte header is raised by 1000, in host byte
              // order; an OPN shorter than 12 bytes passes unchanged.
              if (message.compare(0, 3, "OPN") == 0 && message.size() >= 12) {
                uint32_t id = 0;
                std::memcpy(&id, &message[8], 4);
                id += 1000;
                std::memcpy(&message[8], &id, 4);
              }
              break;
            default:
              break;
          }
          p.toClient.push_back({std::move(message), release});
          if (p.closing) break;
        }
      }
    }
  }
  // On stop every connection is closed at once, and answers still held are never sent.
  for (auto& p : pairs) {
    Close(p->client);
    Close(p->server);
  }
  m_open = 0;
}

}  // namespace dztest
