/*
 * Runs a test peer program as a child process with its stdin and stdout on pipes, and provides
 * loopback IPv4 sockets for talking to it. Start forks and execs the program. Send then writes
 * newline-terminated commands, while WaitFor and Drain pull stdout through ReadSome, which splits
 * the byte stream into the public lines vector and keeps an unfinished tail in m_partial. Stop
 * sends "quit", closes the child's stdin and waits about two seconds before killing it. FreePort
 * and UdpSocket stand apart from the process and work on plain sockets bound to 127.0.0.1.
 */
#include "peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace uadptest {

// Joins DZ_BINARY_DIR, "/tests/peers/" and the name, so PeerPath("echo") ends in
// "/tests/peers/echo".
std::string PeerPath(const char* name) { return std::string(DZ_BINARY_DIR) + "/tests/peers/" + name; }

bool PeerProcess::Start(const std::string& program, const std::vector<std::string>& args) {
  // in carries the parent's writes to the child's stdin and out carries the child's stdout back;
  // index 0 is each pipe's read end and 1 its write end.
  int in[2], out[2];
  if (pipe(in) != 0) return false;
  // When the second pipe fails, both ends of the first are closed so no descriptor is left behind.
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  m_pid = fork();
  // In the child the pipe ends move onto descriptors 0 and 1, and all four originals are closed;
  // the child keeping no copy of in[1] is what lets it see end-of-file once the parent closes
  // m_in.
  if (m_pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails; _exit(127) ends the child without running the copied atexit
    // handlers or flushing inherited stdio buffers.
    _exit(127);
  }
  // The parent closes the ends it does not use; without closing out[1] here a read would never see
  // end-of-file after the child exits.
  close(in[0]);
  close(out[1]);
  m_in = in[1];
  m_out = out[0];
  // With SIGPIPE ignored, a write to a peer that has already exited fails with an error instead of
  // ending the test process.
  signal(SIGPIPE, SIG_IGN);
  // fork gives -1 on failure, which makes this false.
  return m_pid > 0;
}

void PeerProcess::Stop() {
  if (m_pid > 0) {
    Send("quit");
    if (m_in >= 0) close(m_in);
    m_in = -1;
    // Checks for exit every 10 ms, 200 times (about two seconds), before falling back to SIGKILL.
    for (int i = 0; i < 200; ++i) {
      if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        break;
      }
      usleep(10000);
    }
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      // The blocking waitpid after SIGKILL reaps the child so it does not stay a zombie.
      waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
  }
  if (m_out >= 0) close(m_out);
  m_out = -1;
}

bool PeerProcess::Send(const std::string& line) {
  if (m_in < 0) return false;
  const std::string text = line + "\n";
  // A partial write counts as failure; each line goes out in one write call.
  return write(m_in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool PeerProcess::ReadSome(int timeoutMs) {
  pollfd p{m_out, POLLIN, 0};
  // Zero from poll is a timeout and a negative value an error; both return false without reading.
  if (m_out < 0 || poll(&p, 1, timeoutMs) <= 0) return false;
  char buffer[4096];
  const ssize_t n = read(m_out, buffer, sizeof buffer);
  if (n <= 0) return false;
  m_partial.append(buffer, static_cast<size_t>(n));
  size_t nl;
  // Only complete lines move to lines: reading "ab\ncd" adds "ab" and keeps "cd" in m_partial
  // until its newline arrives.
  while ((nl = m_partial.find('\n')) != std::string::npos) {
    lines.push_back(m_partial.substr(0, nl));
    m_partial.erase(0, nl + 1);
  }
  return true;
}

void PeerProcess::Drain() {
  while (ReadSome(0)) {
  }
}

bool PeerProcess::WaitFor(const std::function<bool(const std::string&)>& predicate,
                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // seen starts at 0, so lines collected before this call are tested too, not only new ones.
  size_t seen = 0;
  for (;;) {
    for (; seen < lines.size(); ++seen)
      if (predicate(lines[seen])) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Waits at most 20 ms per read so the deadline is checked often (with 7 ms left it waits 7); a
    // failed read does not end the wait.
    ReadSome(static_cast<int>(left.count() < 20 ? left.count() : 20));
  }
}

// Binding port 0 lets the kernel pick a free port, read back with getsockname; the socket is
// closed afterwards, so the port is only free at that moment. Returns 0 when bind fails.
unsigned FreePort(bool udp) {
  const int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  unsigned port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

UdpSocket::~UdpSocket() {
  if (m_fd >= 0) close(m_fd);
}

bool UdpSocket::Open(bool multicast) {
  m_fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (m_fd < 0) return false;
  if (multicast) {
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    unsigned char on = 1;
    // Multicast sends leave through the loopback interface, and IP_MULTICAST_LOOP delivers them
    // back to listeners on this host.
    return setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback) == 0 &&
           setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on) == 0;
  }
  return true;
}

bool UdpSocket::Bind(unsigned port, const char* group) {
  if (!Open()) return false;
  int one = 1;
  setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // A group receiver binds to the group address, so it gets only that group's datagrams; any other
  // receiver binds to 127.0.0.1.
  a.sin_addr.s_addr = group != nullptr ? inet_addr(group) : htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  if (group == nullptr) return true;
  ip_mreq m{};
  m.imr_multiaddr.s_addr = inet_addr(group);
  m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
  return setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
}

bool UdpSocket::SendTo(unsigned port, const uint8_t* data, size_t length, const char* address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr(address);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return sendto(m_fd, data, length, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == static_cast<ssize_t>(length);
}

std::vector<uint8_t> UdpSocket::Receive(int timeoutMs, uint16_t* fromPort) {
  pollfd p{m_fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return {};
  // 65536 bytes hold any UDP datagram; the vector is shrunk to the received size afterwards.
  std::vector<uint8_t> buffer(65536);
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  const ssize_t n = recvfrom(m_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (n <= 0) return {};
  if (fromPort != nullptr) *fromPort = ntohs(from.sin_port);
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

uint16_t UdpSocket::LocalPort() const {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  if (getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
  return ntohs(a.sin_port);
}

}  // namespace uadptest
