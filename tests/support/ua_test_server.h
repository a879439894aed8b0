// The OPC UA test servers as a test fixture helper: the node-opcua server
// (tools/node/test_server/test_server.js) or our open62541 server peer
// (tests/peers/open62541_server.c), both on 127.0.0.1 with the same user, namespace and
// the nodes they share. Starts one, waits until it listens, kills it (also to restart
// it on the same port) and stops it. The server ends by itself when the pipe to its
// stdin closes, so a crashed test leaves no server behind.
#pragma once
#include <fcntl.h>
#include <sys/file.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace dztest {

class UaTestServer {
 public:
  enum class Kind { NodeOpcua, Open62541 };
  explicit UaTestServer(Kind kind = Kind::NodeOpcua) : m_kind(kind) {}
  UaTestServer(const UaTestServer&) = delete;
  UaTestServer& operator=(const UaTestServer&) = delete;
  ~UaTestServer() { Stop(); }

  // Starts the server on port (0: a free port chosen by the server) and waits until
  // it listens; false when it did not come up (see the log file).
  bool Start(uint16_t port = 0) {
    if (m_pid > 0) return true;
    const std::string script = std::string(DZ_SOURCE_DIR) + "/tools/node/test_server/test_server.js";
    const std::string pki = std::string(DZ_BINARY_DIR) + "/ua_test_server_pki";
    const std::string log =
        std::string(DZ_BINARY_DIR) + (m_kind == Kind::Open62541 ? "/open62541_server.log" : "/ua_test_server.log");
    const std::string portText = std::to_string(port);
    // The first server creates the shared PKI folder; test programs running side by
    // side wait for that instead of creating it at the same time.
    int lock = -1;
    if (access((pki + "/own/certs/test_server.pem").c_str(), F_OK) != 0) {
      lock = open((pki + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (lock >= 0) flock(lock, LOCK_EX);
    }
    struct Unlock {
      int fd;
      ~Unlock() {
        if (fd >= 0) close(fd);
      }
    } unlock{lock};
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return false;
    }
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err >= 0) dup2(err, 2);
      if (m_kind == Kind::Open62541) {
        const std::string peer = std::string(DZ_BINARY_DIR) + "/tests/peers/open62541_server";
        execl(peer.c_str(), peer.c_str(), "--port", portText.c_str(), "--user", kUser, "--password", kPassword,
              static_cast<char*>(nullptr));
      } else {
        execlp("node", "node", script.c_str(), "--port", portText.c_str(), "--pki", pki.c_str(), "--user", kUser,
               "--password", kPassword, static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_pid = pid;
    m_stdin = in[1];
    m_stdout = out[0];
    if (!WaitListening()) {
      Kill();
      return false;
    }
    return true;
  }

  // Ends the server at once (SIGKILL) as a crash would; the port stays known.
  void Kill() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    kill(m_pid, SIGCONT);
    Reap();
  }

  // Kills the server and starts it again on the same port.
  bool Restart() {
    uint16_t port = m_port;
    Kill();
    return Start(port);
  }

  // Orderly end: closing stdin makes the server shut down; killed when it lingers.
  void Stop() {
    if (m_pid <= 0) return;
    CloseFds();
    for (int i = 0; i < 300; ++i) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return;
      }
      usleep(10000);
    }
    Kill();
  }

  // Freezes the server (it neither answers nor closes anything) and lets it go on.
  void Pause() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGSTOP);
    int status = 0;
    waitpid(m_pid, &status, WUNTRACED);  // returns once it has stopped
  }
  void Resume() {
    if (m_pid > 0) kill(m_pid, SIGCONT);
  }

  bool Running() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }
  uint16_t Port() const { return m_port; }
  std::string Url() const {
    return "opc.tcp://127.0.0.1:" + std::to_string(m_port) + (m_kind == Kind::NodeOpcua ? "/UA/DoDeZodEdTest" : "");
  }
  Kind ServerKind() const { return m_kind; }
  const char* Name() const { return m_kind == Kind::NodeOpcua ? "node-opcua" : "open62541"; }
  // The namespace array the server printed.
  const std::string& Namespaces() const { return m_namespaces; }

  static constexpr const char* kUser = "operator";
  static constexpr const char* kPassword = "op-secret";
  static constexpr const char* kNamespace = "urn:dodezoded:test";
  static constexpr const char* kTypesNamespace = "urn:dodezoded:test:types";

 private:
  bool WaitListening() {
    std::string text;
    char buffer[512];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{m_stdout, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = read(m_stdout, buffer, sizeof buffer);
      if (n <= 0) return false;  // the server ended
      text.append(buffer, size_t(n));
      size_t at = text.find("LISTENING ");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        m_port = static_cast<uint16_t>(std::atoi(text.c_str() + at + 10));
        size_t ns = text.find("NAMESPACES ");
        if (ns != std::string::npos) m_namespaces = text.substr(ns + 11, text.find('\n', ns) - ns - 11);
        return m_port != 0;
      }
    }
    return false;
  }
  void CloseFds() {
    if (m_stdin >= 0) close(m_stdin);
    if (m_stdout >= 0) close(m_stdout);
    m_stdin = m_stdout = -1;
  }
  void Reap() {
    CloseFds();
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
  }

  Kind m_kind = Kind::NodeOpcua;
  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_stdout = -1;
  uint16_t m_port = 0;
  std::string m_namespaces;
};

}  // namespace dztest
