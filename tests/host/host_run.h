// Runs the host program as a user does and collects what it printed and how it ended.
// In the sanitizer build a report of AddressSanitizer, LeakSanitizer or
// UndefinedBehaviorSanitizer ends the host with SIGABRT whatever the caller's options,
// so that it can never pass for the host's own failure exit.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
  // A sanitizer reported something (its report is in output).
  bool SanitizerReport() const {
    return output.find("ERROR: AddressSanitizer") != std::string::npos ||
           output.find("ERROR: LeakSanitizer") != std::string::npos || output.find("runtime error:") != std::string::npos;
  }
};

// The caller's sanitizer options with a report made to abort (later options win), and
// the suppressions of third-party reports that CI uses.
inline void AbortOnSanitizerReport() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  const char* ubsan = std::getenv("UBSAN_OPTIONS");
  setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":detect_leaks=1:abort_on_error=1").c_str(), 1);
  setenv("UBSAN_OPTIONS",
         (std::string(ubsan != nullptr ? ubsan : "") + ":halt_on_error=1:abort_on_error=1:suppressions=" DZ_SOURCE_DIR
                                                        "/tests/fuzz/ubsan.supp")
             .c_str(),
         1);
}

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
    AbortOnSanitizerReport();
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
