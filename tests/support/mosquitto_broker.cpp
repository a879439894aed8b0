#include "mosquitto_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace dztest {

namespace {

constexpr const char* kBroker = "/usr/sbin/mosquitto";

uint16_t FreeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

bool Accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

MosquittoBroker::~MosquittoBroker() {
  Stop();
  if (!m_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
}

bool MosquittoBroker::Start(std::string* error) {
  if (m_dir.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "dz-mosquitto-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      if (error) *error = "no temporary folder";
      return false;
    }
    m_dir = pattern;
  }
  // A port that was free a moment ago can be taken in between: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    m_port = FreeTcpPort();
    if (m_port != 0 && Launch(error)) return true;
  }
  return false;
}

bool MosquittoBroker::Restart(std::string* error) {
  if (m_port == 0) return Start(error);
  Stop();
  return Launch(error);
}

bool MosquittoBroker::Launch(std::string* error) {
  const std::string config = m_dir + "/mosquitto.conf";
  {
    std::ofstream out(config);
    const passwd* me = getpwuid(getuid());
    out << "listener " << m_port << " 127.0.0.1\n"
        << "allow_anonymous true\n"
        << "persistence false\n"
        << "log_dest file " << m_dir << "/mosquitto.log\n";
    // Started as root the broker changes to the user named here.
    if (me != nullptr) out << "user " << me->pw_name << "\n";
  }
  char* argv[] = {const_cast<char*>(kBroker), const_cast<char*>("-c"), const_cast<char*>(config.c_str()), nullptr};
  // Its own output (warnings at start) goes beside its log, not into the test's.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string output = m_dir + "/mosquitto.out";
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  const int spawned = posix_spawn(&pid, kBroker, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    if (error) *error = std::string("cannot start ") + kBroker;
    return false;
  }
  m_pid = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      if (error) *error = "the broker ended at start: " + Log();
      return false;
    }
    if (Accepts(m_port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  End(SIGKILL);
  if (error) *error = "the broker did not listen";
  return false;
}

void MosquittoBroker::Stop() { End(SIGTERM); }
void MosquittoBroker::Kill() { End(SIGKILL); }

// The broker takes SIGTERM only once its main loop runs: one that comes while it is
// still starting (it listens already) can be lost. So the signal is sent again until
// the broker has ended, and after a few seconds it is killed.
void MosquittoBroker::End(int signal) {
  if (m_pid <= 0) return;
  const auto start = std::chrono::steady_clock::now();
  auto lastSignal = start - std::chrono::seconds(1);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastSignal >= std::chrono::milliseconds(100)) {
      kill(m_pid, now - start >= std::chrono::seconds(5) ? SIGKILL : signal);
      lastSignal = now;
    }
    int status;
    const pid_t ended = waitpid(m_pid, &status, WNOHANG);
    if (ended == m_pid || (ended < 0 && errno != EINTR)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  m_pid = -1;
}

std::string MosquittoBroker::Log() const {
  std::ifstream in(m_dir + "/mosquitto.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace dztest
