// Runs the host program as a user does and collects what it printed and how it ended.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace hosttest {

namespace fs = std::filesystem;

struct HostRun {
  int exitCode = -1;  // -1: ended by a signal
  int signal = 0;
  bool hung = false;
  std::string output;  // stdout and stderr
};

// Runs the host on a project; a run that has not ended after two minutes is killed
// (a guard against a hang, not a measure of speed).
inline HostRun RunHost(const fs::path& project, const fs::path& outFile, const char* cycles = "2") {
  HostRun run;
  const fs::path host = fs::path(DZ_BINARY_DIR) / "host" / "morlane-host";
  const fs::path module = fs::path(DZ_BINARY_DIR) / "DoDeZodEd.mxd";
  const pid_t pid = fork();
  if (pid == 0) {
    FILE* out = std::freopen(outFile.c_str(), "w", stdout);
    if (out == nullptr || dup2(fileno(stdout), 2) < 0) _exit(120);
    execl(host.c_str(), host.c_str(), "--module", module.c_str(), "--cycles", cycles, project.c_str(),
          static_cast<char*>(nullptr));
    _exit(121);
  }
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      run.hung = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  std::ifstream in(outFile);
  std::stringstream text;
  text << in.rdbuf();
  run.output = text.str();
  return run;
}

}  // namespace hosttest
