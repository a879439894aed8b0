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
    StartGate gate;
    if (m_kind == Kind::NodeOpcua && !gate.Enter(std::chrono::steady_clock::now() + kGateBound)) return false;
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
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
    if (!WaitListening(deadline)) {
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
  // A start waits this long at most for a slot and then for the server, whatever
  // happens; the time-out of the tests that start servers covers both.
  static constexpr std::chrono::seconds kGateBound{600};
  static constexpr std::chrono::seconds kStartBound{300};
  // Processor time a server may spend without listening before it counts as stuck.
  static constexpr double kStartProcessorSeconds = 60.0;

  // At most a few node-opcua servers start at once across all test programs: a start
  // takes seconds of processor time, and many side by side on a busy machine all miss
  // their wait where one after the other each comes up. A slot is a lock file in the
  // build folder, held from the start until the server listens.
  class StartGate {
   public:
    StartGate() = default;
    StartGate(const StartGate&) = delete;
    StartGate& operator=(const StartGate&) = delete;
    ~StartGate() {
      if (m_fd >= 0) close(m_fd);
    }
    bool Enter(std::chrono::steady_clock::time_point deadline) {
      const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
      const int slots = cpus > 4 ? int(cpus / 2) : 2;
      for (;;) {
        for (int i = 0; i < slots; ++i) {
          std::string path(DZ_BINARY_DIR);
          path.append("/ua_test_server_start.").append(std::to_string(i)).append(".lock");
          int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
          if (fd < 0) return false;
          if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            m_fd = fd;
            return true;
          }
          close(fd);
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 50);  // another start holds every slot: look again shortly
      }
    }

   private:
    int m_fd = -1;
  };

  // Processor time (user and system) the server has spent so far; 0 when unknown.
  double ProcessorSeconds() const {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(m_pid));
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    char line[1024] = {};
    const size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = 0;
    // The fields after the command's closing parenthesis: state is the 3rd field,
    // utime and stime the 14th and 15th.
    const char* at = std::strrchr(line, ')');
    if (at == nullptr) return 0;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
  }

  // Waits for the server's "LISTENING <port>" line for as long as the server lives and
  // works its way there: a loaded machine gives it less processor time per second, so
  // the wait is measured in the processor time it got, bounded by the deadline.
  bool WaitListening(std::chrono::steady_clock::time_point deadline) {
    std::string text;
    char buffer[512];
    while (std::chrono::steady_clock::now() < deadline && ProcessorSeconds() < kStartProcessorSeconds) {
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
