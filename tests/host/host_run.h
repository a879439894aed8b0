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
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hosttest {

namespace fs = std::filesystem;

inline std::string ReadText(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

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

// Starts the host on a project with the given options (before the project), its
// stdout and stderr going to outFile.
inline pid_t StartHost(const fs::path& project, const fs::path& outFile, const std::vector<std::string>& options) {
  const fs::path host = fs::path(DZ_BINARY_DIR) / "host" / "morlane-host";
  const fs::path module = fs::path(DZ_BINARY_DIR) / "DoDeZodEd.mxd";
  std::vector<std::string> args = {host.string(), "--module", module.string()};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(project.string());
  const pid_t pid = fork();
  if (pid == 0) {
    FILE* out = std::freopen(outFile.c_str(), "w", stdout);
    if (out == nullptr || dup2(fileno(stdout), 2) < 0) _exit(120);
    AbortOnSanitizerReport();
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(121);
  }
  return pid;
}

// Looks at done until it holds or the deadline has passed; whether it held.
inline bool PollUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Waits for the host to end; a run that has not ended after two minutes is killed (a
// guard against a hang, not a measure of speed). What it printed and how it ended.
inline HostRun FinishHost(pid_t pid, const fs::path& outFile) {
  HostRun run;
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  if (!PollUntil([&] { return waitpid(pid, &status, WNOHANG) != 0; }, until)) {
    run.hung = true;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  run.output = ReadText(outFile);
  return run;
}

// Runs the host on a project for the given number of stepped cycles.
inline HostRun RunHost(const fs::path& project, const fs::path& outFile, const char* cycles = "2") {
  return FinishHost(StartHost(project, outFile, {"--cycles", cycles}), outFile);
}

// Runs the host on a project with --run (its tasks at their cycle times) until what it
// printed satisfies done or the time limit has passed, then ends it with Ctrl-C.
inline HostRun RunHostUntil(const fs::path& project, const fs::path& outFile,
                            const std::function<bool(const std::string&)>& done, std::chrono::seconds limit) {
  const pid_t pid = StartHost(project, outFile, {"--run"});
  const auto until = std::chrono::steady_clock::now() + limit;
  // Whether the host has ended, leaving it to be waited for (FinishHost reads how).
  auto ended = [pid] {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  const bool stopped = PollUntil([&] { return ended() || done(ReadText(outFile)); }, until);
  // What was waited for was printed, or the limit passed: Ctrl-C, as a user ends it.
  if (!stopped || !ended()) kill(pid, SIGINT);
  return FinishHost(pid, outFile);
}

// The default project with its boot folder at dir, beside its PubSub configuration.
inline fs::path DefaultProjectIn(const fs::path& dir) {
  std::string project = ReadText(fs::path(DZ_SOURCE_DIR) / "projects/default.json");
  const std::string key = "\"bootProjectPath\": \"";
  const size_t at = project.find(key);
  if (at != std::string::npos) {
    const size_t end = project.find('"', at + key.size());
    project.replace(at + key.size(), end - at - key.size(), (dir / "boot").string());
  }
  fs::copy_file(fs::path(DZ_SOURCE_DIR) / "projects/pubsub-loopback.uabin", dir / "pubsub-loopback.uabin",
                fs::copy_options::overwrite_existing);
  std::ofstream(dir / "default.json") << project;
  return dir / "default.json";
}

}  // namespace hosttest
