// A test peer run as a child process: arguments in, stdin commands, stdout lines with
// a deadline, and loopback UDP helpers for the tests that talk to it.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace uadptest {

class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool Start(const std::string& program, const std::vector<std::string>& args);
  void Stop();
  bool Send(const std::string& line);
  // Reads lines until one satisfies the predicate (true) or the deadline passes (false).
  // Every line read is kept in lines.
  bool WaitFor(const std::function<bool(const std::string&)>& predicate, std::chrono::milliseconds timeout);
  // Reads what is there without waiting (keeps the peer's pipe from filling up).
  void Drain();
  std::vector<std::string> lines;

 private:
  bool ReadSome(int timeoutMs);
  pid_t m_pid = -1;
  int m_in = -1, m_out = -1;
  std::string m_partial;
};

// A port that was free on 127.0.0.1 a moment ago (UDP or TCP).
unsigned FreePort(bool udp);

class UdpSocket {
 public:
  ~UdpSocket();
  // Receiving side on 127.0.0.1, or a member of a multicast group on the loopback interface.
  bool Bind(unsigned port, const char* group = nullptr);
  // Sending side; to a multicast group through the loopback interface.
  bool Open(bool multicast = false);
  bool SendTo(unsigned port, const uint8_t* data, size_t length, const char* address = "127.0.0.1");
  // One datagram within the timeout; empty when none came. fromPort: its sender's port.
  std::vector<uint8_t> Receive(int timeoutMs, uint16_t* fromPort = nullptr);
  // The port the socket is bound to (a sending socket: once it has sent).
  uint16_t LocalPort() const;

 private:
  int m_fd = -1;
};

std::string PeerPath(const char* name);

}  // namespace uadptest
