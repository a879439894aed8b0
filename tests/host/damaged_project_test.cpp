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

// "@nest:N" stands for N opening brackets, "@big" for a file (sparse) just above the
// largest configuration the host reads.
std::string ExpandProject(const std::string& text, const fs::path& dir) {
  const std::string nest = "@nest:", big = "@big";
  size_t at = text.find(nest);
  if (at != std::string::npos) return text.substr(0, at) + std::string(std::stoul(text.substr(at + nest.size())), '[');
  at = text.find(big);
  if (at == std::string::npos) return text;
  const fs::path file = dir / "big.uabin";
  std::ofstream{file};
  fs::resize_file(file, (16u << 20) + 1);
  return text.substr(0, at) + file.string() + text.substr(at + big.size());
}

TEST(DamagedProject, EveryRowEndsWithItsErrorLineNeverACrashOrHang) {
  const fs::path dir = fs::path(DZ_BINARY_DIR) / "damaged_projects";
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& row : dztest::LoadTable("damaged_projects.txt")) {
    SCOPED_TRACE("line " + std::to_string(row.line) + ": " + row[0]);
    const fs::path project = dir / (row[0] + ".json");
    std::ofstream(project) << ExpandProject(row[2], dir);
    const hosttest::HostRun run = hosttest::RunHost(project, dir / (row[0] + ".out"));
    EXPECT_FALSE(run.hung);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find(row[1]), std::string::npos) << run.output;
  }
}

}  // namespace
