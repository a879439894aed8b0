// The host program given damaged project files: each row of the table runs the real
// host binary on one file and must end with its error line and a failure exit, not
// with a signal or a hang.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "table.h"

namespace {

namespace fs = std::filesystem;

struct HostRun {
  int exitCode = -1;  // -1: ended by a signal
  int signal = 0;
  bool hung = false;
  std::string output;  // stdout and stderr
};

// Runs the host on a project; a run that has not ended after two minutes is killed
// (a guard against a hang, not a measure of speed).
HostRun RunHost(const fs::path& project, const fs::path& outFile) {
  HostRun run;
  const fs::path host = fs::path(DZ_BINARY_DIR) / "host" / "morlane-host";
  const fs::path module = fs::path(DZ_BINARY_DIR) / "DoDeZodEd.mxd";
  const pid_t pid = fork();
  if (pid == 0) {
    FILE* out = std::freopen(outFile.c_str(), "w", stdout);
    if (out == nullptr || dup2(fileno(stdout), 2) < 0) _exit(120);
    execl(host.c_str(), host.c_str(), "--module", module.c_str(), "--cycles", "2", project.c_str(),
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

std::string ExpandProject(const std::string& text) {
  const std::string nest = "@nest:";
  const size_t at = text.find(nest);
  if (at == std::string::npos) return text;
  const size_t count = std::stoul(text.substr(at + nest.size()));
  return text.substr(0, at) + std::string(count, '[');
}

TEST(DamagedProject, EveryRowEndsWithItsErrorLineNeverACrashOrHang) {
  const fs::path dir = fs::path(DZ_BINARY_DIR) / "damaged_projects";
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& row : dztest::LoadTable("damaged_projects.txt")) {
    SCOPED_TRACE("line " + std::to_string(row.line) + ": " + row[0]);
    const fs::path project = dir / (row[0] + ".json");
    std::ofstream(project) << ExpandProject(row[2]);
    const HostRun run = RunHost(project, dir / (row[0] + ".out"));
    EXPECT_FALSE(run.hung);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find(row[1]), std::string::npos) << run.output;
  }
}

}  // namespace
