// The host program given damaged project files: each row of the table runs the real
// host binary on one file and must end with its error line and a failure exit, not
// with a signal or a hang.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host_run.h"
#include "table.h"

namespace {

namespace fs = std::filesystem;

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
    const hosttest::HostRun run = hosttest::RunHost(project, dir / (row[0] + ".out"));
    EXPECT_FALSE(run.hung);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find(row[1]), std::string::npos) << run.output;
  }
}

}  // namespace
